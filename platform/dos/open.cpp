// File's opens: the path as spelt first and looked up only when nothing is
// there, the descriptor opened inside the trees and judged, and the share
// tokens registered under the gate (tokens.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/dos/dos.h"
#include "platform/dos/errors.h"
#include "platform/dos/paths.h"
#include "platform/dos/tokens.h"
#include "platform/dos/trees.h"

namespace dos {

namespace {

namespace code = process::code;

// The descriptor must be a regular file: a directory, a device, a FIFO or a
// socket is 75, refused before a byte is read or written. The descriptor is
// closed then; else answered with what fstat(2) said.
struct stat RegularOrRefused(int fd, const std::string& refusal) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    Fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Failure(code::PathFileAccessError, refusal);
  }
  return st;
}

// True when the file's name in dir (the directory it lies in, judged) still
// names the file opened, with the count of names judged, once every name
// change that was under way in its directory is over. A rename over the
// name takes the count of the file it replaces down before the name stops
// leading to that file, and a look made in between sees a file of outside
// names with only one name: the unlink of a name that is not there waits on
// the directory's lock, which a rename holds to its end, so the name and
// the count looked at after it are those of a moment with no change under
// way.
bool SettledName(int dir, const std::string& name, int fd, const struct stat& st) {
  ::unlinkat(dir, ".gt-settled-name", 0);  // not there: only the wait
  struct stat now {
  }, opened{};
  return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
         now.st_ino == st.st_ino && ::fstat(fd, &opened) == 0 && opened.st_nlink == st.st_nlink;
}

// What an open of a host file for a File got.
struct Opened {
  // The descriptor; Again when the name changed meanwhile (the open is made
  // again), LookUp when a path as spelt names nothing (the name is looked
  // up, and the open made by what the lookup finds), Missing when the file
  // is not there (Input with missing asked for).
  int fd = Missing;
  static constexpr int Missing = -1;
  static constexpr int Again = -2;
  static constexpr int LookUp = -3;
  struct stat st {};  // what fstat(2) said of it; for a file opened that was there
  bool created = false;
  // For a file opened that was there for writing: the directory it lies in
  // and its name there, for the settled look under the gate (SettledName).
  HeldDirectory fileDir;
  std::string fileName;
  bool throughLink = false;
  std::string target;  // the host path of the file (a link's target)
  // LookUp: the directory as spelt is there and holds no entry of the name.
  bool spelledAbsent = false;
};

// Opens an existing host file for File::Open's Input: read-only, as it is
// only read (its share tokens are registered first and checked after). The
// file is opened inside the trees (trees.h); a symbolic link is followed
// only to a file there. Only regular files are opened: anything else is 75,
// judged on the descriptor. seen is what the lookup just saw of the name,
// when it looked. When missing is given, a name that is not there answers
// Opened::Missing with the code it would fail with in *missing (53 when the
// directory it should be in is there, else 76: no such directory, or an
// entry on the way that is no directory), without a failure.
Opened OpenToRead(const std::string& host, const Resolved* seen, bool& hostReadOnly,
                  std::string_view dosPath, const Environment& env, const Trees& trees,
                  int* missing, std::shared_ptr<const DirectoryHandle>& dir) {
  Opened opened;
  // A name that the lookup just found missing in the directory it read is
  // not there (53) for a caller that asks.
  if (missing != nullptr && seen != nullptr && seen->look == Look::Missing) {
    *missing = code::FileNotFound;
    return opened;
  }
  // An entry that is no file and no link is refused before it is opened.
  if (seen != nullptr && seen->look == Look::Found && !S_ISLNK(seen->entry.st_mode) &&
      !S_ISREG(seen->entry.st_mode))
    throw Failure(code::PathFileAccessError);
  Placed placed = OpenPlaced(host, ReadFlags, 0, true, dosPath, env, trees, "read");
  hostReadOnly = true;
  if (placed.fd < 0) {
    const int err = placed.err;
    if (seen != nullptr && seen->look == Look::AsSpelt && !placed.throughLink &&
        (err == ENOENT || err == ENOTDIR)) {
      opened.fd = Opened::LookUp;
      opened.spelledAbsent = err == ENOENT && placed.dir.fd() >= 0;
      return opened;
    }
    // A socket does not open (ENXIO): it is no regular file.
    if (err == ENXIO) throw Failure(code::PathFileAccessError);
    const std::string& at = placed.throughLink ? placed.linkTarget : host;
    if (missing != nullptr && (err == ENOENT || err == ENOTDIR || err == ELOOP)) {
      *missing = CodeAt(err, at);
      return opened;
    }
    FailOpen(err, host, dosPath, env, "read");
  }
  opened.st = RegularOrRefused(
      placed.fd, placed.throughLink
                     ? std::string(dosPath) + ": " + host + " is a symbolic link to " +
                           placed.linkTarget +
                           ", which is not a regular file (replace the link by the file itself)"
                     : std::string());
  dir = placed.TakeNameDirectory().Share();
  opened.fd = placed.fd;
  return opened;
}

// Opens the host file for a mode that writes, by the rule of mail delivery
// agents for a mailbox, on the descriptor itself: the file is opened inside
// the trees without following a link in its last component (trees.h), a
// symbolic link there is followed only to a file inside them, and the
// descriptor that was opened is judged: a regular file here, and, under the
// gate (File::OpenOrMissing), the file its name still names once no name
// change is under way, of one name or of names all inside the trees. So no
// entry swapped in between is written. A missing file is created with
// O_CREAT | O_EXCL in the judged directory, which never follows an entry of
// the name. Never O_TRUNC: emptying waits for the share test. Answers
// Opened::Again when the name changed under us (created by another program
// meanwhile): the caller opens again. seen is what the lookup just saw of
// the name, when it looked.
Opened OpenToWrite(const std::string& host, const Resolved* seen, Mode mode,
                   std::string_view dosPath, const Environment& env, const Trees& trees,
                   std::shared_ptr<const DirectoryHandle>& dir) {
  const std::string head = std::string(dosPath) + ": " + host;
  Opened opened;
  auto create = [&](bool racing) {
    Placed made = OpenPlaced(host, WriteFlags | O_CREAT | O_EXCL, 0666, false, dosPath, env, trees,
                             "written");
    if (made.fd >= 0) {
      dir = made.TakeNameDirectory().Share();
      opened.fd = made.fd;
      opened.created = true;
      return opened;
    }
    if (made.err == EEXIST && racing) {
      opened.fd = Opened::Again;
      return opened;
    }
    if (made.err == EEXIST)
      throw Failure(code::PathFileAccessError,
                    head + " was made by another program as it was to be created");
    FailOpen(made.err, host, dosPath, env, "written");
  };
  if (mode == Mode::Create) {
    if (seen != nullptr && seen->look == Look::Found)
      throw Failure(code::PathFileAccessError,
                    head +
                        " is there already, and a file of the program's own is never opened "
                        "through an entry that is there (remove it)");
    return create(false);
  }
  if (seen != nullptr && seen->look == Look::Missing) return create(true);
  Placed placed = OpenPlaced(host, WriteFlags, 0, true, dosPath, env, trees, "written");
  if (placed.fd < 0) {
    if (seen != nullptr && seen->look == Look::AsSpelt && !placed.throughLink &&
        (placed.err == ENOENT || placed.err == ENOTDIR)) {
      opened.fd = Opened::LookUp;
      opened.spelledAbsent = placed.err == ENOENT && placed.dir.fd() >= 0;
      return opened;
    }
    if (placed.throughLink && (placed.err == ENOENT || placed.err == ENOTDIR))
      throw Failure(code::PathFileAccessError,
                    head + " is a symbolic link to " + placed.linkTarget +
                        ", which is not there, and no file is written through it (replace the "
                        "link by the file itself)");
    if (placed.err == ENOENT && !placed.throughLink && placed.dir.fd() >= 0) return create(true);
    if (placed.err == ENXIO) throw Failure(code::PathFileAccessError);  // a socket
    if (placed.err == ELOOP)
      throw Failure(code::PathFileAccessError,
                    head +
                        " leads through too many symbolic links (replace the link by the file "
                        "itself)");
    FailOpen(placed.err, host, dosPath, env, "written");
  }
  opened.target = placed.throughLink ? placed.linkTarget : host;
  opened.st = RegularOrRefused(placed.fd, placed.throughLink
                                              ? head + " is a symbolic link to " + opened.target +
                                                    ", which is not a regular file (replace the "
                                                    "link by the file itself)"
                                              : std::string());
  opened.fd = placed.fd;
  opened.throughLink = placed.throughLink;
  opened.fileName = placed.name;
  opened.fileDir = placed.dir;
  dir = placed.TakeNameDirectory().Share();
  return opened;
}

}  // namespace

File File::Open(std::string_view dosPath, Mode mode, Share share, const Environment& env,
                const Trees& trees) {
  return OpenOrMissing(dosPath, mode, share, env, trees, nullptr);
}

File File::OpenIfThere(std::string_view dosPath, Share share, const Environment& env) {
  int missing = 0;
  File file = OpenOrMissing(dosPath, Mode::Input, share, env, {}, &missing);
  if (!file.IsOpen() && missing != code::FileNotFound)
    throw Failure(missing, WayDetail(dosPath, env));
  return file;
}

File File::Open(const Name& name, Mode mode, Share share, const Environment& env,
                const Trees& trees) {
  return OpenOrMissing(name.dosPath_, mode, share, env, trees, nullptr, name.resolved_.get());
}

File File::OpenOrMissing(std::string_view dosPath, Mode mode, Share share, const Environment& env,
                         const Trees& trees, int* missing, const Resolved* known, bool testOnly) {
  // A path is opened as it is spelt first: a file there by that name is the
  // exact match, which the lookup would find too, so it costs no look. A
  // file made by the open (Create) is looked up first: no other spelling of
  // its name may be there.
  Resolved resolved = known != nullptr       ? *known
                      : mode == Mode::Create ? Resolve(dosPath, env)
                                             : Spelled(dosPath, env);
  const Access access = mode == Mode::Input    ? Access::Read
                        : mode == Mode::Random ? Access::ReadWrite
                        : mode == Mode::Extend ? Access::ReadWrite
                        : mode == Mode::Create ? Access::ReadWrite
                                               : Access::Write;
  const ShareRequest request = RequestOf(access, share);
  // A Delete between our open and our registration sends us round again.
  constexpr int OpenAttempts = 100;
  bool fresh = true;  // what resolved saw stands only for the first look after it
  for (int attempt = 0; attempt < OpenAttempts; ++attempt) {
    const Resolved* seen = fresh ? &resolved : nullptr;
    fresh = false;
    const std::string& host = resolved.host;
    File file;
    file.access_ = access;
    file.hostPath_ = host;
    Opened opened =
        mode == Mode::Input
            ? OpenToRead(host, seen, file.hostReadOnly_, dosPath, env, trees, missing, file.dir_)
            : OpenToWrite(host, seen, mode, dosPath, env, trees, file.dir_);
    if (opened.fd == Opened::LookUp) {
      resolved = Resolve(dosPath, env, nullptr, opened.spelledAbsent);
      fresh = true;
      continue;
    }
    if (opened.fd == Opened::Missing) return File();  // not there (*missing says how)
    if (opened.fd == Opened::Again) continue;         // the name changed meanwhile: look again
    file.fd_ = opened.fd;
    // A file made here is looked at once, for its identity.
    if (opened.created && ::fstat(file.fd_, &opened.st) != 0) Fail(errno);
    file.identity_ = {static_cast<std::uint64_t>(opened.st.st_dev),
                      static_cast<std::uint64_t>(opened.st.st_ino)};
    file.lengthAtOpen_ = static_cast<std::uint64_t>(opened.st.st_size);
    // A file opened for writing that was there is judged under the gate:
    // still the file its name names once no name change is under way, and
    // of one name (else of names all inside the trees, below).
    const bool judged = mode != Mode::Input && !opened.created;
    std::function<bool()> settled;
    if (judged) {
      settled = [&] {
        return SettledName(opened.fileDir.fd(), opened.fileName, file.fd_, opened.st) &&
               (!opened.throughLink || NamesFileAt(file.DirFd(), host, opened.st));
      };
    }
    if (testOnly) {
      // Nothing is held past the test: no gate, no tokens of its own, no
      // look at the name again (what the open found is the answer of its
      // moment).
      if (std::optional<Conflict> held = ConflictWithOthers(file.fd_, request, host))
        FailConflict(held);
      return file;
    }
    if (share == Share::Private) {
      // Nothing to register: only the judgement of a written file's names.
      file.private_ = true;
      if (judged && !settled()) continue;
      if (opened.created) file.ownLength_ = 0;
    } else {
      std::optional<Conflict> conflict;
      const Registration registration = Register(file.fd_, file.DirFd(), file.hostReadOnly_,
                                                 request, host, opened.st, settled, conflict);
      if (registration == Registration::Conflict) FailConflict(conflict);
      if (registration == Registration::Deleted) continue;
    }
    if (judged) {
      if (std::string refusal = HardLinkRefusal(dosPath, host, opened.target, file.fd_, opened.st,
                                                env, trees, "written");
          !refusal.empty())
        throw Failure(code::PathFileAccessError, std::move(refusal));
    }

    if (mode == Mode::Output) file.Truncate(0);
    if (mode == Mode::Append || mode == Mode::Extend) file.CutAtTextEnd();
    return file;
  }
  throw Failure(code::PermissionDenied);
}

}  // namespace dos
