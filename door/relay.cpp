/*
 * Writes node statuses and feeds key presses to a run's pipe. A status that fails to write waits
 * in a map by node, so just the newest is tried again. Keys go by difference: the count last seen
 * is kept, and what was added since is sent.
 */
#include "door/relay.h"

#include <unistd.h>

#include "door/log.h"

namespace door {

bool StatusBoard::Write(int node, const Status& status) {
  std::string why;
  const std::string name = NodeFileName(node, "STA");
  if (spool_.Replace(name, StatusRecord(status), &why)) {
    spool_.once().Forget("status " + name);
    return true;
  }
  spool_.once().Log("status " + name, "node " + std::to_string(node) + ": status not written: " +
                                          why + " (tried again until it is)");
  return false;
}

void StatusBoard::Set(int node, const Status& status) {
  // Erased first, or Retry could later put an old running status over an ended one already
  // written.
  pending_.erase(node);
  if (!Write(node, status)) pending_[node] = status;
}

void StatusBoard::Retry() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (Write(it->first, it->second)) {
      Log("node " + std::to_string(it->first) + ": status written");
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void KeyRelay::ClearNode(Spool& spool, int node) {
  for (const char* ext : {"SCR", "GEN", "KEY"}) {
    const std::string name = NodeFileName(node, ext);
    std::string why;
    if (!spool.Remove(name, &why))
      Log("node " + std::to_string(node) + ": " + name + " cannot be removed: " + why);
  }
}

void KeyRelay::Pass(Spool& spool, int node, int keysFd) {
  std::string bytes, why;
  const std::string name = NodeFileName(node, "KEY");
  const Spool::Read read = spool.ReadSmall(name, KeyBytes, &bytes, &why);
  if (read != Spool::Read::Bytes) {
    // No key pressed yet is the rule; anything else is worth a line, once.
    if (read != Spool::Read::Missing && !failed_) {
      failed_ = true;
      Log("node " + std::to_string(node) + ": " + name + ": " +
          (read == Spool::Read::Link       ? "a link, not a file"
           : read == Spool::Read::NotAFile ? "not a regular file"
                                           : why));
    }
    return;
  }
  const std::optional<Keys> keys = ParseKeys(bytes);
  if (!keys) return;  // not whole yet: read again at the next change
  // The cast to 16 bits keeps the difference right when the count wraps: from 65534 to 1 it gives
  // 3.
  int fresh = static_cast<std::uint16_t>(keys->count - count_);
  // Moved on before the cap, so presses beyond it are dropped, not sent later: of 20 new ones 16
  // go.
  count_ = keys->count;
  if (fresh > MaxKeysAtOnce) fresh = MaxKeysAtOnce;
  // The record holds just the last key, so each fresh press is sent as that one; an ASCII code of
  // 0 goes as CR.
  const char key = keys->ascii != 0 ? static_cast<char>(keys->ascii) : '\r';
  for (int i = 0; i < fresh; ++i)
    if (write(keysFd, &key, 1) != 1) break;  // a full pipe: the run has keys enough
}

}  // namespace door
