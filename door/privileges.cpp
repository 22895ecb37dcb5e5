/*
 * Moves a process started as root to the configured user and checks that a program can be run.
 * BecomeServiceUser looks the user up, refuses to go on as root, changes groups and user, then
 * cuts the capabilities down to CAP_LEASE or, failing that, to none. Both functions answer with an
 * empty string for success, else the reason.
 */
#include "door/privileges.h"

#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "door/log.h"

namespace door {

namespace {

// CAP_LEASE in the permitted, effective and inheritable sets and raised
// into the ambient set, so that it passes execve to the programs; false when
// the kernel refuses (the runs then fall back to their quiet period).
bool SetCapabilities(std::uint32_t set) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[2]{};
  // Capability sets of version 3 span two 32-bit words; the second stays zero, which drops the
  // capabilities numbered 32 and up.
  data[0].permitted = data[0].effective = data[0].inheritable = set;
  return syscall(SYS_capset, &header, data) == 0;
}

bool KeepLease() {
  // The kernel raises into the ambient set only what is already permitted and inheritable, so
  // capset comes first.
  return SetCapabilities(1u << CAP_LEASE) &&
         prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_LEASE, 0, 0) == 0;
}

}  // namespace

std::string BecomeServiceUser(const std::string& user) {
  const passwd* pw = user.empty() ? nullptr : getpwnam(user.c_str());
  if (!user.empty() && pw == nullptr) return "user " + user + ": no such user";
  if (geteuid() != 0) {
    if (pw != nullptr && pw->pw_uid != geteuid())
      return "started as uid " + std::to_string(geteuid()) + ", not as user " + user +
             " (only root becomes another user)";
    return "";
  }
  if (pw == nullptr)
    return "started as root without a 'user' line: the door never runs quorvane or linedrop "
           "as root (name the board's user with 'user NAME', or start it as that user)";
  if (pw->pw_uid == 0) return "user " + user + " is root: the door never runs the programs as root";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string name = pw->pw_name;
  // KEEPCAPS must be set before the user changes, or the permitted set would be emptied and
  // CAP_LEASE lost. The groups go before the user, as an ordinary user may not change them.
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || initgroups(name.c_str(), gid) != 0 ||
      setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
    return "cannot become user " + user + ": " + std::strerror(errno);
  prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
  // Every other capability that the change of user kept goes.
  if (!KeepLease()) {
    const int error = errno;
    if (!SetCapabilities(0))
      return "cannot give up root's capabilities: " + std::string(std::strerror(errno));
    Log("CAP_LEASE not kept as user " + user + ": " + std::strerror(error) +
        " (quorvane cannot lease an answer file that another user owns)");
  }
  // The proof that the change holds: with no root id left in the process, setuid(0) has to fail.
  if (setuid(0) == 0 || geteuid() != uid) return "cannot become user " + user + ": root kept";
  return "";
}

std::string ProgramProblem(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // access judges by the real user, so the answer fits the runs only after BecomeServiceUser.
  if (access(path.c_str(), X_OK) != 0) return std::strerror(errno);
  return "";
}

}  // namespace door
