// The sysop's view of the door: the nodes it serves (gtdoor nodes) and a
// node's live screen in the sysop's terminal (gtdoor watch). Both only read
// the spool (the status, the screen image and its change file) and the
// nodes' drop files; neither writes a byte or takes a lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "door/config.h"

namespace door {

// A status that says running but has not been renewed for this long belongs
// to a service that went away (the heartbeat comes every second; the DOS
// side gives up after about five).
inline constexpr int HeartbeatGoneSeconds = 5;

// One node as the spool tells it.
struct NodeView {
  enum class State { Idle, Running, Gone, Unreadable };
  int node = 0;
  State state = State::Idle;
  std::int64_t sinceTime = 0;     // Unix seconds: the run's start, or the last
                                  // run's end for an idle node; 0 when none
  std::int64_t quietSeconds = 0;  // Gone: since the status was last renewed
  std::string what;               // the program and its words
  std::string caller;             // the caller on the node (its drop file)
  std::string problem;            // why the status or drop file could not be read
};

// Nodes 1 to config.nodes; nowTime is the time of the look (Unix seconds).
std::vector<NodeView> LookAtNodes(const Config& config, std::int64_t nowTime);
// The table that gtdoor nodes prints: a heading, then one line a node.
std::string NodesTable(const std::vector<NodeView>& nodes);

// gtdoor nodes: the table on standard output; 0, or 1 when a status or the
// spool could not be read (the table says why).
int ListNodes(const Config& config);
// gtdoor watch: node's screen, live and read-only, on the terminal, until a
// key is pressed (or the end of standard input when it is no terminal);
// 0, 1 when the spool cannot be read, 2 for a node that is not served.
int WatchNode(const Config& config, int node);

}  // namespace door
