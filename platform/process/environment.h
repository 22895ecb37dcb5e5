// The environment of the process: the variables that the host's start-up
// script sets (GTPATH, DOS_DRIVE_X, LINEDROP_COM<n>, ...).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace process {

// Looks up environment variables; tests pass their own.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The lookup in this process's own environment.
Environment ProcessEnvironment();

}  // namespace process
