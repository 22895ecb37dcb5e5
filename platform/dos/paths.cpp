// DOS path lookup: a DOS path mapped onto the host, and why the way to it
// cannot be reached.
#include "platform/dos/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/errors.h"

namespace dos {

namespace {

namespace code = process::code;

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldCase(x) == FoldCase(y);
         });
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Calls visit with every name in the directory dir ("" is the working
// directory). Answers 0 when the whole directory was read, else the errno of
// its open or of a read: only then was every name visited, and ENOENT or
// ENOTDIR of the open say that the directory itself is not there. It is read
// through its descriptor alone (getdents64), which asks the host nothing that
// readdir's look at it would not.
int ForEachName(const std::string& dir, const std::function<void(std::string_view)>& visit) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } dirFd{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dirFd.fd < 0) return errno;
  alignas(dirent64) char entries[32768];
  for (;;) {
    const ssize_t got = ::getdents64(dirFd.fd, entries, sizeof entries);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      visit(entry->d_name);
      at += entry->d_reclen;
    }
  }
}

// Keeps in best the name that matches name without regard to case, the first
// in byte order.
void TakeMatch(std::string_view found, const std::string& name, std::optional<std::string>& best) {
  // std::string compares as unsigned bytes, so the smallest is the first in byte order.
  if (SameIgnoringCase(found, name) && (!best || found < *best)) best = std::string(found);
}

// Whether an errno of a look at a name says only that the name is not there
// (or that an entry on the way is no directory, so nothing is there).
bool SaysAbsent(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// A look on the way to a name failed for another reason than its absence (an
// I/O error, a stale handle, a lock the host could not take): the lookup
// cannot tell which spelling is there, so it is a failure of its step, never
// "no other spelling".
[[noreturn]] void FailLook(int err, std::string_view dosPath, const std::string& looked,
                           std::string_view what) {
  throw Failure(CodeOfErrno(err), std::string(dosPath) + ": " + looked + " " + std::string(what) +
                                      ": " + ErrnoText(err));
}

// The name in the directory dir ("" is the working directory) that matches
// name without regard to case, the first in byte order, into best (none:
// empty). Answers as ForEachName: only a whole read makes "none" an answer.
// With listings, a directory read before for the same moment answers from
// its names, and one read now is kept whole.
int MatchIn(const std::string& dir, const std::string& name, std::optional<std::string>& best,
            Listings* listings = nullptr) {
  best.reset();
  if (listings == nullptr) {
    const int err = ForEachName(dir, [&](std::string_view found) { TakeMatch(found, name, best); });
    if (err != 0) best.reset();
    return err;
  }
  auto known = std::find_if(listings->read.begin(), listings->read.end(),
                            [&](const auto& listing) { return listing.first == dir; });
  if (known == listings->read.end()) {
    std::vector<std::string> names;
    if (const int err =
            ForEachName(dir, [&](std::string_view found) { names.emplace_back(found); });
        err != 0)
      return err;
    listings->read.emplace_back(dir, std::move(names));
    known = listings->read.end() - 1;
  }
  for (const std::string& found : known->second) TakeMatch(found, name, best);
  return 0;
}

// The host spelling of one component in dir ("" is the working directory).
// A name not there as spelt and a directory that is not there leave it as
// spelt (the open that follows says what is missing).
std::string LookUp(const std::string& dir, const std::string& name, std::string_view dosPath) {
  struct stat st {};
  const std::string joined = Join(dir, name);
  if (::lstat(joined.c_str(), &st) == 0) return name;
  if (errno != ENOENT) {
    if (SaysAbsent(errno)) return name;
    FailLook(errno, dosPath, joined, "could not be looked at");
  }
  std::optional<std::string> best;
  if (const int err = MatchIn(dir, name, best); err != 0) {
    if (SaysAbsent(err)) return name;
    FailLook(err, dosPath, dir.empty() ? "." : dir, "could not be read for the name's spelling");
  }
  return best.value_or(name);
}

bool EdgeBlank(std::string_view name) {
  return !name.empty() && (name.front() == ' ' || name.back() == ' ');
}

// The drive letter of a DOS path in upper case, or 0 when it has none.
char DriveLetter(std::string_view dosPath) {
  if (dosPath.size() < 2 || dosPath[1] != ':') return 0;
  const char folded = FoldCase(dosPath[0]);
  return folded >= 'a' && folded <= 'z' ? static_cast<char>(folded - 'a' + 'A') : 0;
}

std::optional<std::string> DriveDirectory(char letter, const Environment& env) {
  std::optional<std::string> dir;
  if (env) dir = env(std::string("DOS_DRIVE_") + letter);
  if (dir && dir->empty()) dir.reset();
  return dir;
}

// The components of a DOS path after its drive or root: each one's name and
// the offset at which it ends in the path. "." and ".." are taken as DOS
// takes them, by name and not by the host's directories: "." is left out and
// ".." takes the component before it away. A path rooted at a drive or at
// "\" never climbs above that root: the offset of the first ".." that would
// is in climbedAt (npos when none does). A relative path keeps the ".." that
// lead it out of the working directory.
struct Component {
  std::string name;
  std::size_t end;
};
std::vector<Component> ComponentsOf(std::string_view dosPath, std::size_t pos,
                                    std::size_t* climbedAt = nullptr) {
  const bool rooted = pos > 0 || (!dosPath.empty() && IsSeparator(dosPath[0]));
  if (climbedAt) *climbedAt = std::string_view::npos;
  std::vector<Component> components;
  while (pos < dosPath.size()) {
    if (IsSeparator(dosPath[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < dosPath.size() && !IsSeparator(dosPath[end])) ++end;
    const std::string_view name = dosPath.substr(pos, end - pos);
    if (name == "..") {
      if (!components.empty() && components.back().name != "..") {
        components.pop_back();
      } else if (!rooted) {
        components.push_back({std::string(name), end});
      } else if (climbedAt && *climbedAt == std::string_view::npos) {
        *climbedAt = pos;
      }
    } else if (name != ".") {
      components.push_back({std::string(name), end});
    }
    pos = end;
  }
  return components;
}

// The detail of a path that climbs above its root at offset at.
std::string ClimbDetail(std::string_view dosPath, std::size_t at) {
  const char letter = DriveLetter(dosPath);
  const std::string root = letter ? "the root of drive " + std::string(1, letter) + ":"
                                  : std::string("the root directory");
  return std::string(dosPath) + ": the .. at offset " + std::to_string(at) + " climbs above " +
         root + ", which no DOS path can (remove it, or name the " + "directory from the root)";
}

// The directory that a DOS path names its last component in ("D:\GT" for
// "D:\GT\USER.CTL"), as the path spells it.
std::string DirectoryPart(std::string_view dosPath) {
  const std::size_t start = DriveLetter(dosPath) ? 2 : 0;
  const std::vector<Component> components = ComponentsOf(dosPath, start);
  if (components.size() >= 2) return std::string(dosPath.substr(0, components.end()[-2].end));
  if (start < dosPath.size() && IsSeparator(dosPath[start]))
    return std::string(dosPath.substr(0, start + 1));
  return std::string(dosPath.substr(0, start));
}

std::string WorkingDirectory() {
  std::string dir(4096, '\0');
  if (::getcwd(dir.data(), dir.size()) == nullptr) return "(unknown)";
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

}  // namespace

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool NamesFile(const std::string& hostPath, const struct stat& st) {
  struct stat named {};
  if (::stat(hostPath.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    Fail(errno);
  }
  return named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

bool NamesFileAt(int dirFd, const std::string& hostPath, const struct stat& st) {
  if (dirFd < 0) return NamesFile(hostPath, st);
  const std::size_t slash = hostPath.rfind('/');
  const std::string name = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
  struct stat named {};
  if (::fstatat(dirFd, name.empty() ? "." : name.c_str(), &named, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    Fail(errno);
  }
  return named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

std::string WayDetail(std::string_view dosPath, const Environment& env) {
  const char letter = DriveLetter(dosPath);
  std::size_t start = 0;
  std::string host;
  if (letter) {
    const std::string drive = std::string(1, letter) + ":";
    const std::string variable = "DOS_DRIVE_" + std::string(1, letter);
    const std::optional<std::string> dir = DriveDirectory(letter, env);
    if (!dir) {
      // "Q:USER.CTL" has no directory of its own to name: the path stands.
      std::string named = DirectoryPart(dosPath);
      if (named.size() <= drive.size()) named = std::string(dosPath);
      return named + ": drive " + drive + " is not mapped (set " + variable + ")";
    }
    struct stat st {};
    const bool found = ::stat(dir->c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
      return DirectoryPart(dosPath) + ": drive " + drive + " is " + *dir + ", which " +
             (found ? "is not a directory" : "does not exist") + " (set " + variable +
             " to the directory that is drive " + drive + ")";
    }
    host = *dir;
    start = 2;
  } else if (!dosPath.empty() && IsSeparator(dosPath[0])) {
    host = "/";
  }
  const bool relative = !letter && (dosPath.empty() || !IsSeparator(dosPath[0]));
  std::size_t climbedAt = std::string_view::npos;
  std::vector<Component> components = ComponentsOf(dosPath, start, &climbedAt);
  if (climbedAt != std::string_view::npos) {
    // The directory as the path spells it, at least up to the ".." named.
    std::string shown = DirectoryPart(dosPath);
    if (shown.size() < climbedAt + 2) shown = std::string(dosPath.substr(0, climbedAt + 2));
    return ClimbDetail(shown, climbedAt);
  }
  if (!components.empty()) components.pop_back();  // the file itself
  for (const Component& component : components) {
    host = Join(host, LookUp(host, component.name, dosPath));
    const std::string shown(dosPath.substr(0, component.end));
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) {
      // A blank at either end is part of the name (text is taken whole):
      // the directory without it may well be there, so name the blank.
      if (errno == ENOENT && EdgeBlank(component.name))
        return shown + ": no such directory '" + host + "': the name '" + component.name + "' " +
               (component.name.front() == ' ' ? "begins" : "ends") +
               " with a blank, which is part of the name (remove the blank)";
      if (errno == ENOENT && !relative)
        return shown + ": no such directory " + host + " (create it, or correct the path)";
      if (errno == ENOENT)
        return shown + ": no such directory " + host + " in the working directory " +
               WorkingDirectory() +
               " (a path without a drive letter or a leading \\ starts there: give it its "
               "drive letter)";
      if (errno == EACCES)
        return shown + ": " + host +
               " cannot be searched: permission denied (let this user search it)";
      return shown + ": " + host + ": " + ErrnoText(errno);
    }
    if (!S_ISDIR(st.st_mode))
      return shown + ": " + host + " is a file, not a directory (correct the path)";
    if (::access(host.c_str(), X_OK) != 0 && errno == EACCES)
      return shown + ": " + host +
             " cannot be searched: permission denied (let this user search it)";
  }
  return {};
}

std::string HostPath(std::string_view dosPath, const Environment& env) {
  return Resolve(dosPath, env).host;
}

namespace {

// The start of a mapping: the drive's directory, "/" or the working
// directory (""), and the components after it.
std::vector<Component> MappedComponents(std::string_view dosPath, const Environment& env,
                                        std::string& result) {
  if (dosPath.find('\0') != std::string_view::npos) throw Failure(code::BadFileName);
  std::size_t pos = 0;
  result.clear();
  if (const char letter = DriveLetter(dosPath)) {
    const std::optional<std::string> dir = DriveDirectory(letter, env);
    if (!dir) throw Failure(code::PathNotFound, WayDetail(dosPath, env));
    result = *dir;
    pos = 2;
  } else if (!dosPath.empty() && IsSeparator(dosPath[0])) {
    result = "/";
  }
  std::size_t climbedAt = std::string_view::npos;
  std::vector<Component> components = ComponentsOf(dosPath, pos, &climbedAt);
  if (climbedAt != std::string_view::npos)
    throw Failure(code::PathNotFound, ClimbDetail(dosPath, climbedAt));
  return components;
}

}  // namespace

Resolved Spelled(std::string_view dosPath, const Environment& env) {
  Resolved resolved;
  const std::vector<Component> components = MappedComponents(dosPath, env, resolved.host);
  for (const Component& component : components) resolved.host = Join(resolved.host, component.name);
  if (!components.empty()) resolved.look = Look::AsSpelt;
  return resolved;
}

Resolved Resolve(std::string_view dosPath, const Environment& env, Listings* listings,
                 bool spelledAbsent) {
  Resolved resolved;
  std::string result;  // the drive's directory, "/" or the working directory ("")
  const std::vector<Component> components = MappedComponents(dosPath, env, result);
  if (components.empty()) {
    resolved.host = result;
    return resolved;
  }
  // The whole path as it is spelt, looked at once: when it names an entry,
  // every directory on the way is a directory of exactly that name, which is
  // what the lookup of each one would find, and so is the last component.
  // Most paths of a run are so, and cost this one look.
  std::string spelled = result;
  for (std::size_t i = 0; i + 1 < components.size(); ++i)
    spelled = Join(spelled, components[i].name);
  const std::string& last = components.back().name;
  const std::string whole = Join(spelled, last);
  // A directory read for the same moment (LookAll) that holds no entry of
  // the name as spelt answers without a look.
  if (!spelledAbsent && listings != nullptr) {
    const auto known = std::find_if(listings->read.begin(), listings->read.end(),
                                    [&](const auto& listing) { return listing.first == spelled; });
    spelledAbsent =
        known != listings->read.end() &&
        std::find(known->second.begin(), known->second.end(), last) == known->second.end();
  }
  if (!spelledAbsent && ::lstat(whole.c_str(), &resolved.entry) == 0) {
    resolved.host = whole;
    resolved.look = Look::Found;
    return resolved;
  }
  const int wholeErr = spelledAbsent ? ENOENT : errno;
  // Only "no such file" (or an entry on the way that is no directory) says
  // that the name is not there as spelt; any other failure of the look says
  // nothing about the other spellings.
  if (!SaysAbsent(wholeErr)) FailLook(wholeErr, dosPath, whole, "could not be looked at");
  // Otherwise the directories as the path spells them: when that is a
  // directory, the last component alone is looked up (the look above was its
  // exact match, and a name not there as spelt is looked for among the
  // directory's names); else each component in turn.
  resolved.host = whole;
  std::optional<std::string> match;
  if (wholeErr == ENOENT) {
    const int err = MatchIn(spelled, last, match, listings);
    if (err == 0) {
      // The whole directory was read: it is there, and so is the match, or
      // no spelling of the name is.
      if (match)
        resolved.host = Join(spelled, *match);
      else
        resolved.look = Look::Missing;
      return resolved;
    }
    if (!SaysAbsent(err))
      FailLook(err, dosPath, spelled.empty() ? "." : spelled,
               "could not be read for the name's spelling");
  }
  if (components.size() < 2) return resolved;
  for (const Component& component : components)
    result = Join(result, LookUp(result, component.name, dosPath));
  resolved.host = result;
  return resolved;
}

int CodeAt(int err, const std::string& hostPath) {
  if (err == ENOENT && !IsDirectory(ParentOf(hostPath))) return code::PathNotFound;
  return CodeOfErrno(err);
}

[[noreturn]] void FailOpen(int err, const std::string& hostPath, std::string_view dosPath,
                           const Environment& env, std::string_view use) {
  const int failure = CodeAt(err, hostPath);
  if (failure == code::PathNotFound) throw Failure(failure, WayDetail(dosPath, env));
  throw Failure(failure, RefusalDetail(dosPath, hostPath, err, use));
}

}  // namespace dos
