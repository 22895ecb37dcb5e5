/*
 * Swaps in a file's new content by writing a temporary file beside it and renaming that over the
 * target. OpenDirOf splits a path into the directory descriptor and the name that ReplaceFileAt
 * takes. Failures are thrown with the errno of the failing step.
 */
#include "platform/wholefile/replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

#include "platform/process/monotonic.h"

namespace wholefile {

namespace {

std::system_error SystemError(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what);
}

}  // namespace

void ReplaceFileAt(int dirFd, std::string_view nameView, std::string_view bytes) {
  const std::string name(nameView);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // A name of our own, created exclusively: no file or link that someone
    // else put there is used.
    temp = ".gt" + std::to_string(getpid()) + "-" + std::to_string(attempt) + "-" +
           std::to_string(process::MonotonicMs() % 100000) + ".tmp";
    fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a name already taken leads to another try, with the next counter; at attempt 101 that
    // is thrown too.
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw SystemError(errno, "create " + temp);
  }
  auto fail = [&](const std::string& what) {
    // Saved first, since unlinkat may overwrite errno.
    const int error = errno;
    unlinkat(dirFd, temp.c_str(), 0);
    return SystemError(error, what);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so the error gets a code here.
      if (n == 0) errno = EIO;
      const auto error = fail("write " + temp);
      close(fd);
      throw error;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only at close; checked before the rename, it leaves the
  // old file in place.
  if (close(fd) != 0) throw fail("close " + temp);
  // renameat replaces a link at name itself; it never follows it.
  if (renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) throw fail("rename to " + name);
}

DirAndName OpenDirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  DirAndName out;
  // "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  out.name = slash == std::string::npos ? path : path.substr(slash + 1);
  out.dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.dirFd < 0) throw SystemError(errno, "open " + dir);
  return out;
}

}  // namespace wholefile
