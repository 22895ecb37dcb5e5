// Giving up root's rights. A program started as root runs, for everything
// that it reads or writes, as an ordinary user, as a mail delivery agent
// becomes the owner of the mailbox it delivers to:
//
//   started as root (real or effective user 0)
//     GT_USER set      -> that user and its primary group (a name or a
//                         number; root itself is refused)
//     else             -> the user and group that own the directory given
//                         (quorvane and gtview: the GT directory); owned by
//                         root -> refused, with the fix (quorvane), or
//                         nobody (gtview, which only reads); not there, none
//                         given or the look failed -> nobody, who owns
//                         nothing, so the run meets what is missing or
//                         failing as any run does
//   then               supplementary groups cleared, the group set (real,
//                      effective, saved), then the user; verified: every id
//                      is the new one, no supplementary group is left, and
//                      root's id can no longer be taken back; the signal
//                      that the parent's end sends (PR_SET_PDEATHSIG),
//                      which the change clears, is asked for again
//
// A program that was not started as root is left as it is.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/process/environment.h"

namespace process {

// The user and group a program runs as.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

// True when the process has root's rights (its real or effective user is 0).
bool StartedAsRoot();

// What a directory that root owns means: no user to run as (quorvane, which
// writes the board's files, refuses to run), or nobody (gtview, which only
// reads them).
enum class RootOwned { Refused, AsNobody };

// Whom a program started as root runs as (see above): GT_USER when it is
// set, else the owner of ownerDirectory (a host path; empty when the program
// knows none). Answers the user, or in reason one line that names why
// there is none and the fix.
std::optional<RunAs> ChooseRunAs(const std::string& ownerDirectory, const Environment& env,
                                 RootOwned rootOwned, std::string& reason);

// Becomes the user: supplementary groups cleared, then the group, then the
// user (real, effective and saved ids), and verified. Answers an empty text,
// or the reason it could not (the process is then not to go on).
std::string BecomeUser(const RunAs& user);

// For a program that must not keep root's rights: when started as root,
// chooses whom to run as and becomes that user. Answers an empty text when
// the program may go on, else one line that names the reason and the fix.
std::string GiveUpRoot(const std::string& ownerDirectory, const Environment& env,
                       RootOwned rootOwned);

// For a program that needs root only for a device (linedrop: its serial
// line): the user who started it, whose rights its own files (diagnostic
// files) are opened with: the real user (a program installed set-user-ID),
// else the user that sudo names (SUDO_UID, SUDO_GID), else root itself, who
// started it. What it runs as once the device is open: that user, nobody in
// place of root.
struct Starter {
  RunAs files;
  RunAs afterDevice;
};
Starter StarterOf(const Environment& env);

// While it lives, the process acts as user for the files it creates and
// opens (its effective ids), keeping root's saved id to take root back at
// the end; nothing when the process has no root's rights or user is root.
class ActingAs {
 public:
  explicit ActingAs(const RunAs& user);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  bool acting_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace process
