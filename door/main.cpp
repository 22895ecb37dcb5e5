// gtdoor: the Linux side of the door that lets a GT host in DOSBox, a PC
// emulator or on a DOS PC with a network drive run quorvane and linedrop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "door/config.h"
#include "door/service.h"
#include "door/sysop.h"
#include "platform/process/about.h"
#include "platform/process/printable.h"

namespace {

constexpr const char* HelpText =
    "Usage: gtdoor serve [CONFIG]\n"
    "  or:  gtdoor nodes [CONFIG]\n"
    "  or:  gtdoor watch NODE [CONFIG]\n"
    "serve: run quorvane and linedrop for the GT hosts that ask for them\n"
    "through GTDOOR.COM, in the foreground, until stopped (SIGTERM or SIGINT).\n"
    "nodes: list the served nodes: idle, or running what, for whom, since when.\n"
    "watch: show NODE's screen live in this terminal, read-only, until a key.\n"
    "\n"
    "  CONFIG     the configuration, /etc/gtdoor.conf when not given\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Full documentation: gtdoor(1) and /usr/share/doc/gt-quorvane/README.md\n";

// Bounds what LoadConfig takes into memory when the path names something endless, such as a
// device.
constexpr std::size_t MaxConfigBytes = 1 << 20;

int Usage() {
  std::fputs(
      "Usage: gtdoor serve [CONFIG] | nodes [CONFIG] | watch NODE [CONFIG]\n"
      "Try 'gtdoor --help' for more information.\n",
      stderr);
  return 2;
}

// The configuration at path into config; 0, or 2 with the reason on stderr.
int LoadConfig(const std::string& path, door::Config& config) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "gtdoor: %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  std::string text;
  char buffer[65536];
  // The size is tested after each block is added, so at most one buffer, 64 KiB, is held beyond
  // the limit before the file is refused.
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure of the file, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message comes before close, which may change errno.
      std::fprintf(stderr, "gtdoor: %s: %s\n", path.c_str(), std::strerror(errno));
      close(fd);
      return 2;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > MaxConfigBytes) {
      std::fprintf(stderr, "gtdoor: %s: too large for a configuration\n", path.c_str());
      close(fd);
      return 2;
    }
  }
  close(fd);
  try {
    config = door::ParseConfig(text);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "gtdoor: %s: %s\n", path.c_str(), e.what());
    return 2;
  }
  return 0;
}

// A node number as typed: 1 to 99, digits only.
int NodeNumber(const char* text) {
  int node = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // The size test at each digit ends a long number before the int can overflow.
    if (*c < '0' || *c > '9' || node > 99) return -1;
    node = node * 10 + (*c - '0');
  }
  return *text == '\0' ? -1 : node;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the command is looked at, because --help is not one of the commands below and would end
  // in Usage.
  if (process::PrintedAbout(argc, argv, "gtdoor", HelpText)) return 0;
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  const bool watch = command == "watch";
  // argc counts the program's name too, so the optional CONFIG is argv[words]: for "gtdoor watch 3
  // my.conf" argc is 4, words is 3 and argv[3] is my.conf. Fewer than words means that NODE is
  // missing, more than words + 1 that something is left over.
  const int words = watch ? 3 : 2;  // the command and its own words
  if ((command != "serve" && command != "nodes" && !watch) || argc < words || argc > words + 1)
    return Usage();
  const int node = watch ? NodeNumber(argv[2]) : 0;
  if (watch && node < 0) {
    std::fprintf(stderr, "gtdoor: watch: not a node number: %s\n",
                 process::Printable(argv[2]).c_str());
    return 2;
  }
  door::Config config;
  if (const int status = LoadConfig(argc > words ? argv[words] : "/etc/gtdoor.conf", config);
      status != 0)
    return status;
  if (command == "nodes") return door::ListNodes(config);
  if (watch) return door::WatchNode(config, node);
  return door::Serve(config);
}
