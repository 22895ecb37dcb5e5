/*
 * Wraps getenv in a lookup that reads the environment afresh at each call and copies the value
 * out.
 */
#include "platform/process/environment.h"

#include <cstdlib>

namespace process {

Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // Only an unset variable gives nullopt; one set to nothing gives an empty string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace process
