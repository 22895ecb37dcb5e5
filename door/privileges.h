// The service started as root becomes the configured user before it opens
// the spool or reads a byte of it, as a mail delivery agent becomes the
// mailbox's owner: no run is ever root's. It keeps one capability, CAP_LEASE
// (ambient, so the programs it runs have it too): quorvane takes a lease on
// an answer file that the emulator's user owns, to know when a writer of
// this machine opens it (upgrade/archive.h).
#pragma once

#include <string>

namespace door {

// Empty when the service may go on: not root (and, when user is named, that
// user), or root that became user. Otherwise the reason, for standard error.
std::string BecomeServiceUser(const std::string& user);

// Empty when path is a regular file that this process may execute, else why.
std::string ProgramProblem(const std::string& path);

}  // namespace door
