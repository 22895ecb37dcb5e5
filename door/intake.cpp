/*
 * Decides whether a claimed request runs: the first rule that refuses it gives the reason, and one
 * that passes them all is handed back to run.
 */
#include "door/intake.h"

namespace door {

Verdict Intake::Judge(const std::string& bytes, int node, std::int64_t arrivedMs, bool stale,
                      bool busy, bool stopping) {
  Verdict v;
  const Checked checked = CheckRequest(bytes, node, &v.id);
  if (stale || (arrivedMs != 0 && arrivedMs < startMs_ - StaleSlackMs)) {
    v.reason = "stale: written before the service started";
  } else if (!checked.request) {
    v.reason = checked.reason;
  } else if (node < 1 || node > nodes_) {
    v.reason = "node not served (nodes 1 to " + std::to_string(nodes_) + ")";
  } else if (busy) {
    v.reason = "the node already has a run";
  } else if (lastId_.count(node) != 0 && lastId_[node] == checked.request->id) {
    v.reason = "duplicate of the node's last request";
  } else if (stopping) {
    v.reason = "the service is stopping";
  } else {
    // Only an accepted id is remembered, so a request refused as busy can come again with the same
    // id.
    lastId_[node] = checked.request->id;
    v.request = checked.request;
  }
  return v;
}

}  // namespace door
