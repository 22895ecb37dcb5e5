// Relaying between a run and its DOS side: the node's status (running with
// a heartbeat, ended, refused, stopped), which is written until it is
// written, and the key presses of NODEnn.KEY into quorvane's standard input.
// The screen image is quorvane's own (GT_SCREEN_IMAGE); the last run's
// image and keys go before a run starts, so the DOS side never shows them
// for the new one.
#pragma once

#include <cstdint>
#include <map>

#include "door/protocol.h"
#include "door/spool.h"

namespace door {

inline constexpr int MaxKeysAtOnce = 16;

class StatusBoard {
 public:
  explicit StatusBoard(Spool& spool) : spool_(spool) {}
  // Writes the node's status; one that cannot be written now is kept and
  // written by Retry (a later Set for the node replaces it).
  void Set(int node, const Status& status);
  void Retry();
  bool pending() const { return !pending_.empty(); }

 private:
  bool Write(int node, const Status& status);
  Spool& spool_;
  std::map<int, Status> pending_;
};

// The key presses of one run.
class KeyRelay {
 public:
  // Removes the last run's NODEnn.SCR, its change file NODEnn.GEN and
  // NODEnn.KEY.
  static void ClearNode(Spool& spool, int node);
  // New presses in NODEnn.KEY since the last call into keysFd, at most
  // MaxKeysAtOnce a call.
  void Pass(Spool& spool, int node, int keysFd);

 private:
  std::uint16_t count_ = 0;
  bool failed_ = false;  // logged once
};

}  // namespace door
