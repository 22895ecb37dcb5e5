// A serial line for a test of the real linedrop: a pseudo-terminal held open
// by the test, with the settings of a line in use, and what the preloaded
// modem-line shim (modem_shim.cpp) recorded of the program's calls on it.
// Used by the device tests and by the door's.
#pragma once

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/linedrop/start_linedrop.h"

namespace gttest {

constexpr int ModemOut1 = 0x2000;  // TIOCM_OUT1 of the kernel's termios
constexpr int ModemOut2 = 0x4000;  // TIOCM_OUT2
// What a line holds before the run (LINEDROP_SHIM_MODEM): DTR and RTS up, a
// modem that answers with CTS, DSR and carrier, and OUT1/OUT2, which linedrop
// must never write.
constexpr int LineWord =
    TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | ModemOut1 | ModemOut2;

// Every field of a termios, byte by byte, as hexadecimal text (so that a
// difference shows where it is).
inline std::string TermiosBytes(const termios& t) {
  std::string text;
  const auto add = [&text](const char* name, const void* field, std::size_t bytes) {
    text += name;
    text += '=';
    const auto* p = static_cast<const unsigned char*>(field);
    for (std::size_t i = 0; i < bytes; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", p[i]);
      text += hex;
    }
    text += ' ';
  };
  add("iflag", &t.c_iflag, sizeof t.c_iflag);
  add("oflag", &t.c_oflag, sizeof t.c_oflag);
  add("cflag", &t.c_cflag, sizeof t.c_cflag);
  add("lflag", &t.c_lflag, sizeof t.c_lflag);
  add("line", &t.c_line, sizeof t.c_line);
  add("cc", t.c_cc, sizeof t.c_cc);
  add("ispeed", &t.c_ispeed, sizeof t.c_ispeed);
  add("ospeed", &t.c_ospeed, sizeof t.c_ospeed);
  return text;
}

// A pseudo-terminal as a modem line, closed with the object.
class ModemLine {
 public:
  ModemLine() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    path_ = ttyname(slave_);
    // Settings that linedrop would change if it touched the line: 9600 7E1
    // with hang-up on close and carrier watched.
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CLOCAL | PARODD);
    t.c_cflag |= CS7 | PARENB | HUPCL | CREAD;
    cfsetspeed(&t, B9600);
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~ModemLine() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  ModemLine(const ModemLine&) = delete;
  ModemLine& operator=(const ModemLine&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // The line's settings now, as TermiosBytes gives them.
  std::string Termios() const {
    termios t;
    std::memset(&t, 0, sizeof t);
    tcgetattr(slave_, &t);
    return TermiosBytes(t);
  }
  int UnreadBytes() const {
    int bytes = -1;
    ioctl(slave_, FIONREAD, &bytes);
    return bytes;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// The environment that preloads the shim (after the sanitizer runtime, which
// must come first) with its log at logPath and every line's word LineWord.
inline std::vector<std::pair<std::string, std::string>> ShimEnvironment(
    const std::filesystem::path& logPath) {
  const std::string asan = GT_SANITIZER_PRELOAD;
  return {{"LD_PRELOAD", (asan.empty() ? "" : asan + ":") + GT_MODEM_SHIM},
          {"LINEDROP_SHIM_LOG", logPath.string()},
          {"LINEDROP_SHIM_MODEM", std::to_string(LineWord)}};
}

struct ShimCall {
  long long ns = 0;
  std::string kind;  // open, ioctl, tcsetattr, read, close
  std::vector<std::string> words;
};

inline std::vector<ShimCall> ReadShimLog(const std::filesystem::path& logPath) {
  std::vector<ShimCall> calls;
  for (const std::string& text : ReadLines(logPath)) {
    std::istringstream in(text);
    ShimCall call;
    in >> call.ns >> call.kind;
    for (std::string word; in >> word;) call.words.push_back(word);
    calls.push_back(call);
  }
  return calls;
}

// A modem-line call that changes the word: TIOCMSET, TIOCMBIS, TIOCMBIC.
struct ModemWrite {
  long long ns;
  std::string request;
  int argument;
  int word;
  long long waitedNs = -1;  // the program's time ready to run but without a processor, so far
  bool operator==(const ModemWrite& o) const {
    return request == o.request && argument == o.argument && word == o.word;
  }
};

inline void PrintTo(const ModemWrite& w, std::ostream* os) {
  *os << w.request << " 0x" << std::hex << w.argument << " -> 0x" << w.word << std::dec;
}

// The modem-line calls of the log that change a line's word, in order.
inline std::vector<ModemWrite> ModemWrites(const std::vector<ShimCall>& calls) {
  std::vector<ModemWrite> writes;
  for (const ShimCall& call : calls) {
    if (call.kind != "ioctl" || call.words.at(1) == "TIOCMGET") continue;
    writes.push_back({call.ns, call.words.at(1), std::stoi(call.words.at(2), nullptr, 16),
                      std::stoi(call.words.at(3), nullptr, 16), std::stoll(call.words.at(4))});
  }
  return writes;
}

// The drop as the modem sees it: DTR down, then up, nothing else written.
inline std::vector<ModemWrite> DtrDropAndBack() {
  return {{0, "TIOCMBIC", TIOCM_DTR, LineWord & ~TIOCM_DTR}, {0, "TIOCMBIS", TIOCM_DTR, LineWord}};
}

}  // namespace gttest
