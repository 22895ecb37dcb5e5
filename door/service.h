// gtdoor serve: watches the spool directory, runs quorvane or linedrop for
// each request that passes the checks (never a shell, never another program),
// and keeps the node's status, screen image and keys moving between the run
// and the DOS side.
#pragma once

#include <string>

#include "door/config.h"

namespace door {

// Serves until SIGTERM, SIGINT or SIGHUP; runs that are under way are asked
// to end (SIGTERM) and waited for, and their DOS sides told that the service
// stopped. Returns the exit status: 0, or 1 when the spool cannot be used.
int Serve(const Config& config);

}  // namespace door
