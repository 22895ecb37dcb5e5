// DOS file services over POSIX. See dos.h for the rules; the notes here are
// about how they are kept on the host.
#include "platform/dos/dos.h"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace dos {

namespace {

namespace code = process::code;

// Share modes and record locks.
//
// Every DOS handle is one open file description (OFD) on the host, and all of
// its sharing state is kept as OFD byte-range locks on that description, so
// that other processes, and other machines on a mount that passes locks on,
// see it. The life of one handle:
//
//   open(2) ........ O_RDWR whenever the host allows it (an exclusive lock
//        |           needs a writable descriptor), else O_RDONLY; a read
//        |           access only
//        v
//   DESCRIPTOR ----- a directory: 75
//        |  take GATE: exclusive, or shared on a read-only descriptor
//        v
//   GATED ---------- link count 0 (deleted meanwhile): close, open again
//        |  writable:  test the others' tokens, then take our own
//        |  read-only: take our own, then test the others' (of two such
//        |             openers at least one sees the other)
//        |  conflict: close(2), which drops what was taken: 70
//        |  drop GATE
//        v
//   REGISTERED ----- holds OPEN and, as access and share mode say, HAS_R,
//        |           HAS_W, DENY_R, DENY_W: shared locks of one byte each
//        |  Lock(o, l):   exclusive lock on [o, o + l) -> a record range held
//        |  Unlock(o, l): exactly a range held, nothing else
//        |  read, write:  the range is tested against the other handles'
//        |                locks first (F_OFD_GETLK); held: 70
//        v
//   close(2) ....... drops the tokens and the record ranges at once
//
//   Delete: a descriptor of its own, GATE, OPEN held by another handle: 70;
//   else unlink under GATE, so no open registers in between. The holder's
//   own Delete, RenameTo and ReplaceWith do the same on its descriptor. An
//   opener that got its descriptor before such a change finds, under GATE,
//   that its path no longer names the file it opened, and opens again.
//
//   Append: the exclusive APPEND token for the moment of one write at the
//   true end, so two appenders never take the same end.
//
// The tokens and the gate are single bytes from 2^32 up; DOS offsets and lock
// ranges end below 2^32, so a record lock never touches them. Shared locks on
// a token let any number of handles hold it, and a test for an exclusive lock
// on it answers whether any other handle does (a handle's own locks never
// stand in its way). Testing and then taking is two calls; the gate makes the
// pair one step for every other opener.
//
// Why OFD locks. Classic POSIX record locks belong to the process: two handles
// of one process would never conflict (every handle must count as another
// node), and closing any descriptor of the file, even one opened only to see
// whether the file exists, would drop every lock the process holds on it, so
// a record lock could vanish under a write. OFD locks belong to the open file
// description: they conflict between two descriptions of one process and go
// only when the description is closed. They are the same locks as POSIX
// record locks to the kernel and to the NFS and SMB clients, which pass them
// to the server. flock() is never used: it has no byte ranges, and NFS emulates
// it with whole-file record locks, which would collide with ours.
constexpr std::uint64_t ReservedBase = std::uint64_t{1} << 32;
constexpr std::uint64_t TokenGate = ReservedBase + 0;
constexpr std::uint64_t TokenOpen = ReservedBase + 1;
constexpr std::uint64_t TokenHasRead = ReservedBase + 2;
constexpr std::uint64_t TokenHasWrite = ReservedBase + 3;
constexpr std::uint64_t TokenDenyRead = ReservedBase + 4;
constexpr std::uint64_t TokenDenyWrite = ReservedBase + 5;
constexpr std::uint64_t TokenAppend = ReservedBase + 6;

constexpr std::size_t AppendScanBytes = 128;
constexpr char CtrlZ = 0x1A;

int CodeOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return code::FileNotFound;
    case ENOTDIR:
    case ELOOP:
      return code::PathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return code::PathFileAccessError;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return code::DiskFull;
    case EMFILE:
    case ENFILE:
      return code::TooManyFiles;
    case ENAMETOOLONG:
      return code::BadFileName;
    case EAGAIN:
      return code::PermissionDenied;
    default:
      return code::DeviceIoError;
  }
}

[[noreturn]] void Fail(int err) {
  throw Failure(CodeOfErrno(err));
}

// A write error that the host reports only when the file is closed or synced
// (a network file system, a full disk): disk full for a full disk or quota,
// else a device error.
[[noreturn]] void FailClosing(int err) {
  const bool full = err == ENOSPC || err == EDQUOT || err == EFBIG;
  throw Failure(full ? code::DiskFull : code::DeviceIoError);
}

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

// The code of a refused open, delete or name change of hostPath: a missing
// file is 53 only when the directory it should be in exists, else 76.
int CodeAt(int err, const std::string& hostPath) {
  if (err == ENOENT && !IsDirectory(ParentOf(hostPath))) return code::PathNotFound;
  return CodeOfErrno(err);
}

struct flock Range(int type, std::uint64_t offset, std::uint64_t length) {
  struct flock fl {};
  fl.l_type = static_cast<short>(type);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  return fl;
}

// Takes (or, with F_UNLCK, drops) a lock without waiting; false when another
// handle holds a conflicting one.
bool SetLock(int fd, int type, std::uint64_t offset, std::uint64_t length) {
  struct flock fl = Range(type, offset, length);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    Fail(errno);
  }
  return true;
}

void WaitLock(int fd, int type, std::uint64_t offset) {
  struct flock fl = Range(type, offset, 1);
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) Fail(errno);
  }
}

// True when a handle other than fd's holds any lock touching the range.
bool HeldByOther(int fd, std::uint64_t offset, std::uint64_t length) {
  struct flock fl = Range(F_WRLCK, offset, length);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) Fail(errno);
  return fl.l_type != F_UNLCK;
}

struct ShareRequest {
  bool wantRead, wantWrite, denyRead, denyWrite;
};

ShareRequest RequestOf(Access access, Share share) {
  ShareRequest r{access != Access::Write, access != Access::Read, false, false};
  switch (share) {
    case Share::Compatibility:
      r.denyWrite = true;
      r.denyRead = access != Access::Read;
      break;
    case Share::DenyNone:
      break;
    case Share::DenyWrite:
      r.denyWrite = true;
      break;
    case Share::DenyRead:
      r.denyRead = true;
      break;
    case Share::DenyAll:
      r.denyRead = r.denyWrite = true;
      break;
  }
  return r;
}

bool ConflictsWithOthers(int fd, const ShareRequest& r) {
  return (r.wantRead && HeldByOther(fd, TokenDenyRead, 1)) ||
         (r.wantWrite && HeldByOther(fd, TokenDenyWrite, 1)) ||
         (r.denyRead && HeldByOther(fd, TokenHasRead, 1)) ||
         (r.denyWrite && HeldByOther(fd, TokenHasWrite, 1));
}

bool TakeTokens(int fd, const ShareRequest& r) {
  const std::pair<bool, std::uint64_t> tokens[] = {{true, TokenOpen},
                                                   {r.wantRead, TokenHasRead},
                                                   {r.wantWrite, TokenHasWrite},
                                                   {r.denyRead, TokenDenyRead},
                                                   {r.denyWrite, TokenDenyWrite}};
  for (const auto& [wanted, offset] : tokens) {
    if (wanted && !SetLock(fd, F_RDLCK, offset, 1)) return false;
  }
  return true;
}

enum class Registration { Done, Conflict, Deleted };

// True when the host path names the file that st describes.
bool NamesFile(const std::string& hostPath, const struct stat& st) {
  struct stat named {};
  return ::stat(hostPath.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
         named.st_ino == st.st_ino;
}

// Tests the other handles' tokens and registers ours, under the gate. A
// descriptor that could only be opened read-only cannot lock the gate
// exclusively: it shares the gate (so no writable opener is half-way), takes
// its tokens first and then tests, so that of two such openers at least one
// sees the other. The caller closes fd on anything but Done, which drops
// whatever was taken.
Registration Register(int fd, bool hostReadOnly, const ShareRequest& r,
                      const std::string& hostPath) {
  WaitLock(fd, hostReadOnly ? F_RDLCK : F_WRLCK, TokenGate);
  Registration result = Registration::Done;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    SetLock(fd, F_UNLCK, TokenGate, 1);
    Fail(err);
  }
  if (st.st_nlink == 0 || !NamesFile(hostPath, st)) {
    // Deleted or renamed by its holder between our open and the gate.
    result = Registration::Deleted;
  } else if (hostReadOnly) {
    if (!TakeTokens(fd, r) || ConflictsWithOthers(fd, r)) result = Registration::Conflict;
  } else {
    if (ConflictsWithOthers(fd, r) || !TakeTokens(fd, r)) result = Registration::Conflict;
  }
  [[maybe_unused]] const bool gateDropped = SetLock(fd, F_UNLCK, TokenGate, 1);
  assert(gateDropped);  // an unlock never waits: a gate still held would stall every opener
  return result;
}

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

// The host spelling of one component in dir ("" is the working directory).
std::string LookUp(const std::string& dir, const std::string& name) {
  struct stat st {};
  if (::lstat(Join(dir, name).c_str(), &st) == 0 || errno != ENOENT) return name;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return name;
  std::optional<std::string> best;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view found = entry->d_name;
    // std::string compares as unsigned bytes, so the smallest is the first in byte order.
    if (SameIgnoringCase(found, name) && (!best || found < *best)) best = std::string(found);
  }
  ::closedir(d);
  return best ? *best : name;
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
// the offset at which it ends in the path.
struct Component {
  std::string name;
  std::size_t end;
};
std::vector<Component> ComponentsOf(std::string_view dosPath, std::size_t pos) {
  std::vector<Component> components;
  while (pos < dosPath.size()) {
    if (IsSeparator(dosPath[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < dosPath.size() && !IsSeparator(dosPath[end])) ++end;
    components.push_back({std::string(dosPath.substr(pos, end - pos)), end});
    pos = end;
  }
  return components;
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

std::string ErrnoText(int err) {
  return std::strerror(err);
}

std::string WorkingDirectory() {
  std::string dir(4096, '\0');
  if (::getcwd(dir.data(), dir.size()) == nullptr) return "(unknown)";
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

}  // namespace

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
  std::vector<Component> components = ComponentsOf(dosPath, start);
  if (!components.empty()) components.pop_back();  // the file itself
  for (const Component& component : components) {
    host = Join(host, LookUp(host, component.name));
    const std::string shown(dosPath.substr(0, component.end));
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) {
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

namespace {

// Why the host refused a file for a reason of its own (a read-only mount, an
// immutable file, permissions) and the fix; empty for any other reason. use
// says what was refused ("read", "written", "deleted").
std::string RefusalDetail(std::string_view dosPath, const std::string& hostPath, int err,
                          std::string_view use) {
  std::string reason;
  switch (err) {
    case EROFS:
      reason = "read-only file system (mount it read-write)";
      break;
    case EPERM:
      reason = "immutable or append-only (lsattr " + hostPath + "; chattr -i -a " + hostPath + ")";
      break;
    case EACCES:
      reason = "permission denied (give this user access)";
      break;
    default:
      return {};
  }
  return std::string(dosPath) + ": " + hostPath + " cannot be " + std::string(use) + ": " + reason;
}

// The failure of an open or a delete that the host refused. A missing file is
// 53 only when the directory it should be in exists; a directory missing on
// the way is 76 with the detail that names it.
[[noreturn]] void FailOpen(int err, const std::string& hostPath, std::string_view dosPath,
                           const Environment& env, std::string_view use) {
  const int failure = CodeAt(err, hostPath);
  if (failure == code::PathNotFound) throw Failure(failure, WayDetail(dosPath, env));
  throw Failure(failure, RefusalDetail(dosPath, hostPath, err, use));
}

bool IsRefusedWrite(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY;
}

// Opens the host file for File::Open: read/write whenever the host allows it,
// so that exclusive locks can be taken (never O_TRUNC: emptying waits for the
// share test), else read-only for a read access. Only regular files are
// opened: a directory, a device, a FIFO or a socket is 75, refused before a
// byte is read (O_NONBLOCK keeps a FIFO from holding the open up, and has no
// effect on a regular file). A file that the open creates, or that Output
// empties, is never reached through a symbolic link as the last component:
// such a link is 75. Answers -1 when a file that was missing was created by
// another program meanwhile (the caller opens again).
int OpenDescriptor(const std::string& host, Mode mode, Access access, bool& hostReadOnly,
                   std::string_view dosPath, const Environment& env) {
  constexpr int Flags = O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  struct stat st {};
  if (::stat(host.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw Failure(code::PathFileAccessError);
  }
  int fd = -1;
  if (mode == Mode::Output) {
    fd = ::open(host.c_str(), Flags | O_CREAT | O_NOFOLLOW, 0666);
  } else {
    fd = ::open(host.c_str(), Flags);
    if (fd < 0 && errno == ENOENT && mode != Mode::Input) {
      // Created here: O_EXCL never follows a link, so a dangling one is not
      // written through. EEXIST: it exists now, or it is such a link.
      fd = ::open(host.c_str(), Flags | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST) {
        struct stat link {};
        if (::lstat(host.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
            ::stat(host.c_str(), &st) != 0) {
          throw Failure(code::PathFileAccessError);
        }
        return -1;
      }
    }
  }
  if (fd < 0 && access == Access::Read && IsRefusedWrite(errno)) {
    fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    hostReadOnly = true;
  }
  if (fd < 0) {
    if (errno == ELOOP && mode == Mode::Output) throw Failure(code::PathFileAccessError);
    FailOpen(errno, host, dosPath, env, access == Access::Read ? "read" : "written");
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    Fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Failure(code::PathFileAccessError);
  }
  return fd;
}

}  // namespace

std::string HostPath(std::string_view dosPath, const Environment& env) {
  if (dosPath.find('\0') != std::string_view::npos) throw Failure(code::BadFileName);
  std::size_t pos = 0;
  std::string result;
  if (const char letter = DriveLetter(dosPath)) {
    const std::optional<std::string> dir = DriveDirectory(letter, env);
    if (!dir) throw Failure(code::PathNotFound, WayDetail(dosPath, env));
    result = *dir;
    pos = 2;
  } else if (!dosPath.empty() && IsSeparator(dosPath[0])) {
    result = "/";
  }
  for (const Component& component : ComponentsOf(dosPath, pos))
    result = Join(result, LookUp(result, component.name));
  return result;
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      access_(other.access_),
      hostReadOnly_(other.hostReadOnly_),
      inspecting_(other.inspecting_),
      appending_(other.appending_),
      appendOffset_(other.appendOffset_),
      hostPath_(std::move(other.hostPath_)),
      lockedRanges_(std::move(other.lockedRanges_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    CloseQuietly();
    fd_ = std::exchange(other.fd_, -1);
    access_ = other.access_;
    hostReadOnly_ = other.hostReadOnly_;
    inspecting_ = other.inspecting_;
    appending_ = other.appending_;
    appendOffset_ = other.appendOffset_;
    hostPath_ = std::move(other.hostPath_);
    lockedRanges_ = std::move(other.lockedRanges_);
  }
  return *this;
}

File::~File() {
  CloseQuietly();
}

int File::CloseQuietly() noexcept {
  // Closing the only descriptor of the open file description drops every
  // lock it holds: the share tokens and the record locks. The descriptor is
  // gone after close(2) whatever it answers (EINTR too, on Linux).
  int err = 0;
  if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) err = errno;
  fd_ = -1;
  lockedRanges_.clear();
  return err;
}

void File::Close() {
  if (const int err = CloseQuietly(); err != 0) FailClosing(err);
}

File File::Open(std::string_view dosPath, Mode mode, Share share, const Environment& env) {
  const std::string host = HostPath(dosPath, env);
  const Access access = mode == Mode::Input    ? Access::Read
                        : mode == Mode::Random ? Access::ReadWrite
                        : mode == Mode::Extend ? Access::ReadWrite
                                               : Access::Write;
  const ShareRequest request = RequestOf(access, share);
  // A Delete between our open and our registration sends us round again.
  constexpr int OpenAttempts = 100;
  for (int attempt = 0; attempt < OpenAttempts; ++attempt) {
    File file;
    file.access_ = access;
    file.hostPath_ = host;
    file.fd_ = OpenDescriptor(host, mode, access, file.hostReadOnly_, dosPath, env);
    if (file.fd_ < 0) continue;  // created by another program meanwhile: open it
    const Registration registration = Register(file.fd_, file.hostReadOnly_, request, host);
    if (registration == Registration::Conflict) throw Failure(code::PermissionDenied);
    if (registration == Registration::Deleted) continue;

    if (mode == Mode::Output) file.Truncate(0);
    if (mode == Mode::Append || mode == Mode::Extend) file.CutAtTextEnd();
    return file;
  }
  throw Failure(code::PermissionDenied);
}

File File::OpenToInspect(std::string_view dosPath, const Environment& env) {
  const std::string host = HostPath(dosPath, env);
  File file;
  file.access_ = Access::Read;
  file.hostReadOnly_ = true;
  file.inspecting_ = true;
  file.hostPath_ = host;
  file.fd_ = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file.fd_ < 0) FailOpen(errno, host, dosPath, env, "read");
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) Fail(errno);
  if (S_ISDIR(st.st_mode)) throw Failure(code::PathFileAccessError);
  return file;
}

std::uint64_t File::CutAtTextEnd() {
  RequireOpen();
  const std::uint64_t length = Length();
  const std::uint64_t scanBytes = std::min<std::uint64_t>(AppendScanBytes, length);
  char tail[AppendScanBytes];
  const std::size_t got = ReadRaw(length - scanBytes, tail, static_cast<std::size_t>(scanBytes));
  const char* ctrlZ = std::find(tail, tail + got, CtrlZ);
  appendOffset_ = length;
  if (ctrlZ != tail + got) {
    appendOffset_ = length - scanBytes + static_cast<std::uint64_t>(ctrlZ - tail);
    Truncate(appendOffset_);
  }
  appending_ = true;
  return appendOffset_;
}

void File::RequireOpen() const {
  if (fd_ < 0) throw Failure(code::BadFileNameOrNumber);
}

std::uint64_t File::Length() const {
  RequireOpen();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// The mandatory test of DOS locks: one query for the whole range. Locks of
// this handle never block it.
void File::CheckRange(std::uint64_t offset, std::size_t size) const {
  if (inspecting_ || size == 0 || offset >= ReservedBase) return;
  const std::uint64_t length = std::min<std::uint64_t>(size, ReservedBase - offset);
  if (HeldByOther(fd_, offset, length)) throw Failure(code::PermissionDenied);
}

std::size_t File::ReadRaw(std::uint64_t offset, void* data, std::size_t size) {
  CheckRange(offset, size);
  char* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::size_t File::ReadAt(std::uint64_t offset, void* data, std::size_t size) {
  RequireOpen();
  if (access_ == Access::Write) throw Failure(code::PathFileAccessError);
  return ReadRaw(offset, data, size);
}

void File::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
  RequireOpen();
  if (access_ == Access::Read) throw Failure(code::PathFileAccessError);
  assert(!hostReadOnly_);  // write access comes only with a writable descriptor
  if (size == 0) return;
  CheckRange(offset, size);
  const std::uint64_t lengthBefore = Length();
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote =
        ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    const int err = wrote < 0 ? errno : ENOSPC;
    if (offset + size > lengthBefore) {
      // Best effort: the failure reported is the write's, not the cut's.
      [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(lengthBefore));
    }
    Fail(err);
  }
}

void File::Truncate(std::uint64_t length) {
  RequireOpen();
  if (access_ == Access::Read) throw Failure(code::PathFileAccessError);
  assert(!hostReadOnly_);
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) Fail(errno);
  }
}

void File::Sync() {
  RequireOpen();
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) FailClosing(errno);
  }
}

void File::SyncDirectory() {
  RequireOpen();
  const int dir = ::open(ParentOf(hostPath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) Fail(errno);
  const int synced = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  // A file system that cannot sync a directory (EINVAL) keeps its names as
  // it keeps them.
  if (synced != 0 && err != EINVAL) Fail(err);
}

std::uint64_t File::Append(const void* data, std::size_t size) {
  RequireOpen();
  if (access_ == Access::Read) throw Failure(code::PathFileAccessError);
  if (!SetLock(fd_, F_WRLCK, TokenAppend, 1)) throw Failure(code::PermissionDenied);
  struct TokenDropper {
    int fd;
    ~TokenDropper() { SetLock(fd, F_UNLCK, TokenAppend, 1); }
  } dropper{fd_};
  const std::uint64_t end = Length();
  WriteAt(end, data, size);
  return end;
}

void File::ChangeName(const std::function<int()>& change) {
  RequireOpen();
  WaitLock(fd_, hostReadOnly_ ? F_RDLCK : F_WRLCK, TokenGate);
  struct GateDropper {
    int fd;
    ~GateDropper() {
      [[maybe_unused]] const bool dropped = SetLock(fd, F_UNLCK, TokenGate, 1);
      assert(dropped);
    }
  } dropper{fd_};
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail(errno);
  if (st.st_nlink == 0 || !NamesFile(hostPath_, st)) throw Failure(code::FileNotFound);
  if (HeldByOther(fd_, TokenOpen, 1)) throw Failure(code::PermissionDenied);
  if (change() != 0) throw Failure(CodeAt(errno, hostPath_));
}

void File::Delete() {
  ChangeName([&] { return ::unlink(hostPath_.c_str()); });
}

void File::RenameTo(std::string_view dosPath, const Environment& env) {
  std::string target = HostPath(dosPath, env);
  ChangeName([&] { return ::rename(hostPath_.c_str(), target.c_str()); });
  hostPath_ = std::move(target);
}

void File::ReplaceWith(File& newer) {
  newer.RequireOpen();
  struct stat st {};
  if (::fstat(newer.fd_, &st) != 0) Fail(errno);
  if (!NamesFile(newer.hostPath_, st)) throw Failure(code::FileNotFound);
  ChangeName([&] { return ::rename(newer.hostPath_.c_str(), hostPath_.c_str()); });
  newer.hostPath_ = hostPath_;
}

void File::Lock(std::uint64_t offset, std::uint64_t length) {
  RequireOpen();
  if (length == 0 || offset >= ReservedBase || length > ReservedBase - offset) {
    throw Failure(code::IllegalFunctionCall);
  }
  if (hostReadOnly_) throw Failure(code::PathFileAccessError);
  for (const auto& [lockedOffset, lockedLength] : lockedRanges_) {
    if (offset < lockedOffset + lockedLength && lockedOffset < offset + length) {
      throw Failure(code::PermissionDenied);
    }
  }
  if (!SetLock(fd_, F_WRLCK, offset, length)) throw Failure(code::PermissionDenied);
  lockedRanges_.emplace_back(offset, length);
}

void File::Unlock(std::uint64_t offset, std::uint64_t length) {
  RequireOpen();
  const auto it = std::find(lockedRanges_.begin(), lockedRanges_.end(),
                            std::pair<std::uint64_t, std::uint64_t>(offset, length));
  if (it == lockedRanges_.end()) throw Failure(code::PermissionDenied);
  // An unlock below 2^32 never drops a share token.
  assert(offset < ReservedBase && length <= ReservedBase - offset);
  // This handle's ranges never overlap, so dropping this one leaves the others.
  assert(std::none_of(lockedRanges_.begin(), lockedRanges_.end(), [&](const auto& range) {
    return &range != &*it && range.first < offset + length && offset < range.first + range.second;
  }));
  SetLock(fd_, F_UNLCK, offset, length);
  lockedRanges_.erase(it);
}

bool IsSpecialFile(std::string_view dosPath, const Environment& env) {
  struct stat st {};
  return ::stat(HostPath(dosPath, env).c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
         !S_ISDIR(st.st_mode);
}

void Delete(std::string_view dosPath, const Environment& env) {
  const std::string host = HostPath(dosPath, env);
  // A fresh descriptor of our own: every token found is another handle's.
  // Opened as OpenDescriptor opens: a FIFO does not hold the open up, and a
  // terminal does not become the controlling one.
  constexpr int Flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  bool hostReadOnly = false;
  int fd = ::open(host.c_str(), O_RDWR | Flags);
  if (fd < 0 && IsRefusedWrite(errno)) {
    fd = ::open(host.c_str(), O_RDONLY | Flags);
    hostReadOnly = true;
  }
  if (fd < 0) FailOpen(errno, host, dosPath, env, "deleted");
  struct FdCloser {  // closing fd drops the gate on every way out
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) Fail(errno);
  if (S_ISDIR(st.st_mode)) throw Failure(code::PathFileAccessError);
  // Under the gate no open can register between the test and the unlink; an
  // open that got its descriptor before the unlink sees the file is gone.
  WaitLock(fd, hostReadOnly ? F_RDLCK : F_WRLCK, TokenGate);
  if (HeldByOther(fd, TokenOpen, 1)) throw Failure(code::PermissionDenied);
  if (::unlink(host.c_str()) != 0) FailOpen(errno, host, dosPath, env, "deleted");
}

Kind KindOf(std::string_view dosPath, const Environment& env) {
  const std::string host = HostPath(dosPath, env);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    FailOpen(errno, host, dosPath, env, "read");
  }
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  return Kind::Other;
}

std::vector<std::string> DirectoryNames(std::string_view dosDir, const Environment& env) {
  const std::string host = HostPath(dosDir, env);
  DIR* d = ::opendir(host.c_str());
  if (d == nullptr) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      throw Failure(code::PathNotFound, WayDetail(std::string(dosDir) + "\\.", env));
    Fail(err);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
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

std::string WriteRefusal(std::string_view dosPath, WriteUse use, const Environment& env) {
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
  if (use == WriteUse::Delete) {
    if (ImmutableOrAppendOnly(host)) return RefusalDetail(dosPath, host, EPERM, "deleted");
    return TargetRefusal(dosPath, ParentOf(host), true, "written");
  }
  if (!exists) return TargetRefusal(dosPath, ParentOf(host), true, "written");
  return TargetRefusal(dosPath, host, false, "written");
}

bool FileExists(std::string_view dosPath, const Environment& env) {
  try {
    File file = File::Open(dosPath, Mode::Input, Share::Compatibility, env);
    return true;
  } catch (const Failure& f) {
    if (f.code() == code::PermissionDenied) throw;
    return false;
  }
}

TextReader::TextReader(File& file, std::size_t bufferBytes, TextEnd textEnd)
    : file_(&file),
      buffer_(std::max<std::size_t>(bufferBytes, 1), '\0'),
      stopAtCtrlZ_(textEnd == TextEnd::CtrlZ) {}

bool TextReader::Fill() {
  if (eof_) return false;
  const std::size_t got = file_->ReadAt(fileOffset_, buffer_.data(), buffer_.size());
  bufferStart_ = fileOffset_;
  fileOffset_ += got;
  pos_ = 0;
  end_ = got;
  if (got == 0) eof_ = true;
  return got != 0;
}

bool TextReader::AtEndSlow() {
  if (spilling_ || crPending_) return false;  // a line is half read
  if (pos_ == end_ && !Fill()) return true;
  if (buffer_[pos_] != CtrlZ) return false;
  if (stopAtCtrlZ_) {
    eof_ = true;  // nothing after a Ctrl-Z is read
    end_ = pos_;
    return true;
  }
  // A Ctrl-Z at the start of a line is no part of any line: passed over.
  for (;;) {
    while (pos_ < end_ && buffer_[pos_] == CtrlZ) ++pos_;
    if (pos_ < end_) return false;
    if (!Fill()) return true;
  }
}

namespace {

// The first CR, LF or Ctrl-Z in [begin, stop), or stop: sixteen bytes at a
// time where the processor has SSE2, else eight.
const char* FindLineEnd(const char* begin, const char* stop) {
  const char* at = begin;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i eof = _mm_set1_epi8(0x1A);
  while (stop - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)),
                     _mm_cmpeq_epi8(bytes, eof));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return at + std::countr_zero(mask);
    at += 16;
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // A high bit for each zero byte of x (the lowest one is always exact).
  auto zeroBytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  while (std::endian::native == std::endian::little && stop - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    const std::uint64_t hits = zeroBytes(word ^ (ones * '\r')) | zeroBytes(word ^ (ones * '\n')) |
                               zeroBytes(word ^ (ones * 0x1A));
    if (hits != 0) return at + std::countr_zero(hits) / 8;
    at += 8;
  }
#endif
  while (at != stop && *at != '\r' && *at != '\n' && *at != CtrlZ) ++at;
  return at;
}

}  // namespace

bool TextReader::NextView(std::string_view& line) {
  if (crPending_) {
    // The line ended at a CR that was the buffer's last byte: an LF at the
    // start of the next buffer belongs to the same line end.
    if (Fill() && buffer_[pos_] == '\n') ++pos_;
    crPending_ = false;
    line = spill_;
    return true;
  }
  if (AtEnd()) return false;
  if (!spilling_) lineStart_ = Offset();
  for (;;) {
    if (pos_ == end_ && !Fill()) {
      spilling_ = false;
      line = spill_;  // the last line, without a line end
      return true;
    }
    const char* begin = buffer_.data() + pos_;
    const char* stop = buffer_.data() + end_;
    const char* found = FindLineEnd(begin, stop);
    const std::size_t length = static_cast<std::size_t>(found - begin);
    if (found == stop) {
      // The line goes on in the next buffer. Kept in members, so that a read
      // that fails (a lock, 70) and is tried again goes on where it stopped.
      if (!spilling_) spill_.clear();
      spill_.append(begin, length);
      spilling_ = true;
      pos_ = end_;
      continue;
    }
    const bool inSpill = spilling_;
    if (inSpill) {
      spill_.append(begin, length);
      spilling_ = false;
      line = spill_;
    } else {
      line = std::string_view(begin, length);
    }
    pos_ += length;
    const char ending = *found;
    if (ending == CtrlZ) {
      if (!stopAtCtrlZ_) ++pos_;  // it ends this line
      return true;                // else AtEnd() stops at it from now on
    }
    ++pos_;
    if (ending == '\r') {
      if (pos_ == end_ && !eof_) {
        // Filling the buffer overwrites the line's bytes: keep them first.
        if (!inSpill) spill_.assign(line.data(), line.size());
        line = spill_;
        crPending_ = true;
        if (Fill() && buffer_[pos_] == '\n') ++pos_;
        crPending_ = false;
      } else if (pos_ < end_ && buffer_[pos_] == '\n') {
        ++pos_;
      }
    }
    return true;
  }
}

bool TextReader::SkipPast(std::string_view wanted) {
  std::string_view line;
  while (!AtEnd()) {
    if (wanted.empty() || spilling_ || crPending_ || !stopAtCtrlZ_) {
      if (NextView(line) && line == wanted) return true;
      continue;
    }
    // pos_ is at the start of a line. Look for the text itself in the buffer
    // and check that it stands alone on its line; a Ctrl-Z ends the search.
    const char* base = buffer_.data();
    const char* from = base + pos_;
    const char* stop = base + end_;
    const auto* ctrlZ = static_cast<const char*>(std::memchr(from, CtrlZ, end_ - pos_));
    const char* limit = ctrlZ ? ctrlZ : stop;
    const char* candidate = nullptr;
    for (const char* at = from; at < limit;) {
      const auto* found = static_cast<const char*>(
          ::memmem(at, static_cast<std::size_t>(limit - at), wanted.data(), wanted.size()));
      if (!found) break;
      const char* after = found + wanted.size();
      const bool startsLine = found == from || found[-1] == '\r' || found[-1] == '\n';
      const bool mayEndLine = after == limit || *after == '\r' || *after == '\n';
      if (startsLine && mayEndLine) {
        candidate = found;
        break;
      }
      at = found + 1;
    }
    if (candidate) {
      pos_ = static_cast<std::size_t>(candidate - base);
      if (NextView(line) && line == wanted) return true;
      continue;
    }
    if (ctrlZ) {
      pos_ = static_cast<std::size_t>(ctrlZ - base);  // the text ends here
      return false;
    }
    // Not in this buffer: go on from the start of its last line, which may
    // go on in the next buffer. (A CR LF cut in two reads as an extra empty
    // line here, which can never be the text.)
    const char* lastStart = stop;
    while (lastStart != from && lastStart[-1] != '\r' && lastStart[-1] != '\n') --lastStart;
    if (lastStart == from) {
      if (NextView(line) && line == wanted) return true;  // one line fills the buffer
      continue;
    }
    pos_ = static_cast<std::size_t>(lastStart - base);
    if (pos_ < end_ && NextView(line) && line == wanted) return true;
  }
  return false;
}

void TextReader::CopyRest(TextWriter& out) {
  std::string_view line;
  if ((spilling_ || crPending_) && NextView(line)) out.WriteLine(line);
  while (!AtEnd()) {
    // Lines that already end in CR LF within this buffer go over as they are.
    const char* begin = buffer_.data() + pos_;
    const char* stop = buffer_.data() + end_;
    const char* at = begin;
    for (;;) {
      const char* end = FindLineEnd(at, stop);
      if (end == stop || *end != '\r' || end + 1 == stop || end[1] != '\n') break;
      at = end + 2;
    }
    if (at != begin) {
      // The position moves first: a write that fails (and is tried again)
      // keeps what it was given in the writer's buffer.
      pos_ += static_cast<std::size_t>(at - begin);
      out.WriteRaw(std::string_view(begin, static_cast<std::size_t>(at - begin)));
      continue;
    }
    // Any other line end, or a line that crosses the buffer's end.
    if (!NextView(line)) break;
    out.WriteLine(line);
  }
}

std::string TextReader::ReadLine() {
  std::string_view line;
  if (!NextView(line)) throw Failure(code::InputPastEnd);
  return std::string(line);
}

bool TextReader::Next(std::string& line) {
  std::string_view view;
  if (!NextView(view)) return false;
  line.assign(view.data(), view.size());
  return true;
}

TextWriter::TextWriter(File& file, std::size_t bufferBytes)
    : file_(&file), limit_(bufferBytes), offset_(file.AppendOffset()) {}

void TextWriter::WriteLine(std::string_view line) {
  buffer_.append(line);
  buffer_.append("\r\n");
  if (buffer_.size() >= limit_) Flush();
}

void TextWriter::WriteRaw(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= limit_) Flush();
}

void TextWriter::Flush() {
  if (buffer_.empty()) return;
  if (file_->Appending())
    offset_ = file_->Append(buffer_.data(), buffer_.size());
  else
    file_->WriteAt(offset_, buffer_.data(), buffer_.size());
  offset_ += buffer_.size();
  buffer_.clear();
}

}  // namespace dos
