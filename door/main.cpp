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
#include "platform/process/about.h"

namespace {

constexpr const char* HelpText =
    "Usage: gtdoor serve [CONFIG]\n"
    "Run quorvane and linedrop for the GT hosts that ask for them through\n"
    "GTDOOR.COM, in the foreground, until stopped (SIGTERM or SIGINT).\n"
    "\n"
    "  CONFIG     the configuration, /etc/gtdoor.conf when not given\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Full documentation: gtdoor(1) and /usr/share/doc/gt-quorvane/README.md\n";

constexpr std::size_t MaxConfigBytes = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  // Comes before the argument check, which would take --help for a wrong command.
  if (process::PrintedAbout(argc, argv, "gtdoor", HelpText)) return 0;
  // argc is tested first, so argv[1] exists when it is compared.
  if (argc < 2 || argc > 3 || std::strcmp(argv[1], "serve") != 0) {
    std::fputs("Usage: gtdoor serve [CONFIG]\nTry 'gtdoor --help' for more information.\n", stderr);
    return 2;
  }
  const std::string path = argc == 3 ? argv[2] : "/etc/gtdoor.conf";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "gtdoor: %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  std::string text;
  char buffer[65536];
  // Reads up to the end of the file in pieces; a read broken off by a signal is tried again.
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "gtdoor: %s: %s\n", path.c_str(), std::strerror(errno));
      close(fd);
      return 2;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each piece, so a path that never ends, such as /dev/zero, is given up at most
    // one buffer beyond the limit.
    if (text.size() > MaxConfigBytes) {
      std::fprintf(stderr, "gtdoor: %s: too large for a configuration\n", path.c_str());
      close(fd);
      return 2;
    }
  }
  close(fd);
  door::Config config;
  try {
    config = door::ParseConfig(text);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "gtdoor: %s: %s\n", path.c_str(), e.what());
    return 2;
  }
  // The service keeps a reference to config, which therefore has to live until Serve returns. The
  // result becomes the exit status: 0 after a stop by signal, 1 when the spool cannot be opened or
  // poll fails. Wrong arguments and an unusable configuration give 2 above.
  return door::Serve(config);
}
