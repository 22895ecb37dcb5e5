// gtdoor serve: the service's loop, which wires its roles together: the
// spool watched and its requests claimed (spool.h), each checked (intake.h),
// the program run (run.h), the status, screen and keys relayed to the DOS
// side (relay.h), root's rights given up first (privileges.h).
#pragma once

#include <string>

#include "door/config.h"

namespace door {

// Serves until SIGTERM, SIGINT or SIGHUP; runs that are under way are asked
// to end (SIGTERM) and waited for, and their DOS sides told that the service
// stopped. Returns the exit status: 0; 1 when the spool or the signals
// cannot be used; 2 when the configuration cannot be (the user, a program).
int Serve(const Config& config);

}  // namespace door
