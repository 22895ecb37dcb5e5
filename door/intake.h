// Checking a request that the service claimed: the bytes by the request's
// own rules (protocol.h: CheckRequest), then what only the service knows: a
// request older than the service, a node it does not serve, a node that has
// a run, a repeat of the node's last request, a service that is stopping.
// Every refusal whose id could be read is answered on the node's status (for
// a node that has a run, for a moment: service.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "door/protocol.h"

namespace door {

// Time stamps of file systems that keep them in coarse steps.
inline constexpr std::int64_t StaleSlackMs = 2000;

struct Verdict {
  std::optional<Request> request;  // to run
  std::string reason;              // why not
  std::optional<std::uint32_t> id;
};

class Intake {
 public:
  Intake(int nodes, std::int64_t startMs) : nodes_(nodes), startMs_(startMs) {}
  // arrivedMs: the request's change time (the rename into the spool, by this
  // machine's clock), 0 when unknown; stale: it lay in the spool at the start.
  Verdict Judge(const std::string& bytes, int node, std::int64_t arrivedMs, bool stale, bool busy,
                bool stopping);

 private:
  int nodes_;
  std::int64_t startMs_;
  std::map<int, std::uint32_t> lastId_;
};

}  // namespace door
