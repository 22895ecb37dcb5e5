// The files of the door's spool directory, shared with GTDOOR.COM on the DOS
// side, and their layouts. The DOS side's copy of every offset and value here
// is door/dos/layout.inc, which tests/door checks against this header.
// Per node n (1 to 99, two digits in the names):
//   NODEnn.REQ  the request, DOS text lines (written as NODEnn.TMP, renamed)
//   NODEnn.STA  the service's status of the node's run (StatusBytes)
//   NODEnn.SCR  the program's screen image (console/image.h)
//   NODEnn.GEN  its change file (console/image.h)
//   NODEnn.KEY  the key presses of the DOS side (KeyBytes)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace door {

inline constexpr int MaxNode = 99;
inline constexpr std::size_t MaxRequestBytes = 256;
inline constexpr std::size_t MaxTailBytes = 126;  // DOS's command tail, less the program word
inline constexpr std::size_t MaxWords = 8;
inline constexpr std::size_t MaxWordBytes = 16;
inline constexpr std::string_view RequestMagic = "GTDOOR1";

// "NODE02.REQ" and the like, upper case.
std::string NodeFileName(int node, std::string_view extension);
// The node of a request's file name (NODEnn.REQ in any letter case), or
// nothing for any other name.
std::optional<int> RequestNode(std::string_view fileName);

enum class Program { Quorvane, Linedrop };
std::string_view ProgramWord(Program program);  // "QUORVANE", "LINEDROP"

// A request as GTDOOR.COM writes it: five lines, each ended by CR LF,
//   GTDOOR1
//   <node, decimal>
//   <request id, eight hexadecimal digits>
//   <program: QUORVANE or LINEDROP, any letter case>
//   <the command tail: every byte after the program word up to the CR of
//    DOS's tail, as the host gave it: the blank after the program word,
//    blanks, tabs, runs of them and a trailing blank all kept>
// The program gets the tail as one word of its command line and splits it
// by its own rule, as on DOS.
struct Request {
  int node = 0;
  std::uint32_t id = 0;
  Program program = Program::Quorvane;
  std::string tail;
};

// The request in bytes, or the reason it is refused (one line, plain ASCII):
// an oversized or malformed file, a node that differs from the file name's,
// a program other than the two, a tail longer than MaxTailBytes, more than
// MaxWords words or one longer than MaxWordBytes (words split at blanks and
// tabs), path characters or any character outside letters, digits, ! + - $,
// blank and tab in the tail. idOut gets the id whenever the first three
// lines could be read, whatever the rest holds, so the refusal can be told.
struct Checked {
  std::optional<Request> request;
  std::string reason;
};
Checked CheckRequest(std::string_view bytes, int fileNode, std::optional<std::uint32_t>* idOut);
// The bytes GTDOOR.COM writes for a request.
std::string RequestBytes(const Request& request);

// The status record NODEnn.STA, 80 bytes:
//   0  "GTDS"               4  request id (32 bits, low byte first)
//   8  state (Status*)      9  exit status of the program (0 to 255)
//  10  heartbeat (16 bits, low byte first), counted up every second while
//      the run lasts
//  12  the run's start, Unix time in seconds (32 bits, low byte first), 0
//      when there is no run
//  16  reason or message, ASCII, NUL-padded (63 + NUL); while the run lasts
//      the program and its words (for gtdoor nodes)
inline constexpr std::size_t StatusBytes = 80;
inline constexpr std::size_t StatusIdOffset = 4;
inline constexpr std::size_t StatusStateOffset = 8;
inline constexpr std::size_t StatusExitOffset = 9;
inline constexpr std::size_t StatusHeartbeatOffset = 10;
inline constexpr std::size_t StatusStartOffset = 12;
inline constexpr std::size_t StatusTextOffset = 16;
inline constexpr std::size_t StatusTextBytes = 64;
static_assert(StatusTextOffset + StatusTextBytes == StatusBytes);

inline constexpr std::string_view StatusMagic = "GTDS";

enum StatusState : std::uint8_t {
  StatusRunning = 1,
  StatusEnded = 2,    // the exit status is the program's
  StatusRefused = 3,  // the text says why
  StatusStopped = 4,  // the service was stopped during the run
};

struct Status {
  std::uint32_t id = 0;
  StatusState state = StatusRunning;
  std::uint8_t exitStatus = 0;
  std::uint16_t heartbeat = 0;
  std::string text;
  std::uint32_t startTime = 0;  // Unix time in seconds
};
std::string StatusRecord(const Status& status);
std::optional<Status> ParseStatus(std::string_view bytes);

// The key record NODEnn.KEY, 4 bytes: the count of key presses so far
// (16 bits, low byte first), the last key's ASCII code and scan code.
inline constexpr std::size_t KeyBytes = 4;
inline constexpr std::size_t KeyCountOffset = 0;
inline constexpr std::size_t KeyAsciiOffset = 2;
inline constexpr std::size_t KeyScanOffset = 3;
struct Keys {
  std::uint16_t count = 0;
  std::uint8_t ascii = 0;
  std::uint8_t scan = 0;
};
std::optional<Keys> ParseKeys(std::string_view bytes);
std::string KeyRecord(const Keys& keys);

}  // namespace door
