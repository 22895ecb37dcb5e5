// What the parts of gt-slowfs share (slowfs.cpp: the options, the counts
// and the mount; operations.cpp: every operation passed through): the kinds
// of operation that are counted, the file system's state and the table of
// its operations.
#pragma once

#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace slowfs {

// The kinds of operation that are counted, in the order of the counts file.
enum class Op : std::size_t {
  Lookup,
  Forget,
  Getattr,
  Setattr,
  Readlink,
  Mknod,
  Mkdir,
  Unlink,
  Rmdir,
  Symlink,
  Rename,
  Link,
  Open,
  Read,
  Write,
  Flush,
  Release,
  Fsync,
  Opendir,
  Readdir,
  Releasedir,
  Fsyncdir,
  Statfs,
  Access,
  Create,
  Getlk,
  Setlk,
  Flock,
  Ioctl,
  Fallocate,
  Count,
};
inline constexpr std::array<const char*, static_cast<std::size_t>(Op::Count)> OpNames = {
    "lookup",  "forget",  "getattr", "setattr", "readlink",   "mknod",    "mkdir",  "unlink",
    "rmdir",   "symlink", "rename",  "link",    "open",       "read",     "write",  "flush",
    "release", "fsync",   "opendir", "readdir", "releasedir", "fsyncdir", "statfs", "access",
    "create",  "getlk",   "setlk",   "flock",   "ioctl",      "fallocate"};

// The signal that ends a blocking lock request of a worker thread when the
// program that asked for it is interrupted. Its default action is to be
// ignored.
inline constexpr int InterruptSignal = SIGURG;

struct Inode {
  int fd = -1;  // O_PATH, never following a link
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t lookups = 0;
};

struct Options {
  unsigned delayMs = 1;
  double cacheS = 1.0;
  std::string countsPath;
};

struct SlowFs {
  Options options;
  Inode root;
  std::mutex inodesMutex;
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Inode>> inodes;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Op::Count)> counts{};

  // Writes the counts to options.countsPath (none when it is empty), by a
  // new file renamed over it.
  void WriteCounts() const;
};

// Every operation of the file system, each passed through to the directory.
fuse_lowlevel_ops Operations();

}  // namespace slowfs
