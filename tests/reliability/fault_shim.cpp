// Preloaded into the real quorvane by the LAN and fault tests, to stop it or
// make the host fail at a chosen point. Each setting is an environment
// variable; without any, every call passes straight through.
//   GT_SHIM_KILL_AT_WRITE=<name>        the first pwrite to a file whose path
//                                       ends in <name> kills the process
//                                       (SIGKILL) before a byte is written
//   GT_SHIM_CLOSE_ERRNO=<name>:<errno>  close(2) of such a file closes it and
//                                       then answers -1 with that errno, as a
//                                       network file system does for a write
//                                       that failed on the server
//   GT_SHIM_PAUSE_BEFORE_LOCK=<offset>:<length>:<dir>
//                                       before the first write lock on exactly
//                                       that range, creates <dir>/held and
//                                       goes on only once <dir>/release exists
//   GT_SHIM_MARK_WAIT=<dir>             the first pause of a wait for another
//                                       node (nanosleep) creates <dir>/waiting
//   GT_SHIM_FAIL=<call>:<name>:<errno>:<n>[:after]
//                                       the n-th call of that kind on a file
//                                       whose path ends in <name> fails once
//                                       with that errno (a number); with
//                                       "after" the call is made first and
//                                       then answers the error, as a network
//                                       file system does when a reply is
//                                       lost. Kinds: open, fstat, lock (the
//                                       fcntl lock calls), read, write, fsync
//                                       (fsync, fdatasync), rename (either
//                                       name; renameat too), unlink
//                                       (unlinkat too), ftruncate, look
//                                       (stat, lstat: the look at a name),
//                                       getdents (the read of a directory),
//                                       readlink (readlinkat: a symbolic
//                                       link read), and two calls that name
//                                       no file,
//                                       whose name is their kind in
//                                       brackets: signalfd ("[signalfd]"),
//                                       poll ("[poll]")
//                                       ("kill" in place of "after": the
//                                       process is killed at that call)
//   GT_SHIM_FAIL_MARK=<file>            created when that failure is made
//   GT_SHIM_PAUSE_AT=<call>:<name>:<n>:<dir>
//                                       before the n-th call of that kind on
//                                       such a file, creates <dir>/held and
//                                       goes on only once <dir>/release exists
//   GT_SHIM_STOP_AT=<call>:<name>:<n>   before the n-th call of that kind on
//                                       such a file, the process stops itself
//                                       (SIGSTOP) and goes on when it is
//                                       continued (SIGCONT): its parent sees
//                                       the stop through waitpid's WUNTRACED,
//                                       with no file to poll for
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <class F>
F Next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  F f = nullptr;
  static_assert(sizeof f == sizeof symbol);
  std::memcpy(&f, &symbol, sizeof f);
  return f;
}

std::string PathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t got = ::readlink(link, target, sizeof target - 1);
  return got > 0 ? std::string(target, static_cast<std::size_t>(got)) : std::string();
}

bool EndsWith(const std::string& text, const std::string& end) {
  return !end.empty() && text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void Touch(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) Next<int (*)(int)>("close")(fd);
}

bool Exists(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

void KillAtWrite(int fd) {
  const char* name = std::getenv("GT_SHIM_KILL_AT_WRITE");
  if (name != nullptr && EndsWith(PathOf(fd), name)) ::raise(SIGKILL);
}

bool pausedBeforeLock = false;

void PauseBeforeLock(int cmd, const void* arg) {
  const char* setting = std::getenv("GT_SHIM_PAUSE_BEFORE_LOCK");
  if (pausedBeforeLock || setting == nullptr || arg == nullptr) return;
  if (cmd != F_OFD_SETLK && cmd != F_OFD_SETLKW) return;
  char* end = nullptr;
  const unsigned long long offset = std::strtoull(setting, &end, 10);
  if (*end != ':') return;
  const unsigned long long length = std::strtoull(end + 1, &end, 10);
  if (*end != ':') return;
  const auto* fl = static_cast<const struct flock*>(arg);
  if (fl->l_type != F_WRLCK || static_cast<unsigned long long>(fl->l_start) != offset ||
      static_cast<unsigned long long>(fl->l_len) != length)
    return;
  pausedBeforeLock = true;
  const std::string dir = end + 1;
  Touch(dir + "/held");
  // At most five minutes, so that a forgotten run still ends.
  for (int i = 0; i < 30000 && !Exists(dir + "/release"); ++i) ::usleep(10 * 1000);
}

int CallFcntl(int (*next)(int, int, ...), int fd, int cmd, void* arg);

bool markedWait = false;

// GT_SHIM_FAIL, read once.
struct Injection {
  bool set = false;
  std::string call, name;
  int err = 0;
  int nth = 0;
  bool after = false;
  bool kill = false;
  int seen = 0;
  bool done = false;
};

// GT_SHIM_PAUSE_AT or GT_SHIM_STOP_AT, read once: the call, the name, n and
// (for a pause) the directory.
struct PausePoint {
  bool set = false;
  std::string call, name, dir;
  int nth = 0;
  int seen = 0;
};

PausePoint ReadPausePoint(const char* variable, bool withDir) {
  PausePoint p;
  const char* setting = std::getenv(variable);
  if (setting == nullptr) return p;
  const std::string text = setting;
  const std::size_t a = text.find(':'), b = text.find(':', a + 1);
  const std::size_t c = withDir ? text.find(':', b + 1) : text.size();
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return p;
  p.call = text.substr(0, a);
  p.name = text.substr(a + 1, b - a - 1);
  p.nth = std::atoi(text.substr(b + 1, c - b - 1).c_str());
  if (withDir) p.dir = text.substr(c + 1);
  p.set = p.nth > 0;
  return p;
}

PausePoint& Paused() {
  static PausePoint point = ReadPausePoint("GT_SHIM_PAUSE_AT", true);
  return point;
}

PausePoint& Stopped() {
  static PausePoint point = ReadPausePoint("GT_SHIM_STOP_AT", false);
  return point;
}

bool Chosen(PausePoint& p, const char* call, const std::string& path) {
  return p.set && p.call == call && EndsWith(path, p.name) && ++p.seen == p.nth;
}

void PauseIfChosen(const char* call, const std::string& path) {
  const int saved = errno;
  if (PausePoint& p = Paused(); Chosen(p, call, path)) {
    Touch(p.dir + "/held");
    for (int i = 0; i < 30000 && !Exists(p.dir + "/release"); ++i) ::usleep(10 * 1000);
  }
  if (Chosen(Stopped(), call, path)) ::raise(SIGSTOP);
  errno = saved;
}

Injection& Injected() {
  static Injection injection = [] {
    Injection i;
    const char* setting = std::getenv("GT_SHIM_FAIL");
    if (setting == nullptr) return i;
    std::string parts[5];
    int count = 0;
    for (const char* at = setting; count < 5; ++count) {
      const char* colon = std::strchr(at, ':');
      parts[count] = colon ? std::string(at, static_cast<std::size_t>(colon - at)) : at;
      if (!colon) {
        ++count;
        break;
      }
      at = colon + 1;
    }
    if (count < 4) return i;
    i.call = parts[0];
    i.name = parts[1];
    i.err = std::atoi(parts[2].c_str());
    i.nth = std::atoi(parts[3].c_str());
    i.after = count == 5 && parts[4] == "after";
    i.kill = count == 5 && parts[4] == "kill";
    i.set = (i.err != 0 || i.kill) && i.nth > 0;
    return i;
  }();
  return injection;
}

// Whether this call of the kind on the path is the one to fail.
bool FailsNow(const char* call, const std::string& path) {
  Injection& i = Injected();
  if (!i.set || i.done || i.call != call || !EndsWith(path, i.name)) return false;
  if (++i.seen != i.nth) return false;
  i.done = true;
  if (const char* mark = std::getenv("GT_SHIM_FAIL_MARK")) Touch(mark);
  return true;
}

bool Watches(const char* call) {
  const Injection& i = Injected();
  auto waiting = [call](const PausePoint& p) { return p.set && p.seen < p.nth && p.call == call; };
  return (i.set && !i.done && i.call == call) || waiting(Paused()) || waiting(Stopped());
}

// Runs the call, failing it when it is the chosen one.
template <class R, class F>
R Faulted(const char* call, const std::string& path, R failed, F&& next) {
  PauseIfChosen(call, path);
  if (!FailsNow(call, path)) return next();
  const Injection& i = Injected();
  if (i.kill) ::raise(SIGKILL);
  if (i.after) {
    const R result = next();
    if (result == failed) return result;
  }
  errno = i.err;
  return failed;
}

// Whether the path ends in the name of the failure, the pause or the stop
// (a rename is matched by either of its names).
bool NamesAChosenFile(const std::string& path) {
  return EndsWith(path, Injected().name) || EndsWith(path, Paused().name) ||
         EndsWith(path, Stopped().name);
}

std::string PathIfWatched(const char* call, int fd) {
  return Watches(call) ? PathOf(fd) : std::string();
}

// A path as the process named it, made absolute so that a name's end is
// matched the same way as a descriptor's.
std::string PathIfWatched(const char* call, const char* path) {
  return Watches(call) && path != nullptr ? std::string(path) : std::string();
}

bool IsLockCall(int cmd) {
  return cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK || cmd == F_SETLK ||
         cmd == F_SETLKW || cmd == F_GETLK;
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  static const auto next = Next<int (*)(int, int, ...)>("fcntl");
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return CallFcntl(next, fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  static const auto next = Next<int (*)(int, int, ...)>("fcntl64");
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return CallFcntl(next, fd, cmd, arg);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  KillAtWrite(fd);
  return Faulted("write", PathIfWatched("write", fd), ssize_t{-1},
                 [&] { return next(fd, data, size, offset); });
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  KillAtWrite(fd);
  return Faulted("write", PathIfWatched("write", fd), ssize_t{-1},
                 [&] { return next(fd, data, size, offset); });
}

extern "C" int close(int fd) {
  static const auto next = Next<int (*)(int)>("close");
  const char* setting = std::getenv("GT_SHIM_CLOSE_ERRNO");
  if (setting == nullptr || std::strchr(setting, ':') == nullptr) return next(fd);
  const char* colon = std::strrchr(setting, ':');
  const std::string name(setting, static_cast<std::size_t>(colon - setting));
  const bool fails = EndsWith(PathOf(fd), name);
  const int result = next(fd);
  if (!fails || result != 0) return result;
  errno = std::atoi(colon + 1);
  return -1;
}

extern "C" int nanosleep(const struct timespec* pause, struct timespec* left) {
  static const auto next = Next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
  const char* dir = std::getenv("GT_SHIM_MARK_WAIT");
  if (dir != nullptr && !markedWait) {
    markedWait = true;
    Touch(std::string(dir) + "/waiting");
  }
  return next(pause, left);
}

namespace {

int CallFcntl(int (*next)(int, int, ...), int fd, int cmd, void* arg) {
  const int saved = errno;
  PauseBeforeLock(cmd, arg);
  errno = saved;
  if (IsLockCall(cmd))
    return Faulted("lock", PathIfWatched("lock", fd), -1, [&] { return next(fd, cmd, arg); });
  return next(fd, cmd, arg);
}

int OpenMode(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const auto next = Next<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const int mode = OpenMode(flags, args);
  va_end(args);
  return Faulted("open", PathIfWatched("open", path), -1, [&] { return next(path, flags, mode); });
}

extern "C" int open64(const char* path, int flags, ...) {
  static const auto next = Next<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const int mode = OpenMode(flags, args);
  va_end(args);
  return Faulted("open", PathIfWatched("open", path), -1, [&] { return next(path, flags, mode); });
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const int mode = OpenMode(flags, args);
  va_end(args);
  return Faulted("open", PathIfWatched("open", path), -1,
                 [&] { return next(dir, path, flags, mode); });
}

extern "C" int fstat(int fd, struct stat* st) {
  static const auto next = Next<int (*)(int, struct stat*)>("fstat");
  return Faulted("fstat", PathIfWatched("fstat", fd), -1, [&] { return next(fd, st); });
}

extern "C" int fstat64(int fd, struct stat64* st) {
  static const auto next = Next<int (*)(int, struct stat64*)>("fstat64");
  return Faulted("fstat", PathIfWatched("fstat", fd), -1, [&] { return next(fd, st); });
}

extern "C" ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return Faulted("read", PathIfWatched("read", fd), ssize_t{-1},
                 [&] { return next(fd, data, size, offset); });
}

extern "C" ssize_t pread64(int fd, void* data, size_t size, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  return Faulted("read", PathIfWatched("read", fd), ssize_t{-1},
                 [&] { return next(fd, data, size, offset); });
}

extern "C" ssize_t read(int fd, void* data, size_t size) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  return Faulted("read", PathIfWatched("read", fd), ssize_t{-1},
                 [&] { return next(fd, data, size); });
}

extern "C" int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  return Faulted("fsync", PathIfWatched("fsync", fd), -1, [&] { return next(fd); });
}

extern "C" int fdatasync(int fd) {
  static const auto next = Next<int (*)(int)>("fdatasync");
  return Faulted("fsync", PathIfWatched("fsync", fd), -1, [&] { return next(fd); });
}

extern "C" int rename(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  std::string named = PathIfWatched("rename", from);
  if (!named.empty() && !NamesAChosenFile(named)) named = to;
  return Faulted("rename", named, -1, [&] { return next(from, to); });
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  std::string named = PathIfWatched("rename", from);
  if (!named.empty() && !NamesAChosenFile(named)) named = to;
  return Faulted("rename", named, -1, [&] { return next(fromDir, from, toDir, to); });
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
  static const auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  return Faulted("unlink", PathIfWatched("unlink", path), -1,
                 [&] { return next(dir, path, flags); });
}

// A symbolic link read in a directory held open, as the DOS layer reads one.
extern "C" ssize_t readlinkat(int dir, const char* path, char* buffer, size_t size) {
  static const auto next = Next<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat");
  return Faulted("readlink", PathIfWatched("readlink", path), ssize_t{-1},
                 [&] { return next(dir, path, buffer, size); });
}

extern "C" int signalfd(int fd, const sigset_t* mask, int flags) {
  static const auto next = Next<int (*)(int, const sigset_t*, int)>("signalfd");
  return Faulted("signalfd", PathIfWatched("signalfd", "[signalfd]"), -1,
                 [&] { return next(fd, mask, flags); });
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  static const auto next = Next<int (*)(struct pollfd*, nfds_t, int)>("poll");
  return Faulted("poll", PathIfWatched("poll", "[poll]"), -1,
                 [&] { return next(fds, count, timeoutMs); });
}

extern "C" int unlink(const char* path) {
  static const auto next = Next<int (*)(const char*)>("unlink");
  return Faulted("unlink", PathIfWatched("unlink", path), -1, [&] { return next(path); });
}

extern "C" int ftruncate(int fd, off_t length) {
  static const auto next = Next<int (*)(int, off_t)>("ftruncate");
  return Faulted("ftruncate", PathIfWatched("ftruncate", fd), -1, [&] { return next(fd, length); });
}

extern "C" int ftruncate64(int fd, off_t length) {
  static const auto next = Next<int (*)(int, off_t)>("ftruncate64");
  return Faulted("ftruncate", PathIfWatched("ftruncate", fd), -1, [&] { return next(fd, length); });
}

extern "C" int stat(const char* path, struct stat* st) {
  static const auto next = Next<int (*)(const char*, struct stat*)>("stat");
  return Faulted("look", PathIfWatched("look", path), -1, [&] { return next(path, st); });
}

extern "C" int lstat(const char* path, struct stat* st) {
  static const auto next = Next<int (*)(const char*, struct stat*)>("lstat");
  return Faulted("look", PathIfWatched("look", path), -1, [&] { return next(path, st); });
}

extern "C" int stat64(const char* path, struct stat64* st) {
  static const auto next = Next<int (*)(const char*, struct stat64*)>("stat64");
  return Faulted("look", PathIfWatched("look", path), -1, [&] { return next(path, st); });
}

extern "C" int lstat64(const char* path, struct stat64* st) {
  static const auto next = Next<int (*)(const char*, struct stat64*)>("lstat64");
  return Faulted("look", PathIfWatched("look", path), -1, [&] { return next(path, st); });
}

extern "C" ssize_t getdents64(int fd, void* entries, size_t size) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("getdents64");
  return Faulted("getdents", PathIfWatched("getdents", fd), ssize_t{-1},
                 [&] { return next(fd, entries, size); });
}
