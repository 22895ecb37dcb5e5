/*
 * Turns the configuration text into a Config and, from that, the environment of a run. ParseConfig
 * takes the text line by line, cuts each into a key and a trimmed value, and throws at the first
 * line it cannot use, so a caller gets a whole Config or none. Config::Environment then lays a
 * node's own settings over the general ones each time it is asked.
 */
#include "door/config.h"

#include <stdexcept>

namespace door {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A CR goes from the end only, so that a file with CR LF line ends reads the same as one with
  // LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A whole decimal number from low to high, or -1.
int Number(std::string_view s, int low, int high) {
  // Six digits at most keep v within 999999, so it cannot overflow. The callers' low is never
  // below 0, which leaves -1 free to mean a refusal.
  if (s.empty() || s.size() > 6) return -1;
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v >= low && v <= high ? v : -1;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return !(name[0] >= '0' && name[0] <= '9');
}

}  // namespace

std::string InstalledProgram(std::string_view name) {
  return std::string(GT_INSTALL_BINDIR) + "/" + std::string(name);
}

std::vector<std::string> Config::Environment(int node) const {
  std::vector<std::pair<std::string, std::string>> all = env;
  for (const auto& [n, setting] : nodeEnv) {
    if (n != node) continue;
    bool replaced = false;
    // An env name given twice stands in the list twice, so the search goes on after a match and
    // both entries take the node's value. With env A=1 and node 2 A=5, node 2 gets A=5 and node 1
    // keeps A=1.
    for (auto& s : all)
      if (s.first == setting.first) {
        s.second = setting.second;
        replaced = true;
      }
    if (!replaced) all.push_back(setting);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

Config ParseConfig(std::string_view text) {
  Config config;
  int lineNumber = 0;
  while (!text.empty()) {
    // find gives npos when the last line has no LF; the minimum makes that the end of the text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = std::min(line.find_first_of(" \t"), line.size());
    const std::string key(line.substr(0, space));
    std::string_view value = Trim(line.substr(space));
    auto bad = [&](const std::string& why) {
      return std::runtime_error("line " + std::to_string(lineNumber) + ": " + why);
    };
    auto setting = [&](std::string_view s) {
      // Only the first = divides, so A=b=c sets A to b=c; an empty value is allowed.
      const std::size_t eq = s.find('=');
      if (eq == std::string_view::npos || !ValidName(s.substr(0, eq)))
        throw bad("NAME=VALUE expected after " + key);
      return std::pair<std::string, std::string>(std::string(s.substr(0, eq)),
                                                 std::string(s.substr(eq + 1)));
    };
    if (key == "spool" || key == "quorvane" || key == "linedrop") {
      if (value.empty() || value.front() != '/') throw bad(key + " needs an absolute path");
      (key == "spool"      ? config.spool
       : key == "quorvane" ? config.quorvane
                           : config.linedrop) = std::string(value);
    } else if (key == "user") {
      if (value.empty() || value.find_first_of(" \t") != std::string_view::npos)
        throw bad("user needs a user name");
      config.user = std::string(value);
    } else if (key == "nodes") {
      config.nodes = Number(value, 1, 99);
      if (config.nodes < 0) throw bad("nodes is a number from 1 to 99");
    } else if (key == "poll-ms") {
      config.pollMs = Number(value, 10, 10000);
      if (config.pollMs < 0) throw bad("poll-ms is a number from 10 to 10000");
    } else if (key == "frame-ms") {
      config.frameMs = Number(value, 0, 10000);
      if (config.frameMs < 0) throw bad("frame-ms is a number from 0 to 10000");
    } else if (key == "watch") {
      if (value != "inotify" && value != "poll") throw bad("watch is inotify or poll");
      config.inotify = value == "inotify";
    } else if (key == "env") {
      config.env.push_back(setting(value));
    } else if (key == "node") {
      const std::size_t gap = std::min(value.find_first_of(" \t"), value.size());
      // Not held against config.nodes, since a nodes line may still follow further down.
      const int node = Number(value.substr(0, gap), 1, 99);
      if (node < 0) throw bad("node needs a node number from 1 to 99");
      config.nodeEnv.emplace_back(node, setting(Trim(value.substr(gap))));
    } else {
      throw bad("unknown setting " + key);
    }
  }
  if (config.spool.empty()) throw std::runtime_error("no spool directory (spool DIR)");
  return config;
}

}  // namespace door
