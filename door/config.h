// The service's configuration (/etc/gtdoor.conf): one setting a line,
// "#" starts a comment line.
//   spool DIR               the spool directory (required)
//   quorvane PATH           default: quorvane in the directory gtdoor was
//   linedrop PATH           installed into (InstalledProgram)
//   user NAME               the user the service becomes when started as
//                           root (required then: no run is ever root's)
//   nodes N                 the nodes served, 1 to N (default 8, at most 99)
//   poll-ms MS              how often the spool is read without a change
//                           seen by inotify (default 100)
//   watch inotify|poll      poll: the spool is only read every poll-ms (a
//                           file system whose changes inotify cannot see)
//   frame-ms MS             the screen image at most every MS (default 50)
//   env NAME=VALUE          in the environment of every run
//   node N NAME=VALUE       in the environment of node N's runs only
// The environment of a run is exactly what these lines give (nothing of the
// service's own), and the screen image's path for quorvane.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace door {

// The path of a program installed beside gtdoor: /usr/bin/NAME for the
// package, /usr/local/bin/NAME for an install from source.
std::string InstalledProgram(std::string_view name);

struct Config {
  std::string spool;
  std::string quorvane = InstalledProgram("quorvane");
  std::string linedrop = InstalledProgram("linedrop");
  std::string user;
  int nodes = 8;
  int pollMs = 100;
  bool inotify = true;
  int frameMs = 50;
  std::vector<std::pair<std::string, std::string>> env;
  // (node, NAME=VALUE)
  std::vector<std::pair<int, std::pair<std::string, std::string>>> nodeEnv;

  // NAME=VALUE strings for a run of node.
  std::vector<std::string> Environment(int node) const;
};

// The configuration in text; throws std::runtime_error naming the line of a
// setting that cannot be used.
Config ParseConfig(std::string_view text);

}  // namespace door
