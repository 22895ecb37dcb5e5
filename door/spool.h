// Watching the spool: the directory opened once when the service starts, and
// every file of it made, read, renamed and removed relative to that
// descriptor, so a spool swapped for a link later is never followed. The
// requests are found from the names inotify reports, a look at each served
// node's own NODEnn.REQ every poll-ms (a few fstatat calls, whatever else the
// directory holds), and a full reading of the directory only at the start,
// after inotify lost events (at most every RescanMs) and every RescanMs when
// polling alone (for another letter case). A request is claimed by renaming
// it to a name of this service before a byte of it is read, so that it runs
// at most once whatever else reads the spool; the spool's lock (GTDOOR.LCK,
// an exclusive OFD lock) lets one service at a time serve it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "door/config.h"
#include "door/log.h"

namespace door {

inline constexpr int RescanMs = 60000;
inline constexpr const char* LockName = "GTDOOR.LCK";

class Spool {
 public:
  // Throws std::runtime_error with the reason when the directory cannot be
  // opened or watched.
  explicit Spool(const Config& config);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  int fd() const { return dirFd_; }
  // The inotify descriptor to wait on, -1 when polling alone.
  int watchFd() const { return watchFd_; }
  bool watching() const { return watchFd_ >= 0; }

  // Takes the spool's lock without waiting: true when this service now
  // serves the spool; holder says who does otherwise. Throws
  // std::runtime_error when the lock file cannot be used.
  bool Lock(std::string* holder);

  // Reads what inotify has to say (call when watchFd() is readable).
  void TakeEvents();
  struct Found {
    std::string name;
    int node = 0;
    bool operator<(const Found& o) const { return name < o.name; }
  };
  // The request names seen since the last call; full reads the whole
  // directory (also done when due).
  std::vector<Found> Look(bool full);

  // Renames the request name to this service's own name for it (returned).
  // Nothing when it is gone (another service or the DOS side took it, or it
  // never was); why says what else kept it (logged once for each entry).
  std::optional<std::string> Claim(const std::string& name, std::string* why);

  enum class Read { Bytes, Missing, Link, NotAFile, Failed };
  // At most limit + 1 bytes of the regular file name, never through a link;
  // why gets the errno's text when it is Failed.
  Read ReadSmall(const std::string& name, std::size_t limit, std::string* bytes, std::string* why,
                 struct stat* st = nullptr);
  // wholefile::ReplaceFileAt in the spool; false with why when a step failed.
  bool Replace(const std::string& name, const std::string& bytes, std::string* why);
  // Removes name (a directory too, when empty); true when it is gone.
  bool Remove(const std::string& name, std::string* why);

  LogOnce& once() { return once_; }

 private:
  void ReadAll(std::set<Found>* found);
  const Config& config_;
  int dirFd_ = -1;
  int watchFd_ = -1;
  int lockFd_ = -1;
  std::string host_;
  std::string hostPrefix_;    // .claim-<host>-
  std::string claimPrefix_;   // .claim-<host>-<pid>-
  std::set<Found> reported_;  // by inotify since the last look
  bool overflowed_ = false;
  std::int64_t lastFullMs_ = 0;
  LogOnce once_;
};

}  // namespace door
