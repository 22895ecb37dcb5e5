// What reaches the sysop's terminal: text from the host's files (a caller's
// name, a city) is shown as its code-page 437 glyphs, control bytes included,
// so an escape sequence hidden in a name never reaches the terminal as one.
// The real program runs under a pseudo-terminal (TERM=xterm, UTF-8), and with
// standard output a pipe (the screen snapshot).
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tests/support/gt_fixture.h"

namespace {

using gttest::DosLines;
using gttest::GtDir;
using gttest::UserRecordBytes;
using gttest::WriteBytes;

// ESC [ 2 J clears the screen, ESC ] sets the window title, BEL and BS are
// control bytes of their own.
const std::string HostileFirstName = "JOHN\x1b[2J\x07\x08";
const std::string HostileCity =
    "Spring\x1b]0;owned\x07"
    "field\x1b[31m";

// A GT directory whose caller's name and city carry control bytes, in the
// drop file and in the user file alike.
struct HostileCaller {
  GtDir dir;
  HostileCaller() {
    dir.WriteCaller("1 " + HostileFirstName + " SMITH");
    dir.WriteUsers({UserRecordBytes("SYSOP", "", 'Z'), UserRecordBytes("MARY JONES", "Boston", 'A'),
                    UserRecordBytes(HostileFirstName + " SMITH", HostileCity, 'A')});
    WriteBytes(dir / "ANSWER5.BBS", DosLines({"<< " + HostileFirstName + " SMITH >>", "Yes", "."}));
    WriteBytes(dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hi @FIRST@ of @CITY@"}));
  }
};

struct PtyRun {
  int exitStatus = -1;
  std::string out;  // every byte the program wrote to the terminal
};

struct PtyCase {
  int rows = 25;
  int columns = 80;
  std::map<std::string, std::string> env;  // over TERM=xterm and LC_ALL=C.UTF-8
  std::string typed;                       // written to the terminal before the start
};

// Runs build/bin/quorvane on a pseudo-terminal (25 rows and 80 columns
// unless c says otherwise) that never answers anything.
PtyRun RunOnTerminal(const GtDir& dir, const std::vector<std::string>& args,
                     const PtyCase& c = {}) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(c.rows);
  size.ws_col = static_cast<unsigned short>(c.columns);
  int master = -1;
  gttest::GiveToBoardUser(dir.Env());  // quorvane, started as root, runs as its owner
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    auto env = dir.Env();
    env["TERM"] = "xterm";
    env["LC_ALL"] = "C.UTF-8";
    for (const auto& [k, v] : c.env) env[k] = v;
    gttest::ExecProgram("quorvane", args, env);
  }
  if (!c.typed.empty() &&
      write(master, c.typed.data(), c.typed.size()) != static_cast<ssize_t>(c.typed.size())) {
    throw std::runtime_error("could not type");
  }
  PtyRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.out.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has ended and closed the terminal
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The control sequences the program itself sends to an xterm: cursor
// placement (CSI row;col H, CSI n A/B/C, save and restore ESC 7 and ESC 8),
// colours (CSI ... m), deleting a line (CSI M) and the character set reset
// of sgr0 (ESC ( B). Returns the first escape that is none of these, or npos.
std::size_t ForeignEscape(const std::string& out) {
  for (std::size_t i = out.find('\x1b'); i != std::string::npos; i = out.find('\x1b', i + 1)) {
    if (out.compare(i, 3, "\x1b(B") == 0) continue;
    if (out.compare(i, 2,
                    "\x1b"
                    "7") == 0 ||
        out.compare(i, 2,
                    "\x1b"
                    "8") == 0)
      continue;
    if (i + 1 >= out.size() || out[i + 1] != '[') return i;
    std::size_t end = i + 2;
    while (end < out.size() && ((out[end] >= '0' && out[end] <= '9') || out[end] == ';')) ++end;
    if (end >= out.size() || std::string("HmABCM").find(out[end]) == std::string::npos) return i;
  }
  return std::string::npos;
}

TEST(Terminal, EscapeSequencesInACallersNameShowAsGlyphs) {
  HostileCaller caller;
  const PtyRun run = RunOnTerminal(caller.dir, {"5", "A", "B", "3"});
  ASSERT_EQ(run.exitStatus, 0) << run.out;
  // The terminal was driven as one: the cursor placed by escapes (row 4,
  // column 2 from the saved cursor on row 1).
  ASSERT_NE(run.out.find("\x1b"
                         "8\x1b[3B\x1b[1C"),
            std::string::npos)
      << run.out;
  // The run went through: the name was found, and it is on the screen.
  ASSERT_NE(run.out.find("Thanks for using Quorvane"), std::string::npos) << run.out;
  // ESC, BEL and BS of the name as the PC shows them: arrow left, bullet,
  // inverse bullet.
  EXPECT_NE(run.out.find("JOHN\u2190[2J\u2022\u25D8 SMITH"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(run.out.find("\x1b]"), std::string::npos);
  const std::size_t foreign = ForeignEscape(run.out);
  EXPECT_EQ(foreign, std::string::npos) << run.out.substr(foreign, 16);
  // No control byte but the escapes above and the line ends (the terminal
  // turns LF into CR LF); a normal run does not beep.
  for (const char c : run.out) {
    const auto byte = static_cast<unsigned char>(c);
    const bool control = byte < 0x20 || byte == 0x7F;
    EXPECT_TRUE(!control || byte == 0x1b || byte == '\r' || byte == '\n') << "byte " << int{byte};
  }
}

// With standard output a pipe the final screen is written as plain lines:
// no byte below 0x20 but LF, and the name's control bytes as glyphs.
TEST(Terminal, SnapshotHoldsNoControlBytes) {
  HostileCaller caller;
  std::map<std::string, std::string> env = caller.dir.Env();
  env["TERM"] = "xterm";
  const auto result = gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, env);
  EXPECT_EQ(result.exitStatus, 0);
  ASSERT_EQ(result.rows.size(), 14u) << result.out;
  EXPECT_EQ(result.rows[3].rfind("\u2502JOHN\u2190[2J\u2022\u25D8 SMITH ", 0), 0u)
      << result.rows[3];
  for (const char c : result.out) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE((byte >= 0x20 && byte != 0x7F) || byte == '\n') << "byte " << int{byte};
  }
}

// A caller who is not found: the centred message with the name, after the
// two beeps, which are the program's own BEL bytes and the only ones.
TEST(Terminal, NotFoundMessageShowsTheNameAsGlyphs) {
  HostileCaller caller;
  caller.dir.WriteUsers({UserRecordBytes("SYSOP", "", 'Z')});
  const PtyRun run = RunOnTerminal(caller.dir, {"5", "A", "B", "3"});
  ASSERT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.out.find("I could not find JOHN\u2190[2J\u2022\u25D8 SMITH's record"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\x07'), 2);
  const std::size_t foreign = ForeignEscape(run.out);
  EXPECT_EQ(foreign, std::string::npos) << run.out.substr(foreign, 16);
}

// With GT_CHARSET=cp437 the terminal gets code page 437's own bytes, but
// never its letters 0x80 to 0x9F: a terminal that reads 8-bit controls takes
// 0x9B for CSI (a name "\x9B" "2JN SMITH" cleared the whole window) and 0x90
// for DCS (the rest of the name vanished). They show as '?'.
TEST(Terminal, Cp437LettersThatAreC1ControlsNeverGoOutRaw) {
  GtDir dir;
  const std::string name =
      "\x9B"
      "2JN \x90\x80\x9FSMITH";
  dir.WriteCaller("1 " + name);
  dir.WriteUsers({UserRecordBytes("SYSOP", "", 'Z'), UserRecordBytes(name,
                                                                     "Montr\x82"
                                                                     "al",
                                                                     'A')});
  WriteBytes(dir / "ANSWER5.BBS", DosLines({"<< " + name + " >>", "Yes", "."}));
  WriteBytes(dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hi @FIRST@ of @CITY@"}));
  PtyCase c;
  c.env["GT_CHARSET"] = "cp437";
  const PtyRun run = RunOnTerminal(dir, {"5", "A", "B", "3"}, c);
  ASSERT_EQ(run.exitStatus, 0);
  ASSERT_NE(run.out.find("Thanks for using Quorvane"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("?2JN ???SMITH"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("<<< Request Accepted >>>"), std::string::npos) << run.out;
  // The frame is code page 437 itself.
  EXPECT_NE(run.out.find("\xDA\xC4\xC4"), std::string::npos);
  for (const char ch : run.out) {
    const auto byte = static_cast<unsigned char>(ch);
    EXPECT_FALSE(byte >= 0x80 && byte <= 0x9F) << "byte " << int{byte};
  }
  const std::size_t foreign = ForeignEscape(run.out);
  EXPECT_EQ(foreign, std::string::npos) << run.out.substr(foreign, 16);
}

// No run waits for the terminal: one on a tall terminal that never answers
// a cursor position request takes as long as one on an 80x25 terminal, and
// keys typed before the start are neither eaten nor answered for.
TEST(Terminal, NoRunWaitsForTheTerminal) {
  const auto timedRun = [](int rows, int columns) {
    GtDir dir;
    dir.WriteCaller("1 JOHN SMITH");
    dir.WriteUsers(
        {UserRecordBytes("SYSOP", "", 'Z'), UserRecordBytes("JOHN SMITH", "Boston", 'A')});
    WriteBytes(dir / "ANSWER5.BBS", DosLines({"<< JOHN SMITH >>", "Yes", "."}));
    PtyCase c;
    c.rows = rows;
    c.columns = columns;
    c.typed = "ls\r";
    const auto start = std::chrono::steady_clock::now();
    const PtyRun run = RunOnTerminal(dir, {"5", "A", "B", "0"}, c);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(run.out.find("Thanks for using Quorvane"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\x1b[6n"), std::string::npos) << rows << " rows";
    return std::chrono::duration<double>(took).count();
  };
  // The shorter of three runs of each, so a busy machine does not decide.
  double small = 1e9;
  double tall = 1e9;
  for (int i = 0; i < 3; ++i) {
    small = std::min(small, timedRun(25, 80));
    tall = std::min(tall, timedRun(40, 120));
  }
  EXPECT_LT(tall, 2.5 * small + 0.05) << "80x25 " << small << " s, 120x40 " << tall << " s";
}

}  // namespace
