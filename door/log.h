// The service's lines on standard error: "gtdoor: " and the line, every byte
// that comes from the spool made printable (process::Printable).
#pragma once

#include <set>
#include <string>

namespace door {

void Log(const std::string& line);

// Lines said once for each key: a bad name in the spool, a file that cannot
// be read, however often the service meets it again.
class LogOnce {
 public:
  // Logs line when key has not been logged before; true when it did.
  bool Log(const std::string& key, const std::string& line);
  void Forget(const std::string& key) { said_.erase(key); }

 private:
  std::set<std::string> said_;
};

}  // namespace door
