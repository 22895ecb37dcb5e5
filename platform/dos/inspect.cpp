// Inspection: the look that no other handle notices. The inspection handle,
// what a path names, a directory's names, and why a file could not be
// written, all without a share mode or a lock.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/dos/dos.h"
#include "platform/dos/errors.h"
#include "platform/dos/paths.h"
#include "platform/dos/trees.h"

namespace dos {

namespace code = process::code;

namespace {

// What an entry is, by its mode.
Entry EntryOfMode(mode_t mode) {
  return S_ISLNK(mode)   ? Entry::SymbolicLink
         : S_ISREG(mode) ? Entry::File
         : S_ISDIR(mode) ? Entry::Directory
                         : Entry::Other;
}

}  // namespace

File File::OpenToInspect(std::string_view dosPath, const Environment& env, const Trees& trees) {
  const std::string host = HostPath(dosPath, env);
  File file;
  file.access_ = Access::Read;
  file.hostReadOnly_ = true;
  file.inspecting_ = true;
  file.hostPath_ = host;
  const Placed placed =
      OpenPlaced(host, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0, true, dosPath, env, trees, "read");
  if (placed.fd < 0) FailOpen(placed.err, host, dosPath, env, "read");
  file.fd_ = placed.fd;
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) Fail(errno);
  // Only a regular file is read: a device or a FIFO is refused on the
  // descriptor, before a byte is read.
  if (!S_ISREG(st.st_mode)) throw Failure(code::PathFileAccessError);
  file.identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  file.lengthAtOpen_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

Kind KindOf(std::string_view dosPath, const Environment& env) {
  const Resolved resolved = Resolve(dosPath, env);
  const std::string& host = resolved.host;
  // What the lookup saw of the name stands for the look, unless it is a
  // symbolic link, which stat(2) follows.
  if (resolved.look == Look::Missing) return Kind::Missing;
  struct stat st = resolved.entry;
  if ((resolved.look != Look::Found || S_ISLNK(st.st_mode)) && ::stat(host.c_str(), &st) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    FailOpen(errno, host, dosPath, env, "read");
  }
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  return Kind::Other;
}

Entry EntryOf(std::string_view dosPath, const Environment& env) {
  return Name::Look(dosPath, env).entry();
}

Name Name::Look(std::string_view dosPath, const Environment& env) {
  return LookWith(dosPath, env, nullptr);
}

std::vector<Name> Name::LookAll(const std::vector<std::string>& dosPaths, const Environment& env) {
  Listings listings;
  std::vector<Name> names;
  names.reserve(dosPaths.size());
  for (const std::string& dosPath : dosPaths) names.push_back(LookWith(dosPath, env, &listings));
  return names;
}

Name Name::LookAsSpelt(std::string_view dosPath, const Environment& env) {
  auto resolved = std::make_shared<Resolved>(Spelled(dosPath, env));
  const std::string name = NameOf(resolved->host);
  HeldDirectory dir;
  int err = 0;
  int at = AT_FDCWD;
  if (HoldDirectoryOf(resolved->host, dosPath, env, {}, dir, &err)) {
    at = dir.fd();
  } else if (err == ENOENT || err == ENOTDIR) {
    // The directories as spelt are not there: they are looked up, and the
    // name looked at in the one found, still as spelt.
    const std::string parent = HostPath(dosPath.substr(0, dosPath.size() - name.size()), env);
    resolved->host = parent.empty() || parent.back() == '/' ? parent + name : parent + "/" + name;
  } else {
    FailOpen(err, resolved->host, dosPath, env, "read");
  }
  Name looked;
  looked.dosPath_ = std::string(dosPath);
  struct stat& st = resolved->entry;
  if (::fstatat(at, at == AT_FDCWD ? resolved->host.c_str() : name.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) == 0) {
    resolved->look = Look::Found;
    looked.entry_ = EntryOfMode(st.st_mode);
  } else if (errno == ENOENT || errno == ENOTDIR) {
    resolved->look = Look::Missing;
  } else {
    FailOpen(errno, resolved->host, dosPath, env, "read");
  }
  looked.resolved_ = std::move(resolved);
  return looked;
}

Name Name::LookWith(std::string_view dosPath, const Environment& env, Listings* listings) {
  auto resolved = std::make_shared<Resolved>(Resolve(dosPath, env, listings));
  Name name;
  name.dosPath_ = std::string(dosPath);
  // What the lookup saw of the name stands for the look.
  if (resolved->look != Look::Missing) {
    struct stat& st = resolved->entry;
    if (resolved->look == Look::Found || ::lstat(resolved->host.c_str(), &st) == 0) {
      resolved->look = Look::Found;
      name.entry_ = EntryOfMode(st.st_mode);
    } else if (errno != ENOENT) {
      FailOpen(errno, resolved->host, dosPath, env, "read");
    }
  }
  name.resolved_ = std::move(resolved);
  return name;
}

void DeleteLink(std::string_view dosPath, const Environment& env) {
  const std::string host = HostPath(dosPath, env);
  // The link is looked at and taken away in its directory, judged inside
  // the trees: what is removed is the entry that was looked at there.
  HeldDirectory dir;
  int err = 0;
  if (!HoldDirectoryOf(host, dosPath, env, {}, dir, &err)) {
    if (err == ENOENT) return;
    FailOpen(err, host, dosPath, env, "deleted");
  }
  const std::string name = NameOf(host);
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    FailOpen(errno, host, dosPath, env, "deleted");
  }
  if (!S_ISLNK(st.st_mode)) throw Failure(code::PathFileAccessError);
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT)
    FailOpen(errno, host, dosPath, env, "deleted");
}

std::vector<std::string> DirectoryNames(std::string_view dosDir, const Environment& env,
                                        const Trees& trees) {
  const std::string host = HostPath(dosDir, env);
  // The directory itself is judged inside the trees, as a file's directory.
  HeldDirectory held;
  int err = 0;
  const bool there = HoldDirectoryOf(host + "/.", dosDir, env, trees, held, &err);
  const int fd = there ? ::openat(held.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (there && fd < 0) err = errno;
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0) {
      err = errno;
      ::close(fd);
    }
    if (err == ENOENT || err == ENOTDIR)
      throw Failure(code::PathNotFound, WayDetail(std::string(dosDir) + "\\.", env));
    Fail(err);
  }
  std::vector<std::string> names;
  // readdir(3) answers null at the end and on a failed read: only errno
  // tells them apart, and a failed read is no end of the names.
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readError = errno;
  ::closedir(d);
  if (readError != 0) Fail(readError);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Whether the inode flags of a file or directory make it immutable or
// append-only; false when the file system keeps no such flags.
bool ImmutableOrAppendOnly(const std::string& hostPath) {
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;  // the kernel reads and writes an int, whatever the macro says
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
  ::close(fd);
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// Why target (the file, or the directory a file is created in or deleted
// from) cannot be written; empty when nothing stands in the way.
std::string TargetRefusal(std::string_view dosPath, const std::string& target, bool directory,
                          std::string_view use) {
  struct statvfs fs {};
  if (::statvfs(target.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
    return RefusalDetail(dosPath, target, EROFS, use);
  if (ImmutableOrAppendOnly(target)) return RefusalDetail(dosPath, target, EPERM, use);
  if (::faccessat(AT_FDCWD, target.c_str(), directory ? W_OK | X_OK : W_OK, AT_EACCESS) != 0)
    return RefusalDetail(dosPath, target, errno, use);
  return {};
}

}  // namespace

std::string WriteRefusal(std::string_view dosPath, WriteUse use, const Environment& env,
                         const Trees& trees) {
  std::string host;
  try {
    host = HostPath(dosPath, env);
  } catch (const Failure& f) {
    return f.detail().empty() ? std::string(dosPath) + ": not a usable path" : f.detail();
  }
  struct stat st {};
  const bool exists = ::stat(host.c_str(), &st) == 0;
  const int statError = exists ? 0 : errno;
  if (!exists && !IsDirectory(ParentOf(host))) {
    const std::string way = WayDetail(dosPath, env);
    return way.empty() ? std::string(dosPath) + ": " + host + ": " + ErrnoText(statError) : way;
  }
  if (exists && S_ISDIR(st.st_mode))
    return std::string(dosPath) + ": " + host + " is a directory, not a file (remove it)";
  // A run refuses to open a FIFO, a device or a socket in place of the file
  // (75), as it refuses a directory.
  if (exists && !S_ISREG(st.st_mode)) {
    const char* what = S_ISFIFO(st.st_mode)   ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a device";
    return std::string(dosPath) + ": " + host + " is " + what + ", not a file (remove it)";
  }
  if (use == WriteUse::Delete) {
    if (ImmutableOrAppendOnly(host)) return RefusalDetail(dosPath, host, EPERM, "deleted");
    return TargetRefusal(dosPath, ParentOf(host), true, "written");
  }
  // The open's own rule, on a descriptor opened for reading only: the
  // directory inside the trees, a link only to a file there, a file of
  // several names only when every name is.
  try {
    const Placed placed =
        OpenPlaced(host, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0, true, dosPath, env, trees, "written");
    if (placed.fd >= 0) {
      struct stat opened {};
      const bool looked = ::fstat(placed.fd, &opened) == 0;
      const std::string target = placed.throughLink ? placed.linkTarget : host;
      std::string refusal;
      if (looked && placed.throughLink && !S_ISREG(opened.st_mode))
        refusal = std::string(dosPath) + ": " + host + " is a symbolic link to " + target +
                  ", which is not a regular file (replace the link by the file itself)";
      else if (looked)
        refusal = HardLinkRefusal(dosPath, host, target, placed.fd, opened, env, trees, "written");
      ::close(placed.fd);
      if (!refusal.empty()) return refusal;
    } else if (placed.throughLink && (placed.err == ENOENT || placed.err == ENOTDIR)) {
      return std::string(dosPath) + ": " + host + " is a symbolic link to " + placed.linkTarget +
             ", which is not there, and no file is written through it (replace the link by the "
             "file itself)";
    }
  } catch (const Failure& f) {
    if (!f.detail().empty()) return f.detail();
  }
  if (!exists) return TargetRefusal(dosPath, ParentOf(host), true, "written");
  return TargetRefusal(dosPath, host, false, "written");
}

}  // namespace dos
