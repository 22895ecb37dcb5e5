/*
 * Sends each line to standard error in one write call, and lets LogOnce hold back keys it has
 * already seen.
 */
#include "door/log.h"

#include <unistd.h>

#include "platform/process/printable.h"

namespace door {

void Log(const std::string& line) {
  const std::string out = "gtdoor: " + process::Printable(line) + "\n";
  (void)!write(STDERR_FILENO, out.data(), out.size());
}

bool LogOnce::Log(const std::string& key, const std::string& line) {
  if (!said_.insert(key).second) return false;
  door::Log(line);
  return true;
}

}  // namespace door
