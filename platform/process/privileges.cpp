// Giving up root's rights (privileges.h).
#include "platform/process/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <vector>

namespace process {

namespace {

constexpr const char* UserVariable = "GT_USER";
constexpr const char* NobodyName = "nobody";
constexpr uid_t NobodyId = 65534;

// The user that GT_USER names, by name or number, with its primary group.
std::optional<RunAs> NamedUser(const std::string& name, std::string& reason) {
  // The strings of the passwd entry live in this buffer, so entry is usable only while the buffer
  // lives; the result copies just the two ids out.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int err = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // The name is looked up first, so a user whose name is all digits wins over the user with that
  // id. Otherwise the whole text must be a number: "1000" is tried as an id, while "1000x" stops
  // the parse before the end and stays unknown. An id without a passwd entry is refused too, as
  // its primary group comes from there.
  if (found == nullptr) {
    uid_t number = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (ec == std::errc() && end == name.data() + name.size() && !name.empty())
      err = ::getpwuid_r(number, &entry, buffer.data(), buffer.size(), &found);
  }
  if (found == nullptr) {
    reason = std::string(UserVariable) + "=" + name + ": no such user" +
             (err != 0 ? std::string(" (") + std::strerror(err) + ")" : std::string()) + " (set " +
             UserVariable + " to the user that owns the board's files)";
    return std::nullopt;
  }
  // The test is on the id found, so "root", "0" and another name that shares id 0 are all refused.
  if (found->pw_uid == 0) {
    reason = std::string(UserVariable) + "=" + name +
             " names root, and a run never keeps root's rights (set " + UserVariable +
             " to the user that owns the board's files)";
    return std::nullopt;
  }
  return RunAs{found->pw_uid, found->pw_gid};
}

// The user who owns nothing.
RunAs Nobody() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* nobody = nullptr;
  ::getpwnam_r(NobodyName, &entry, buffer.data(), buffer.size(), &nobody);
  // An entry with user id 0 is passed over, so the fallback can't hand root back; the fixed ids
  // serve when the lookup gives nothing usable.
  if (nobody != nullptr && nobody->pw_uid != 0) return RunAs{nobody->pw_uid, nobody->pw_gid};
  return RunAs{NobodyId, NobodyId};
}

}  // namespace

bool StartedAsRoot() {
  return ::geteuid() == 0 || ::getuid() == 0;
}

std::optional<RunAs> ChooseRunAs(const std::string& ownerDirectory, const Environment& env,
                                 RootOwned rootOwned, std::string& reason) {
  const std::optional<std::string> named = env ? env(UserVariable) : std::nullopt;
  // An empty GT_USER counts as unset. A name that can't be used ends the choice here with its
  // reason instead of falling through to the directory's owner.
  if (named && !named->empty()) return NamedUser(*named, reason);
  struct stat st {};
  // stat follows links, so for a linked directory the owner of its target counts.
  const bool found = !ownerDirectory.empty() && ::stat(ownerDirectory.c_str(), &st) == 0;
  if (!found) return Nobody();
  if (st.st_uid == 0 && rootOwned == RootOwned::AsNobody) return Nobody();
  if (st.st_uid == 0) {
    reason = ownerDirectory +
             " belongs to root: started as root, a run gives up root's rights and runs as the "
             "GT directory's owner (chown the GT directory to the user that runs the board, or "
             "set " +
             std::string(UserVariable) + " to that user)";
    return std::nullopt;
  }
  gid_t group = st.st_gid;
  // For a directory of 1000:0, the user stays 1000 and the group becomes that user's primary group
  // from the passwd database.
  if (group == 0) {
    // The directory's group is root's: the owner's own group instead.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* owner = nullptr;
    ::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &owner);
    if (owner == nullptr || owner->pw_gid == 0) {
      reason = ownerDirectory +
               " belongs to the group root, and its owner has no group of its own (chgrp the "
               "GT directory to the board's group)";
      return std::nullopt;
    }
    group = owner->pw_gid;
  }
  return RunAs{st.st_uid, group};
}

std::string BecomeUser(const RunAs& user) {
  auto failed = [](const char* call) {
    // Reads errno, so it must be called directly after the call that failed.
    return std::string("cannot give up root's rights: ") + call + ": " + std::strerror(errno);
  };
  // A change of the ids clears the signal that the parent's end sends (a
  // service that started the program asked for it): it is asked for again.
  int parentEndSignal = 0;
  if (::prctl(PR_GET_PDEATHSIG, &parentEndSignal) != 0) return failed("prctl");
  // Taken before the ids change, so that a different parent id afterwards shows that the parent
  // ended meanwhile.
  const pid_t parent = ::getppid();
  // The groups go before the user: once setresuid has dropped root, the process no longer has the
  // right to clear its supplementary groups or take a foreign group.
  if (::setgroups(0, nullptr) != 0) return failed("setgroups");
  if (::setresgid(user.gid, user.gid, user.gid) != 0) return failed("setresgid");
  if (::setresuid(user.uid, user.uid, user.uid) != 0) return failed("setresuid");
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0)
    return failed("getresuid");
  // With a size of 0, getgroups only counts the supplementary groups, so anything but 0 means that
  // some are left or the call failed.
  if (ruid != user.uid || euid != user.uid || suid != user.uid || rgid != user.gid ||
      egid != user.gid || sgid != user.gid || ::getgroups(0, nullptr) != 0)
    return "cannot give up root's rights: the ids did not change as asked";
  // Both calls are expected to fail here; one that succeeds shows that root is still within reach.
  // For this reason a user with id 0 can't pass.
  if (::setuid(0) == 0 || ::seteuid(0) == 0)
    return "cannot give up root's rights: root's id could be taken back";
  if (parentEndSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, parentEndSignal) != 0) return failed("prctl");
    // The parent ended in between: the signal it would have sent.
    if (::getppid() != parent) ::raise(parentEndSignal);
  }
  return {};
}

Starter StarterOf(const Environment& env) {
  // A real user other than root is the starter even when the effective id is 0. The answer depends
  // on the current real ids, so it has to be asked for before BecomeUser changes them.
  if (::getuid() != 0) {
    const RunAs real{::getuid(), ::getgid()};
    return {real, real};
  }
  auto number = [&](const char* name) -> std::optional<unsigned> {
    const std::optional<std::string> text = env ? env(name) : std::nullopt;
    unsigned value = 0;
    if (!text || text->empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must be an unsigned number: "1000" counts, "1000x" and "-1" count as not set.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
  };
  const std::optional<unsigned> uid = number("SUDO_UID"), gid = number("SUDO_GID");
  // Both ids are needed; a lone SUDO_UID, or one of 0, leaves root as the starter.
  if (uid && gid && *uid != 0) return {RunAs{*uid, *gid}, RunAs{*uid, *gid}};
  return {RunAs{0, 0}, Nobody()};
}

ActingAs::ActingAs(const RunAs& user) : uid_(::geteuid()), gid_(::getegid()) {
  if (uid_ != 0 || user.uid == 0) return;
  // The group changes first, while the effective user is still root and may set it.
  acting_ = ::setegid(user.gid) == 0 && ::seteuid(user.uid) == 0;
}

ActingAs::~ActingAs() {
  if (!acting_) return;
  // The user comes back first, through the saved id that is still root's, so that the group is set
  // with root's rights again.
  [[maybe_unused]] const int user = ::seteuid(uid_);
  [[maybe_unused]] const int group = ::setegid(gid_);
}

std::string GiveUpRoot(const std::string& ownerDirectory, const Environment& env,
                       RootOwned rootOwned) {
  if (!StartedAsRoot()) return {};
  std::string reason;
  const std::optional<RunAs> user = ChooseRunAs(ownerDirectory, env, rootOwned, reason);
  // A refusal returns before any id has changed.
  if (!user) return reason;
  return BecomeUser(*user);
}

}  // namespace process
