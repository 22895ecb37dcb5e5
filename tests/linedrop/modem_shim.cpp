// The modem lines of a serial port for a pseudo-terminal, which has none: a
// library that the tests preload into the real linedrop (LD_PRELOAD). It
// answers TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC on every descriptor that
// the program opened on /dev/pts/, with a modem-line word of its own per
// descriptor, and passes every other call on. Each call it sees is one line of
// the file that LINEDROP_SHIM_LOG names, with the time of CLOCK_MONOTONIC in
// nanoseconds first:
//   <ns> open <path> <fd>                 every open by path (fd -1: it failed)
//   <ns> ioctl <fd> <request> <arg> <word> <waited>
//                                         a modem-line call on a pseudo-terminal:
//                                         the argument and the word after it,
//                                         in hexadecimal (0x0006), and how long
//                                         the calling thread has so far waited
//                                         for a processor while it was ready to
//                                         run, in nanoseconds, as the kernel
//                                         counts it (/proc/thread-self/schedstat;
//                                         -1 when it cannot be read)
//   <ns> tcsetattr <fd>                   on a pseudo-terminal
//   <ns> read <fd> <bytes>                a read that took bytes from one
//   <ns> close <fd>                       of a pseudo-terminal
// A descriptor's word starts as LINEDROP_SHIM_MODEM says (a number, in
// hexadecimal after 0x), else DTR | RTS, as the kernel raises them at the open.
//
// The shim is built without the sanitizers; in a sanitized program it is
// preloaded after the AddressSanitizer runtime, whose interceptors then call
// it as the next definition. It keeps its descriptors in one record for the
// whole process: a preloaded library has nobody to hand its state to.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

struct termios;

namespace {

constexpr int OCreat = 0100;         // O_CREAT
constexpr int OTmpFile = 020200000;  // O_TMPFILE
constexpr int OWriteOnly = 01;
constexpr int OAppend = 02000;
constexpr int OCloexec = 02000000;
constexpr int AtCwd = -100;  // AT_FDCWD
constexpr int MaxFds = 1024;

struct Shim {
  int logFd = -2;  // -2: not opened yet
  bool tracked[MaxFds] = {};
  int word[MaxFds] = {};
};

Shim& State() {
  static Shim shim;
  return shim;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void Log(const char* format, ...) {
  Shim& shim = State();
  const int savedErrno = errno;
  if (shim.logFd == -2) {
    const char* path = std::getenv("LINEDROP_SHIM_LOG");
    shim.logFd = path == nullptr
                     ? -1
                     : static_cast<int>(syscall(SYS_openat, AtCwd, path,
                                                OWriteOnly | OCreat | OAppend | OCloexec, 0644));
  }
  if (shim.logFd >= 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[512];
    int length = std::snprintf(line, sizeof line, "%lld ",
                               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    va_list args;
    va_start(args, format);
    length += std::vsnprintf(line + length, sizeof line - static_cast<std::size_t>(length) - 1,
                             format, args);
    va_end(args);
    if (length > static_cast<int>(sizeof line) - 2) length = static_cast<int>(sizeof line) - 2;
    line[length++] = '\n';
    syscall(SYS_write, shim.logFd, line, static_cast<std::size_t>(length));
  }
  errno = savedErrno;
}

// The calling thread's time on a run queue (ready, but waiting for a
// processor) so far, in nanoseconds: the second number of its schedstat.
long long WaitedForProcessorNs() {
  const int fd = static_cast<int>(
      syscall(SYS_openat, AtCwd, "/proc/thread-self/schedstat", OCloexec /* read only */));
  if (fd < 0) return -1;
  char text[128] = {};
  const long got = syscall(SYS_read, fd, text, sizeof text - 1);
  syscall(SYS_close, fd);
  if (got <= 0) return -1;
  char* end = nullptr;
  std::strtoull(text, &end, 10);  // on a processor
  if (end == text) return -1;
  const char* waited = end;
  const unsigned long long ns = std::strtoull(waited, &end, 10);
  return end == waited ? -1 : static_cast<long long>(ns);
}

bool Tracked(int fd) {
  return fd >= 0 && fd < MaxFds && State().tracked[fd];
}

int Opened(const char* path, int fd) {
  Log("open %s %d", path, fd);
  if (fd >= 0 && fd < MaxFds && std::strncmp(path, "/dev/pts/", 9) == 0) {
    Shim& shim = State();
    shim.tracked[fd] = true;
    const char* initial = std::getenv("LINEDROP_SHIM_MODEM");
    shim.word[fd] = initial != nullptr ? static_cast<int>(std::strtol(initial, nullptr, 0))
                                       : TIOCM_DTR | TIOCM_RTS;
  }
  return fd;
}

int ModeOf(int flags, va_list args) {
  return (flags & OCreat) != 0 || (flags & OTmpFile) == OTmpFile ? va_arg(args, int) : 0;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

// The next definition of `name` (open, open64 relative to the working
// directory; openat, openat64 relative to `dirFd`), with the mode when the
// flags call for one.
int OpenThrough(const char* name, int dirFd, const char* path, int flags, va_list args) {
  const int mode = ModeOf(flags, args);
  const bool at = std::strncmp(name, "openat", 6) == 0;
  const int fd =
      at ? Next<OpenAtFn>(name)(dirFd, path, flags, mode) : Next<OpenFn>(name)(path, flags, mode);
  return Opened(path, fd);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenThrough("open", AtCwd, path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenThrough("open64", AtCwd, path, flags, args);
  va_end(args);
  return fd;
}

int __open_2(const char* path, int flags) {
  return Opened(path, Next<OpenFn>("open")(path, flags, 0));
}

int __open64_2(const char* path, int flags) {
  return Opened(path, Next<OpenFn>("open64")(path, flags, 0));
}

int openat(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenThrough("openat", dirFd, path, flags, args);
  va_end(args);
  return fd;
}

int openat64(int dirFd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenThrough("openat64", dirFd, path, flags, args);
  va_end(args);
  return fd;
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  const bool modemCall =
      request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
  if (!modemCall || !Tracked(fd)) {
    return Next<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, argument);
  }
  int& word = State().word[fd];
  int* bits = static_cast<int*>(argument);
  const char* name = "TIOCMGET";
  if (request == TIOCMGET) {
    *bits = word;
  } else if (request == TIOCMSET) {
    name = "TIOCMSET";
    word = *bits;
  } else if (request == TIOCMBIS) {
    name = "TIOCMBIS";
    word |= *bits;
  } else {
    name = "TIOCMBIC";
    word &= ~*bits;
  }
  Log("ioctl %d %s 0x%04x 0x%04x %lld", fd, name, static_cast<unsigned>(*bits),
      static_cast<unsigned>(word), WaitedForProcessorNs());
  return 0;
}

int tcsetattr(int fd, int when, const termios* settings) noexcept {
  if (Tracked(fd)) Log("tcsetattr %d", fd);
  return Next<int (*)(int, int, const termios*)>("tcsetattr")(fd, when, settings);
}

ssize_t read(int fd, void* buffer, size_t bytes) {
  const ssize_t got = Next<ssize_t (*)(int, void*, size_t)>("read")(fd, buffer, bytes);
  if (got > 0 && Tracked(fd)) Log("read %d %zd", fd, got);
  return got;
}

ssize_t __read_chk(int fd, void* buffer, size_t bytes, size_t bufferBytes) {
  (void)bufferBytes;
  return read(fd, buffer, bytes);
}

int close(int fd) {
  if (Tracked(fd)) {
    Log("close %d", fd);
    State().tracked[fd] = false;
  }
  return Next<int (*)(int)>("close")(fd);
}

}  // extern "C"
