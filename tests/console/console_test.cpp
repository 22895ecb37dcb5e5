#include "platform/console/console.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace console {
namespace {

std::string Blank(int n) {
  return std::string(static_cast<std::size_t>(n), ' ');
}

// The model's text of a row without its trailing blanks.
std::string Trimmed(const Screen& s, int row) {
  std::string text = s.RowText(row);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

TEST(ScreenModel, PrintWritesAtTheCursorAndEndsTheLine) {
  Screen s;
  ASSERT_TRUE(s.Locate(3, 5));
  s.Print("abc");
  EXPECT_EQ(Trimmed(s, 3), Blank(4) + "abc");
  EXPECT_EQ(s.row(), 4);
  EXPECT_EQ(s.column(), 1);
  s.Print("de", false);
  s.Print("f", false);
  EXPECT_EQ(Trimmed(s, 4), "def");
  EXPECT_EQ(s.column(), 4);
}

TEST(ScreenModel, TextPastColumn80GoesOnAtTheNextRow) {
  Screen s;
  ASSERT_TRUE(s.Locate(1, 79));
  s.Print("xyz", false);
  EXPECT_EQ(s.At(1, 79).ch, 'x');
  EXPECT_EQ(s.At(1, 80).ch, 'y');
  EXPECT_EQ(s.At(2, 1).ch, 'z');
  EXPECT_EQ(s.row(), 2);
  EXPECT_EQ(s.column(), 2);
}

TEST(ScreenModel, ALineOfExactly80CharactersMovesDownOneRow) {
  Screen s;
  s.Print(std::string(80, 'a'));
  EXPECT_EQ(s.row(), 2);
  EXPECT_EQ(s.column(), 1);
  s.Print("b");
  EXPECT_EQ(Trimmed(s, 2), "b");

  // Without a line end the next glyph goes to the next row.
  s.Print(std::string(80, 'c'), false);
  EXPECT_EQ(s.row(), 3);
  EXPECT_EQ(s.column(), 80);
  s.Print("d", false);
  EXPECT_EQ(Trimmed(s, 4), "d");
}

TEST(ScreenModel, MovingBelowRow25ScrollsUp) {
  Screen s;
  s.Print("top");
  s.Print("second");
  ASSERT_TRUE(s.Locate(25, 1));
  s.SetColor(14);
  s.Print("bottom");
  EXPECT_EQ(Trimmed(s, 1), "second");
  EXPECT_EQ(Trimmed(s, 24), "bottom");
  EXPECT_EQ(s.At(24, 1).color, 14);
  EXPECT_EQ(s.RowText(25), Blank(80));
  EXPECT_EQ(s.row(), 25);
  EXPECT_EQ(s.column(), 1);

  // A full last row and its line end scroll once.
  s.Print(std::string(80, 'z'));
  EXPECT_EQ(Trimmed(s, 23), "bottom");
  EXPECT_EQ(s.RowText(24), std::string(80, 'z'));
  EXPECT_EQ(s.RowText(25), Blank(80));
}

TEST(ScreenModel, LocateOutsideTheScreenChangesNothing) {
  const std::vector<std::pair<int, int>> outside = {{0, 1}, {26, 1}, {1, 0}, {1, 81}, {-1, -1}};
  Screen s;
  ASSERT_TRUE(s.Locate(7, 9));
  for (const auto& [row, column] : outside) {
    EXPECT_FALSE(s.Locate(row, column)) << row << "," << column;
    EXPECT_EQ(s.row(), 7);
    EXPECT_EQ(s.column(), 9);
  }
  EXPECT_TRUE(s.Locate(25, 80));
}

TEST(ScreenModel, EveryCellKeepsItsColourAndEveryByteIsAGlyph) {
  Screen s;
  s.SetColor(9);
  s.Print("a", false);
  s.SetColor(12);
  s.Print(std::string("\x1b\n\r\a\0\x7f", 6), false);
  EXPECT_EQ(s.At(1, 1).color, 9);
  EXPECT_EQ(s.At(1, 2).color, 12);
  EXPECT_EQ(s.RowText(1).substr(0, 7), std::string("a\x1b\n\r\a\0\x7f", 7));
  EXPECT_EQ(s.row(), 1);
  EXPECT_EQ(s.column(), 8);
  s.SetColor(31);  // the blinking form of 15
  EXPECT_EQ(s.color(), 15);
}

TEST(Cp437, ControlBytesAndTheUpperHalfHaveTheirPcGlyphs) {
  EXPECT_EQ(Cp437ToUtf8('\0'), " ");
  EXPECT_EQ(Cp437ToUtf8(0x01), "\u263A");
  EXPECT_EQ(Cp437ToUtf8(0x07), "\u2022");
  EXPECT_EQ(Cp437ToUtf8(0x0A), "\u25D9");
  EXPECT_EQ(Cp437ToUtf8(0x1B), "\u2190");
  EXPECT_EQ(Cp437ToUtf8(0x7F), "\u2302");
  EXPECT_EQ(Cp437ToUtf8(std::string("\xDA\xC4\xBF\xB3\xC0\xD9\xFF", 7)),
            "\u250C\u2500\u2510\u2502\u2514\u2518\u00A0");
  for (int b = 0x20; b < 0x7F; ++b) {
    EXPECT_EQ(Cp437ToUtf8(static_cast<unsigned char>(b)), std::string(1, static_cast<char>(b)));
  }
}

// The C library's own IBM437 table is an independent check of 0x80 to 0xFF.
TEST(Cp437, UpperHalfAgreesWithTheCLibrary) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 converter";
  for (int b = 0x80; b <= 0xFF; ++b) {
    char in = static_cast<char>(b);
    char out[8] = {};
    char* inPtr = &in;
    char* outPtr = out;
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof out;
    ASSERT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<std::size_t>(-1));
    EXPECT_EQ(Cp437ToUtf8(static_cast<unsigned char>(b)), std::string(out, sizeof out - outLeft))
        << std::hex << b;
  }
  iconv_close(cd);
}

TEST(Translate, OutsideUtf8NoTextByteIsAControlCharacter) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (const Charset charset : {Charset::Cp437, Charset::LineDrawing, Charset::Ascii}) {
    const std::string out = Translate(all, charset);
    ASSERT_EQ(out.size(), 256u);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      EXPECT_TRUE(c >= 0x20 && c != 0x7F) << i;
      // Outside code page 437 itself, ASCII only.
      if (charset != Charset::Cp437) {
        EXPECT_LT(c, 0x80) << i;
      }
    }
    EXPECT_EQ(out[0], ' ');
    EXPECT_EQ(out[0x1B], '?');
    EXPECT_EQ(out.substr(0x20, 0x5F), all.substr(0x20, 0x5F));
  }
  EXPECT_EQ(Translate(all, Charset::Cp437).substr(0x80), all.substr(0x80));
}

// Without UTF-8 or code page 437, the frame and the other box-drawing glyphs
// keep their shape in ASCII; every other glyph is a '?' that reads as none.
TEST(Translate, AsciiStandInsKeepTheFramesShape) {
  const std::string frame = "\xDA\xC4\xC2\xBF\xB3\xC0\xC1\xD9\xC3\xC5\xB4\xCD\xBA\xC9";
  EXPECT_EQ(Translate(frame, Charset::Ascii), "+-++|++++++=|+");
  EXPECT_EQ(Translate("JOS\x90 \xB1\xDB\xFF\x82\x01", Charset::LineDrawing), "JOS? ## ??");
}

// GT_CHARSET overrides the locale; an unknown value leaves the locale's.
TEST(Translate, GtCharsetChoosesOverTheLocale) {
  struct Case {
    const char* setting;
    Charset locale;
    Charset chosen;
  };
  const std::vector<Case> cases = {
      {nullptr, Charset::LineDrawing, Charset::LineDrawing},
      {"utf-8", Charset::LineDrawing, Charset::Utf8},
      {"UTF8", Charset::LineDrawing, Charset::Utf8},
      {"cp437", Charset::Utf8, Charset::Cp437},
      {"ASCII", Charset::Utf8, Charset::Ascii},
      {"latin1", Charset::Utf8, Charset::Utf8},
      {"", Charset::Cp437, Charset::Cp437},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseCharset(c.setting, c.locale), c.chosen)
        << (c.setting == nullptr ? "unset" : c.setting);
  }
}

TEST(SnapshotText, TwentyFiveLinesWithoutTrailingBlanks) {
  Screen s;
  ASSERT_TRUE(s.Locate(3, 1));
  s.Print("\xDA\xC4\xBF  ");
  ASSERT_TRUE(s.Locate(4, 2));
  s.Print("\xB3\x1b[2J\x01");
  ASSERT_TRUE(s.Locate(25, 80));
  s.Print("\x7f", false);

  std::string expected = "\n\n\u250C\u2500\u2510\n \u2502\u2190[2J\u263A\n";
  for (int r = 5; r <= 24; ++r) expected += "\n";
  expected += Blank(79) + "\u2302\n";
  EXPECT_EQ(Snapshot(s, Charset::Utf8), expected);

  std::string raw = "\n\n\xDA\xC4\xBF\n \xB3?[2J?\n";
  for (int r = 5; r <= 24; ++r) raw += "\n";
  raw += Blank(79) + "?\n";
  EXPECT_EQ(Snapshot(s, Charset::Cp437), raw);
}

TEST(SnapshotText, IsWrittenOnceAtTheEnd) {
  std::string sink;
  {
    Screen s(
        std::make_unique<SnapshotOutput>(Charset::Utf8, [&](std::string_view b) { sink += b; }));
    s.Print("hello");
    s.Beep();
    EXPECT_EQ(sink, "");
    s.Finish();
    s.Finish();
  }
  // Up to the last row that is not blank: no trailing blank rows.
  EXPECT_EQ(sink, "hello\n");
}

// A screen whose terminal output collects its bytes.
struct TerminalFixture : ::testing::Test {
  std::string sink;
  std::unique_ptr<Screen> Make(const std::string& name, Charset charset, int rows = 25) {
    auto out =
        TerminalOutput::Open(name, charset, rows, 1, [this](std::string_view b) { sink += b; });
    if (!out) return nullptr;
    return std::make_unique<Screen>(std::move(out));
  }
};

TEST_F(TerminalFixture, TextBytesNeverReachTheTerminalAsControls) {
  auto s = Make("xterm", Charset::LineDrawing);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Locate(3, 5));
  s->Print("\x1b[2J\a\x9b", false);
  // The placement and colour 7 (an 8-colour terminal: sgr0, then setaf 7),
  // then the text with every control byte as '?'.
  EXPECT_EQ(sink, "\x1b[3;5H\x1b(B\x1b[m\x1b[37m?[2J??");
  sink.clear();
  s->Beep();
  EXPECT_EQ(sink, "\a");

  sink.clear();
  s->Print("\x1b\xB3", false);
  auto u = Make("xterm", Charset::Utf8);
  u->Print("\x1b\xB3", false);
  // Outside UTF-8 the frame's glyph goes through the line-drawing set.
  EXPECT_EQ(sink, "?\x1b(0x\x1b[1;1H\x1b(B\x1b[m\x1b[37m\u2190\u2502");
}

TEST_F(TerminalFixture, ColoursFollowTheTerminal) {
  struct Case {
    std::string terminal;
    int color;
    std::string sequence;
  };
  const std::vector<Case> cases = {
      {"xterm", 12, "\x1b(B\x1b[m\x1b[1m\x1b[31m"},  // 8 colours: bold + red
      {"xterm", 6, "\x1b(B\x1b[m\x1b[33m"},          // brown is dark yellow
      {"xterm-256color", 12, "\x1b[91m"},
      {"xterm-256color", 9, "\x1b[94m"},
      {"xterm-256color", 1, "\x1b[34m"},
      {"xterm-256color", 3, "\x1b[36m"},
      {"no-such-terminal-here", 14, "\x1b[0;1;33m"},  // plain ANSI
      {"no-such-terminal-here", 4, "\x1b[0;31m"},
  };
  for (const Case& c : cases) {
    sink.clear();
    auto s = Make(c.terminal, Charset::Utf8);
    ASSERT_TRUE(s) << c.terminal;
    s->SetColor(c.color);
    s->Print("x", false);
    EXPECT_EQ(sink, "\x1b[1;1H" + c.sequence + "x") << c.terminal << " " << c.color;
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
  EXPECT_EQ(sink.find("$<"), std::string::npos) << sink;
  EXPECT_EQ(sink.substr(0, 6), "\x1b[2;2H");
}

TEST_F(TerminalFixture, TheCursorIsPlacedOnlyWhenItMovedAway) {
  auto s = Make("xterm-256color", Charset::Utf8);
  s->Print("ab", false);
  s->Print("c", false);
  s->Locate(1, 4);
  s->Print("d");
  s->Print("e", false);
  EXPECT_EQ(sink, "\x1b[1;1H\x1b[37mabcd\x1b[2;1He");
  sink.clear();
  // After column 80 the terminal's margin rule is not relied on.
  s->Locate(2, 79);
  s->Print("fgh", false);
  EXPECT_EQ(sink, "\x1b[2;79Hfg\x1b[3;1Hh");
}

TEST_F(TerminalFixture, ScrollingScrollsTheTerminal) {
  auto s = Make("xterm", Charset::Utf8, 25);
  s->Locate(25, 1);
  s->Print("a");
  s->Print("b", false);
  EXPECT_EQ(sink, "\x1b[25;1H\x1b(B\x1b[m\x1b[37ma\x1b[25;1H\n\x1b[25;1Hb");

  // A taller terminal scrolls only its top 25 rows.
  sink.clear();
  auto tall = Make("xterm", Charset::Utf8, 40);
  tall->Locate(25, 1);
  tall->Print("a");
  EXPECT_EQ(sink, "\x1b[25;1H\x1b(B\x1b[m\x1b[37ma\x1b[1;25r\x1b[25;1H\n\x1b[1;40r");
}

// Below earlier text the screen's rows are the terminal's rows from top on:
// placements count from there, a scroll moves only those 25 rows, and the
// end leaves the cursor on the line after the last used row, or below the
// screen when its row 25 is used.
TEST_F(TerminalFixture, AScreenBelowEarlierTextKeepsToItsRows) {
  auto out = TerminalOutput::Open("xterm-256color", Charset::Utf8, 40, 6,
                                  [this](std::string_view b) { sink += b; });
  ASSERT_TRUE(out);
  Screen s(std::move(out));
  s.Locate(1, 1);
  s.Print("a", false);
  EXPECT_EQ(sink, "\x1b[6;1H\x1b[37ma");
  sink.clear();
  s.Locate(25, 1);
  s.Print("b");
  EXPECT_EQ(sink, "\x1b[30;1Hb\x1b[6;30r\x1b[30;1H\n\x1b[1;40r");
  sink.clear();
  s.Print("c", false);
  s.Finish();
  EXPECT_EQ(sink, "\x1b[30;1Hc\x1b[30;1H\r\n\x1b(B\x1b[m");
}

TEST_F(TerminalFixture, ATallTerminalWithoutScrollRegionIsRedrawn) {
  // sun: 34 lines, no scroll region.
  auto s = Make("sun", Charset::LineDrawing, 0);
  ASSERT_TRUE(s);
  s->Print("one");
  s->Locate(25, 1);
  s->SetColor(5);
  s->Print("two");
  const std::size_t before = sink.size();
  s->Finish();
  // The end: the line after the last used row, and sgr0.
  EXPECT_EQ(sink.substr(before), "\x1b[25;1H\x1b[m");
  // Row 1 is now blank (its old text overwritten), row 24 holds "two".
  EXPECT_NE(sink.find("\x1b[1;1H" + Blank(80)), std::string::npos) << sink;
  EXPECT_NE(sink.find("\x1b[24;1Htwo" + Blank(77)), std::string::npos) << sink;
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
  const std::string room = "\r" + std::string(24, '\n');
  struct Case {
    const char* term;
    std::string out;
  };
  const std::vector<Case> cases = {
      // Room for 25 rows first; at the end the line after the last used
      // row and sgr0.
      {"xterm-256color", room + "\x1b[2;3H\x1b[92m\u2500\u2190\x1b[3;1H\x1b(B\x1b[m"},
      {"no-such-terminal-here", room + "\x1b[2;3H\x1b[0;1;32m\u2500\u2190\x1b[3;1H\x1b[0m"},
      // A terminal that cannot place the cursor gets the snapshot.
      {"dumb", "\n  \u2500\u2190\n"},
  };
  for (const Case& c : cases) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);  // the bytes exactly as written
    tcsetattr(slave, TCSANOW, &raw);
    EXPECT_EQ(RunChild(slave, master, c.term, "C.UTF-8"), c.out) << c.term;
  }
}

// A terminal taller than 25 rows is asked where its cursor is after the room
// is made: the screen's rows are the 25 rows that end there. A terminal that
// does not answer gets the screen on its bottom rows.
TEST(ProcessOutput, ATallTerminalIsAskedWhereTheRoomIs) {
  struct Case {
    std::string answer;  // what the terminal answers to ESC [ 6 n; empty: nothing
    std::string afterRequest;
    int topRow;
  };
  const std::vector<Case> cases = {
      {"\x1b[30;1R", "", 6},
      {"", std::string(15, '\n'), 16},
  };
  for (const Case& c : cases) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 100;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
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
    close(slave);
    std::string out;
    bool answered = false;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      if (!answered && !c.answer.empty() && out.find("\x1b[6n") != std::string::npos) {
        ASSERT_EQ(write(master, c.answer.data(), c.answer.size()),
                  static_cast<ssize_t>(c.answer.size()));
        answered = true;
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    const std::string row = std::to_string(c.topRow + 1);
    const std::string end = std::to_string(c.topRow + 2);
    EXPECT_EQ(out, "\r" + std::string(24, '\n') + "\x1b[6n" + c.afterRequest + "\x1b[" + row +
                       ";3H\x1b[37mx\x1b[" + end + ";1H\x1b(B\x1b[m")
        << c.topRow;
  }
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
