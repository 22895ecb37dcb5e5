// Preloaded into quorvane by the Samba tests, so that a test can look at the
// moment when quorvane owns a record lock. GT_PAUSE_AT_LOCK is
// "<offset>:<length>:<dir>": the first write lock taken on exactly that range
// creates <dir>/held and then returns only once <dir>/release exists (or after
// five minutes, so that a forgotten run still ends). Every other call of
// fcntl passes straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using FcntlFunction = int (*)(int, int, ...);

FcntlFunction Next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  FcntlFunction f = nullptr;
  static_assert(sizeof f == sizeof symbol);
  std::memcpy(&f, &symbol, sizeof f);
  return f;
}

bool paused = false;

bool IsTheLock(int cmd, const void* arg) {
  if (cmd != F_OFD_SETLK && cmd != F_OFD_SETLKW && cmd != F_SETLK && cmd != F_SETLKW) return false;
  const char* setting = std::getenv("GT_PAUSE_AT_LOCK");
  if (paused || setting == nullptr || arg == nullptr) return false;
  char* end = nullptr;
  const unsigned long long offset = std::strtoull(setting, &end, 10);
  if (*end != ':') return false;
  const unsigned long long length = std::strtoull(end + 1, &end, 10);
  if (*end != ':') return false;
  const auto* fl = static_cast<const struct flock*>(arg);
  return fl->l_type == F_WRLCK && fl->l_whence == SEEK_SET &&
         static_cast<unsigned long long>(fl->l_start) == offset &&
         static_cast<unsigned long long>(fl->l_len) == length;
}

void Pause() {
  paused = true;
  const char* setting = std::getenv("GT_PAUSE_AT_LOCK");
  const std::string dir = std::strchr(std::strchr(setting, ':') + 1, ':') + 1;
  const int held = ::open((dir + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (held >= 0) ::close(held);
  const std::string release = dir + "/release";
  struct stat st;
  for (int i = 0; i < 30000 && ::stat(release.c_str(), &st) != 0; ++i) ::usleep(10 * 1000);
}

int Call(FcntlFunction next, int fd, int cmd, void* arg) {
  const int result = next(fd, cmd, arg);
  if (result == 0 && IsTheLock(cmd, arg)) {
    const int saved = errno;
    Pause();
    errno = saved;
  }
  return result;
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  static const FcntlFunction next = Next("fcntl");
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return Call(next, fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  static const FcntlFunction next = Next("fcntl64");
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return Call(next, fd, cmd, arg);
}
