// The terminal output, with its control sequences, and the output of the
// process on a pipe or a pseudo-terminal (console_test.cpp: the screen model).
#include "platform/console/console.h"
#include "platform/process/printable.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/console/console_test.h"

namespace console {
namespace {

// A screen whose terminal output collects its bytes.
struct TerminalFixture : ::testing::Test {
  std::string sink;
  // top 1 or more: absolute placements from that row; 0: the placement the
  // terminal allows, after Start.
  std::unique_ptr<Screen> Make(const std::string& name, Charset charset, int rows = 25,
                               int top = 1) {
    auto out =
        TerminalOutput::Open(name, charset, rows, top, [this](std::string_view b) { sink += b; });
    if (!out) return nullptr;
    if (top == 0) {
      out->Start();
      out->Flush();
    }
    return std::make_unique<Screen>(std::move(out));
  }
};

// xterm's colour 7 on black (8 colours: sgr0 first) and xterm-256color's.
const std::string Grey8 = "\x1b(B\x1b[m\x1b[37m\x1b[40m";
const std::string Grey16 = "\x1b[37m\x1b[40m";

TEST_F(TerminalFixture, TextBytesNeverReachTheTerminalAsControls) {
  auto s = Make("xterm", Charset::LineDrawing);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Locate(3, 5));
  s->Print("\x1b[2J\a\x9b", false);
  // Rows 1 to 3 drawn whole on black, with every control byte as '?'.
  EXPECT_EQ(sink, "\x1b[1;1H" + Grey8 + Blank(80) + "\x1b[2;1H" + Blank(80) + "\x1b[3;1H" +
                      Blank(4) + "?[2J??" + Blank(70));
  sink.clear();
  s->Beep();
  EXPECT_EQ(sink, "\a");

  sink.clear();
  s->Locate(3, 12);
  s->Print("\x1b\xB3", false);
  auto u = Make("xterm", Charset::Utf8);
  u->Print("\x1b\xB3", false);
  // Outside UTF-8 the frame's glyph goes through the line-drawing set.
  EXPECT_EQ(sink, "\x1b[3;12H?\x1b(0x\x1b[1;1H" + Grey8 + "\u2190\u2502" + Blank(78));
}

TEST_F(TerminalFixture, ColoursFollowTheTerminalOnBlack) {
  struct Case {
    std::string terminal;
    int color;
    std::string sequence;
  };
  const std::vector<Case> cases = {
      {"xterm", 12, "\x1b(B\x1b[m\x1b[1m\x1b[31m\x1b[40m"},  // 8 colours: bold + red
      {"xterm", 6, "\x1b(B\x1b[m\x1b[33m\x1b[40m"},          // brown is dark yellow
      {"xterm-256color", 12, "\x1b[91m\x1b[40m"},
      {"xterm-256color", 9, "\x1b[94m\x1b[40m"},
      {"xterm-256color", 1, "\x1b[34m\x1b[40m"},
      {"xterm-256color", 3, "\x1b[36m\x1b[40m"},
      {"no-such-terminal-here", 14, "\x1b[0;1;33;40m"},  // plain ANSI
      {"no-such-terminal-here", 4, "\x1b[0;31;40m"},
      {"vt100", 15, "\x1b[m\x0f\x1b[1m"},  // no colours: bold only
  };
  for (const Case& c : cases) {
    sink.clear();
    auto s = Make(c.terminal, Charset::Utf8);
    ASSERT_TRUE(s) << c.terminal;
    s->SetColor(c.color);
    s->Print("x", false);
    EXPECT_EQ(sink.rfind("\x1b[1;1H" + c.sequence + "x", 0), 0u)
        << c.terminal << " " << c.color << " " << sink;
  }
}

TEST_F(TerminalFixture, ATerminalThatCannotPlaceTheCursorHasNoTerminalOutput) {
  EXPECT_EQ(Make("dumb", Charset::Utf8), nullptr);
}

TEST_F(TerminalFixture, PaddingIsNotWritten) {
  auto s = Make("vt100", Charset::LineDrawing);
  ASSERT_TRUE(s);
  s->Locate(2, 2);
  s->Print("x");
  s->Locate(2, 5);
  s->Print("y");
  EXPECT_EQ(sink.find("$<"), std::string::npos) << sink;
  EXPECT_NE(sink.find("\x1b[2;5Hy"), std::string::npos) << sink;
}

TEST_F(TerminalFixture, TheCursorIsPlacedOnlyWhenItMovedAway) {
  auto s = Make("xterm-256color", Charset::Utf8);
  s->Print("ab", false);
  s->Print("c", false);
  s->Locate(1, 4);
  s->Print("d");
  s->Print("e", false);
  // A row's first write draws it whole; after column 80 the terminal's
  // margin rule is not relied on.
  EXPECT_EQ(sink, "\x1b[1;1H" + Grey16 + "ab" + Blank(78) + "\x1b[1;3Hcd\x1b[2;1He" + Blank(79));
  sink.clear();
  s->Locate(2, 79);
  s->Print("fgh", false);
  EXPECT_EQ(sink, "\x1b[2;79Hfg\x1b[3;1Hh" + Blank(79));
}

TEST_F(TerminalFixture, ScrollingScrollsTheTerminal) {
  auto s = Make("xterm", Charset::Utf8, 25);
  s->Locate(25, 1);
  s->Print("a");
  sink.clear();
  s->Print("b", false);
  s->Print("");
  // The screen is the whole terminal: a line feed on its last row, after
  // the reset, so the new row has the terminal's own colours.
  const std::string lineFeed = "\x1b[25;1H\x1b(B\x1b[m\n";
  EXPECT_EQ(sink, "\x1b[25;1H" + Grey8 + "b" + Blank(79) + lineFeed);

  // A taller terminal: the screen's first row is deleted, so only its rows
  // move up.
  sink.clear();
  auto tall = Make("xterm", Charset::Utf8, 40);
  tall->Locate(25, 1);
  tall->Print("a", false);
  sink.clear();
  tall->Print("");
  EXPECT_EQ(sink, "\x1b[1;1H\x1b(B\x1b[m\x1b[M");
}

// Below earlier text the screen's rows are the terminal's rows from top on:
// placements count from there, a scroll moves only those 25 rows, and the
// end leaves the cursor on the line after the last used row, or below the
// screen when its row 25 is used.
TEST_F(TerminalFixture, AScreenBelowEarlierTextKeepsToItsRows) {
  auto s = Make("xterm-256color", Charset::Utf8, 40, 6);
  ASSERT_TRUE(s);
  s->Locate(1, 1);
  s->Print("a", false);
  EXPECT_EQ(sink, "\x1b[6;1H" + Grey16 + "a" + Blank(79));
  sink.clear();
  s->Locate(1, 3);
  s->Print("b", false);
  s->Locate(25, 1);
  s->Print("c");
  EXPECT_EQ(sink.rfind("\x1b[6;3Hb\x1b[7;1H", 0), 0u) << sink;
  EXPECT_EQ(sink.substr(sink.size() - 15), "\x1b[6;1H\x1b(B\x1b[m\x1b[M");
  sink.clear();
  s->Print("d", false);
  s->Finish();
  EXPECT_EQ(sink, "\x1b[30;1H" + Grey16 + "d" + Blank(79) + "\x1b[30;1H\x1b(B\x1b[m\r\n");
}

// Without sc and rc, and without dl1 (vt100), a tall terminal gets the
// screen on its bottom rows, and a scroll draws the screen again.
TEST_F(TerminalFixture, ATallTerminalWithoutDeleteLineIsRedrawn) {
  auto s = Make("vt100", Charset::LineDrawing, 40);
  ASSERT_TRUE(s);
  s->Print("one");
  s->Locate(25, 1);
  s->SetColor(5);
  s->Print("two");
  const std::size_t before = sink.size();
  s->Finish();
  // The end: the line after the last used row, rmacs and sgr0.
  EXPECT_EQ(sink.substr(before), "\x1b[25;1H\x0f\x1b[m\x0f");
  // Row 1 is now blank (its old text overwritten), row 24 holds "two".
  const std::string redraw = sink.substr(sink.rfind("\x1b[1;1H"));
  EXPECT_EQ(redraw.rfind("\x1b[1;1H" + Blank(80), 0), 0u) << redraw;
  EXPECT_NE(redraw.find("\x1b[24;1H\x1b[m\x0ftwo"), std::string::npos) << redraw;
}

// Relative placement: room made below the cursor, the cursor saved on the
// screen's first row; every placement restores it and moves down and right.
// Nothing is asked of the terminal.
TEST_F(TerminalFixture, ARelativeScreenCountsFromTheSavedCursor) {
  auto s = Make("xterm-256color", Charset::Utf8, 40, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(sink, "\r" + std::string(24, '\n') +
                      "\x1b[24A\x1b"
                      "7");
  sink.clear();
  s->Locate(1, 5);
  s->Print("a", false);
  s->Locate(1, 9);
  s->Print("b", false);
  s->Locate(3, 2);
  s->Print("c", false);
  EXPECT_EQ(sink, Grey16 + Blank(4) + "a" + Blank(75) +
                      "\x1b"
                      "8\x1b[8C" +
                      Grey16 + "b" +
                      "\x1b"
                      "8\x1b[1B" +
                      Grey16 + Blank(80) +
                      "\x1b"
                      "8\x1b[2B" +
                      Grey16 + " c" + Blank(78));
  sink.clear();
  // A scroll deletes the screen's first row; the end goes to the line after
  // the last used row.
  s->Locate(25, 1);
  s->Print("");
  EXPECT_EQ(sink,
            "\x1b"
            "8\x1b(B\x1b[m\x1b[M");
  sink.clear();
  s->Finish();
  EXPECT_EQ(sink,
            "\x1b"
            "8\x1b[2B\x1b(B\x1b[m");
}

// A terminal of 24 rows shows rows 1 to 24; when row 25 is reached it
// scrolls by one row and shows rows 2 to 25.
TEST_F(TerminalFixture, TwentyFourRowsShowRow25ByScrollingOneRow) {
  auto s = Make("xterm-256color", Charset::Utf8, 24, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(sink, "\r" + std::string(23, '\n') +
                      "\x1b[23A\x1b"
                      "7");
  s->Locate(24, 1);
  s->Print("x", false);
  sink.clear();
  s->Locate(25, 1);
  s->Print("y", false);
  // To the last row, reset, line feed: the saved cursor is now on row 2.
  EXPECT_EQ(sink,
            "\x1b"
            "8\x1b[23B\x1b(B\x1b[m\n\x1b"
            "8\x1b[23B" +
                Grey16 + "y" + Blank(79));
  sink.clear();
  s->Locate(2, 1);
  s->Print("z", false);
  EXPECT_EQ(sink,
            "\x1b"
            "8" +
                Grey16 + "z");
  sink.clear();
  s->Finish();
  EXPECT_EQ(sink,
            "\x1b"
            "8\x1b[23B\x1b(B\x1b[m\r\n");
}

// Left (a stop), nothing is written; Start makes room again below the
// cursor and draws every used row from what the writes made; Resized
// places the screen again from the cursor's line.
TEST_F(TerminalFixture, AfterLeaveStartDrawsTheScreenAgainBelow) {
  auto out = TerminalOutput::Open("xterm-256color", Charset::Utf8, 30, 0,
                                  [this](std::string_view b) { sink += b; });
  ASSERT_TRUE(out);
  TerminalOutput* terminal = out.get();
  terminal->Start();
  Screen s(std::move(out));
  s.Locate(2, 1);
  s.SetColor(14);
  s.Print("banner");
  sink.clear();
  terminal->Leave();
  EXPECT_EQ(sink,
            "\x1b"
            "8\x1b[2B\x1b(B\x1b[m");
  sink.clear();
  s.Print("unseen", false);
  s.Beep();
  EXPECT_EQ(sink, "");
  EXPECT_FALSE(terminal->live());
  ASSERT_TRUE(terminal->Start(40));
  terminal->Flush();
  const std::string yellow = "\x1b[93m\x1b[40m";
  EXPECT_EQ(sink, "\r" + std::string(24, '\n') +
                      "\x1b[24A\x1b"
                      "7" +
                      Grey16 + Blank(80) +
                      "\x1b"
                      "8\x1b[1B" +
                      yellow + "banner" + Grey16 + Blank(74) +
                      "\x1b"
                      "8\x1b[2B" +
                      yellow + "unseen" + Grey16 + Blank(74));
  // The cursor is on row 3: to the screen's last row (22 lines down), then
  // up to its first, saved again, and the rows drawn again.
  sink.clear();
  ASSERT_TRUE(terminal->Resized(35));
  terminal->Flush();
  EXPECT_EQ(sink.rfind("\x1b(B\x1b[m\r" + std::string(22, '\n') +
                           "\x1b[24A\x1b"
                           "7",
                       0),
            0u)
      << sink;
  EXPECT_NE(sink.find("\x1b"
                      "8\x1b[2B" +
                      yellow + "unseen"),
            std::string::npos)
      << sink;
  sink.clear();
  terminal->Abandon();
  EXPECT_EQ(sink, "\x1b(B\x1b[m\r\n");
  s.Print("more");
  s.Finish();
  EXPECT_EQ(sink, "\x1b(B\x1b[m\r\n");
}

// A pseudo-terminal of rows x columns in raw mode, so that the bytes arrive
// exactly as written; false when none could be opened.
bool OpenRawPty(unsigned short rows, unsigned short columns, int& master, int& slave) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return false;
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  return true;
}

// ProcessOutput in a child process whose standard output is fd; returns what
// the child wrote.
std::string RunChild(int writeFd, int readFd, const char* term, const char* locale) {
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(writeFd, STDOUT_FILENO);
    setenv("TERM", term, 1);
    setenv("LC_ALL", locale, 1);
    {
      Screen s(ProcessOutput());
      s.Locate(2, 3);
      s.SetColor(10);
      s.Print("\xC4\x1b");
    }
    _exit(0);
  }
  close(writeFd);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(readFd, buffer, sizeof buffer);
    if (n <= 0) break;  // a pseudo-terminal reports EIO once the child is gone
    out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(readFd);
  return out;
}

TEST(ProcessOutput, APipeGetsTheSnapshot) {
  const std::string lines = "\n  \u2500\u2190\n";
  for (const char* term : {"xterm", "dumb"}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(RunChild(fds[1], fds[0], term, "C.UTF-8"), lines) << term;
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(RunChild(fds[1], fds[0], "xterm", "C"), "\n  -?\n");
}

TEST(ProcessOutput, ATerminalFollowsTheWrites) {
  // Room for 25 rows below the cursor, the cursor saved on the first; rows 1
  // and 2 drawn whole on black; at the end the line after the last used row
  // and sgr0.
  const std::string room = "\r" + std::string(24, '\n') +
                           "\x1b[24A\x1b"
                           "7";
  const std::string line2 =
      "\x1b"
      "8\x1b[1B";
  const std::string glyphs = "\u2500\u2190";
  struct Case {
    const char* term;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"xterm-256color", room + "\x1b[37m\x1b[40m" + Blank(80) + line2 + "\x1b[37m\x1b[40m  " +
                             "\x1b[92m\x1b[40m" + glyphs + "\x1b[37m\x1b[40m" + Blank(76) +
                             "\x1b"
                             "8\x1b[2B\x1b(B\x1b[m"},
      {"no-such-terminal-here", room + "\x1b[0;37;40m" + Blank(80) + line2 + "\x1b[0;37;40m  " +
                                    "\x1b[0;1;32;40m" + glyphs + "\x1b[0;37;40m" + Blank(76) +
                                    "\x1b"
                                    "8\x1b[2B\x1b[0m"},
      // A terminal that cannot place the cursor gets the snapshot.
      {"dumb", "\n  \u2500\u2190\n"},
  };
  for (const Case& c : cases) {
    int master = -1;
    int slave = -1;
    ASSERT_TRUE(OpenRawPty(25, 80, master, slave));
    EXPECT_EQ(RunChild(slave, master, c.term, "C.UTF-8"), c.out) << c.term;
  }
}

// A terminal taller than 25 rows is never asked where its cursor is: the
// screen goes right below it at once, nothing is left for the shell to read
// and keys typed before the start stay typed.
TEST(ProcessOutput, ATallTerminalIsNeverAsked) {
  int master = -1;
  int slave = -1;
  ASSERT_TRUE(OpenRawPty(40, 100, master, slave));
  ASSERT_EQ(write(master, "typed", 5), 5);
  const pid_t pid = fork();
  if (pid == 0) {
    close(master);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    setenv("TERM", "xterm-256color", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    {
      Screen s(ProcessOutput());
      s.Locate(2, 3);
      s.Print("x", false);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::string out;
  char buffer[8192];
  pollfd p{master, POLLIN, 0};
  while (poll(&p, 1, 0) == 1) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out.find("\x1b[6n"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("\r" + std::string(24, '\n') +
                          "\x1b[24A\x1b"
                          "7",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\x1b"
                     "8\x1b[1B\x1b[37m\x1b[40m  x"),
            std::string::npos)
      << out;
  // The typed keys are still there to be read.
  pollfd in{slave, POLLIN, 0};
  ASSERT_EQ(poll(&in, 1, 0), 1);
  EXPECT_EQ(read(slave, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "typed");
  close(slave);
  close(master);
}

// The snapshot follows the charset choice too: GT_CHARSET over a UTF-8
// locale.
TEST(ProcessOutput, TheSnapshotFollowsGtCharset) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  setenv("GT_CHARSET", "ascii", 1);
  const std::string out = RunChild(fds[1], fds[0], "xterm", "C.UTF-8");
  unsetenv("GT_CHARSET");
  EXPECT_EQ(out, "\n  -?\n");
}

}  // namespace
}  // namespace console
