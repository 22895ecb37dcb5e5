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
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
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

int CallFcntl(int (*next)(int, int, ...), int fd, int cmd, void* arg) {
  const int saved = errno;
  PauseBeforeLock(cmd, arg);
  errno = saved;
  return next(fd, cmd, arg);
}

bool markedWait = false;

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
  return next(fd, data, size, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  KillAtWrite(fd);
  return next(fd, data, size, offset);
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
