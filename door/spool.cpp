/*
 * Collects request names from inotify events, a per-node stat and, when due, a reading of the
 * whole directory, and merges them in one set so that a name seen twice comes out once. TakeEvents
 * fills reported_ between looks, and Look empties it. A name from Look goes to Claim, and the name
 * Claim returns is the one to hand to ReadSmall and Remove. No other method checks the lock, so
 * calling Lock first is up to the caller.
 */
#include "door/spool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "door/protocol.h"
#include "platform/process/monotonic.h"
#include "platform/wholefile/replace.h"

namespace door {

// The configuration is kept by reference, so it must outlive the Spool.
Spool::Spool(const Config& config) : config_(config) {
  dirFd_ = open(config.spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) throw std::runtime_error("spool " + config.spool + ": " + std::strerror(errno));
  if (config.inotify) {
    // If this fails, watchFd_ stays -1 and the spool is polled. IN_NONBLOCK is what lets
    // TakeEvents read until nothing is left without hanging.
    watchFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is on the directory the descriptor names: /proc/self/fd
    // leads to that inode, not to whatever the path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(dirFd_);
    if (watchFd_ >= 0 &&
        inotify_add_watch(watchFd_, self.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
      Log("spool " + config.spool + ": no inotify watch (" + std::strerror(errno) +
          "): read every poll-ms alone");
      close(watchFd_);
      watchFd_ = -1;
    }
  }
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string hostName;
  // A slash in the host name would turn the claim's name into a path, so it becomes an underscore.
  for (const char* c = host; *c != '\0'; ++c) hostName += *c == '/' ? '_' : *c;
  host_ = hostName;
  hostPrefix_ = ".claim-" + hostName + "-";
  // With host bbs and pid 412, NODE03.REQ is claimed as .claim-bbs-412-NODE03.REQ.
  claimPrefix_ = hostPrefix_ + std::to_string(getpid()) + "-";
}

Spool::~Spool() {
  if (lockFd_ >= 0) close(lockFd_);
  if (watchFd_ >= 0) close(watchFd_);
  if (dirFd_ >= 0) close(dirFd_);
}

bool Spool::Lock(std::string* holder) {
  if (lockFd_ < 0) {
    // The descriptor stays open after a refused lock, so a later call goes straight to the lock
    // attempt.
    lockFd_ = openat(dirFd_, LockName,
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    struct stat st {};
    if (lockFd_ >= 0 && (fstat(lockFd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(lockFd_);
      lockFd_ = -1;
      throw std::runtime_error(std::string("spool lock ") + LockName + ": not a regular file");
    }
    if (lockFd_ < 0)
      throw std::runtime_error(std::string("spool lock ") + LockName + ": " +
                               (errno == ELOOP ? "a link, not a file" : std::strerror(errno)));
  }
  // Start and length of zero cover the whole file, and an OFD lock requires the zero l_pid that
  // the braces give.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(lockFd_, F_OFD_SETLK, &lock) != 0) {
    if (errno != EAGAIN && errno != EACCES)
      throw std::runtime_error(std::string("spool lock ") + LockName + ": " + std::strerror(errno));
    char text[128] = {};
    // The lock is advisory, so the holder's note can be read while it is held. The note may still
    // be empty if the holder has just started.
    const ssize_t n = pread(lockFd_, text, sizeof text - 1, 0);
    std::string who = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
    while (!who.empty() && (who.back() == '\n' || who.back() == '\0')) who.pop_back();
    *holder = who.empty() ? "another gtdoor serve" : who;
    return false;
  }
  // Who serves, for a second service that finds the lock taken.
  const std::string who = "gtdoor serve, pid " + std::to_string(getpid()) + " on " + host_ + "\n";
  // Truncating first keeps the tail of a longer old note from showing. A failure is merely logged,
  // because the lock and not the text keeps a second service out.
  if (ftruncate(lockFd_, 0) != 0 || pwrite(lockFd_, who.data(), who.size(), 0) < 0)
    Log(std::string("spool lock ") + LockName + ": who serves not noted: " + std::strerror(errno));
  return true;
}

void Spool::TakeEvents() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = read(watchFd_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      // This event carries no name, so the lost requests can be found by other means alone: Look
      // turns the flag into a full reading.
      if ((event.mask & IN_Q_OVERFLOW) != 0) overflowed_ = true;
      if (event.len > 0) {
        const std::string name(buffer + at + sizeof event);
        if (const std::optional<int> node = RequestNode(name)) reported_.insert(Found{name, *node});
      }
      // The length includes the padding after the name: NODE03.REQ with its NUL is padded to 16
      // bytes, so the next event starts 32 bytes on.
      at += sizeof event + event.len;
    }
  }
}

void Spool::ReadAll(std::set<Found>* found) {
  // closedir closes the descriptor it was given, so it gets a duplicate and dirFd_ stays open.
  const int fd = dup(dirFd_);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    once_.Log("spool-read", "spool " + config_.spool + " cannot be read: " + std::strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  once_.Forget("spool-read");
  // The duplicate shares its read position with dirFd_, so without this a second reading would
  // start where the last one ended.
  rewinddir(dir);
  std::vector<std::string> leftOver;
  while (dirent* e = readdir(dir)) {
    if (const std::optional<int> node = RequestNode(e->d_name)) {
      found->insert(Found{e->d_name, *node});
    } else if (std::strncmp(e->d_name, hostPrefix_.c_str(), hostPrefix_.size()) == 0) {
      // Removal waits until the directory is closed, so that entries do not vanish while readdir
      // walks them.
      leftOver.emplace_back(e->d_name);
    }
  }
  closedir(dir);
  // A claim of a service of this machine that ended before it was done
  // with it: the request is stale, its file goes.
  for (const std::string& name : leftOver) {
    // strtol stops at the dash after the pid: 412-NODE03.REQ gives 412.
    const long pid = std::strtol(name.c_str() + hostPrefix_.size(), nullptr, 10);
    // Signal 0 sends nothing and just tests for the process. ESRCH alone proves it gone; EPERM
    // means it lives under another user, so its claim stays.
    if (pid <= 0 || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
      continue;
    std::string why;
    if (Remove(name, &why))
      Log(name + ": left by a service that ended (pid " + std::to_string(pid) + "): removed");
    else
      once_.Log("remove " + name,
                name + ": left by a service that ended, cannot be removed: " + why);
  }
  lastFullMs_ = process::MonotonicMs();
}

std::vector<Spool::Found> Spool::Look(bool full) {
  std::set<Found> found;
  found.swap(reported_);
  const std::int64_t now = process::MonotonicMs();
  // After an overflow 10 seconds past the last full reading, the next one waits another 50. Until
  // then the stat below still finds requests with the exact name.
  const bool due = now - lastFullMs_ >= RescanMs && (overflowed_ || !watching());
  if (full || due) {
    overflowed_ = false;
    ReadAll(&found);
  }
  for (int node = 1; node <= config_.nodes; ++node) {
    const std::string name = NodeFileName(node, "REQ");
    struct stat st {};
    // A link counts as found here, and ReadSmall later reports it as Read::Link. A request left
    // unclaimed turns up again at the next look.
    if (fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      found.insert(Found{name, node});
    } else if (errno != ENOENT) {
      once_.Log("look " + name, name + ": cannot be looked at: " + std::strerror(errno));
    }
  }
  return {found.begin(), found.end()};
}

std::optional<std::string> Spool::Claim(const std::string& name, std::string* why) {
  why->clear();
  const std::string claimed = claimPrefix_ + name;
  // The rename is atomic: of two claimants one succeeds and the other gets ENOENT, which leaves
  // why empty.
  if (renameat(dirFd_, name.c_str(), dirFd_, claimed.c_str()) == 0) return claimed;
  if (errno == ENOENT) return std::nullopt;
  *why = std::strerror(errno);
  return std::nullopt;
}

// Type and content come from one open descriptor, so a file swapped in under the name cannot pass
// the check for another. The contents of bytes count only when the result is Read::Bytes.
Spool::Read Spool::ReadSmall(const std::string& name, std::size_t limit, std::string* bytes,
                             std::string* why, struct stat* stOut) {
  const int fd =
      openat(dirFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return Read::Missing;
    if (errno == ELOOP) return Read::Link;
    *why = std::strerror(errno);
    return Read::Failed;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    close(fd);
    return Read::Failed;
  }
  if (stOut != nullptr) *stOut = st;
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Read::NotAFile;
  }
  // The extra byte lets the caller tell a file that is too long from one of exactly limit bytes.
  bytes->assign(limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes->size()) {
    const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      close(fd);
      return Read::Failed;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  bytes->resize(got);
  return Read::Bytes;
}

bool Spool::Replace(const std::string& name, const std::string& bytes, std::string* why) {
  try {
    wholefile::ReplaceFileAt(dirFd_, name, bytes);
    return true;
  } catch (const std::system_error& e) {
    *why = e.what();
    return false;
  }
}

bool Spool::Remove(const std::string& name, std::string* why) {
  if (unlinkat(dirFd_, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  // Systems differ in the error for unlinking a directory, so both lead to a second try as a
  // directory, which fails if it is not empty.
  if ((errno == EISDIR || errno == EPERM) && unlinkat(dirFd_, name.c_str(), AT_REMOVEDIR) == 0)
    return true;
  *why = std::strerror(errno);
  return false;
}

}  // namespace door
