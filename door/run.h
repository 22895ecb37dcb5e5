// Running a program for a request: quorvane or linedrop of the configuration,
// by fork and execve (never a shell), with exactly the configuration's
// environment, the request's command tail as its one word, standard input a
// pipe for the keys (quorvane) or /dev/null, standard output /dev/null and
// the service's standard error. quorvane gets the spool as descriptor
// SpoolFdOfRun and writes its screen image relative to it
// (GT_SCREEN_IMAGE_DIRFD), so the image lands in the directory the service
// opened, whatever the path names by then. An execve that fails comes back
// to the service through a pipe, as the reason the run cannot start.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "door/config.h"
#include "door/protocol.h"

namespace door {

inline constexpr int SpoolFdOfRun = 3;

struct Started {
  pid_t pid = -1;
  int keysFd = -1;      // the write end of quorvane's standard input, -1 otherwise
  std::string failure;  // when pid is -1: why it did not start
};

// The program's argument words for a tail: its name, then the tail as one
// word when it is not empty.
std::vector<std::string> RunWords(const Request& request);

Started StartProgram(const Config& config, const Request& request, int spoolFd);

}  // namespace door
