// The screen on a real terminal: the built quorvane runs in a tmux pane of a
// given size, TERM and locale, after earlier output of the shell, and what the
// pane shows is compared, cell by cell, with the screen model of the same run.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "tests/support/gt_fixture.h"
#include "tests/support/tmux_pane.h"
#include "upgrade/run.h"

namespace {

using gttest::Cells;
using gttest::DosLines;
using gttest::GtDir;
using gttest::PaneCell;
using gttest::Quoted;
using gttest::Shell;
using gttest::Tmux;
using gttest::UserRecordBytes;
using gttest::WriteBytes;

// The caller JOSÉ SMITH (É is byte 0x90) answers all of questionnaire 5.
void MakeRunnable(GtDir& dir) {
  const std::string name = "JOS\x90 SMITH";
  dir.WriteCaller("1 " + name);
  dir.WriteUsers({UserRecordBytes("SYSOP", "", 'Z'), UserRecordBytes("MARY JONES", "Boston", 'A'),
                  UserRecordBytes(name,
                                  "Montr\x82"
                                  "al",
                                  'A')});
  WriteBytes(dir / "ANSWER5.BBS", DosLines({"<< " + name + " >>", "Yes", "."}));
  WriteBytes(dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hi @FIRST@ of @CITY@"}));
}

// The final screen of the same run as the model draws it.
struct ModelRun {
  GtDir dir;
  gttest::InProcessRun run{dir};
  explicit ModelRun(const std::string& tail) {
    MakeRunnable(dir);
    run.Run(tail);
  }
};

// What the pane shows for a glyph of the screen: the code page 437 glyph in
// UTF-8; in the line-drawing set its vt100 letter (marked by SO, as tmux
// captures it) for the frame; otherwise ASCII, with '?' for the rest.
std::string Shown(unsigned char ch, const std::string& charset, bool lineDrawing) {
  if (charset == "utf-8") return std::string(console::Cp437ToUtf8(ch));
  if (lineDrawing) {
    const std::string frame = "\xDA\xC4\xC2\xBF\xB3\xC0\xC1\xD9\xC3\xC5\xB4";
    const std::string letters = "lqwkxmvjtnu";
    const std::size_t at = frame.find(static_cast<char>(ch));
    if (at != std::string::npos) return std::string("\x0E") + letters[at];
  }
  if (ch == 0xC4) return "-";
  if (ch == 0xB3) return "|";
  if (ch >= 0xB4 && ch <= 0xDA) return "+";
  if (ch == 0x00) return " ";
  if (ch >= 0x20 && ch < 0x7F) return std::string(1, static_cast<char>(ch));
  return "?";
}

// Cells with the line-drawing marks of a capture: SO ... SI around the
// letters of the set; a cell in it gets "\x0E" in front of its letter.
std::vector<PaneCell> MarkedCells(const std::string& line, PaneCell& pen) {
  std::string text;
  bool& acs = pen.acs;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\x1b') {
      // An escape sequence goes through whole, up to its final letter.
      std::size_t end = line.find_first_not_of("[0123456789;", i + 1);
      if (end == std::string::npos) end = line.size() - 1;
      text += line.substr(i, end - i + 1);
      i = end;
    } else if (c == '\x0E') {
      acs = true;
    } else if (c == '\x0F') {
      acs = false;
    } else if (acs) {
      text += '\x01';
      text += c;
    } else {
      text += c;
    }
  }
  std::vector<PaneCell> cells = Cells(text, pen);
  std::vector<PaneCell> out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].glyph == "\x01" && i + 1 < cells.size()) {
      cells[i + 1].glyph = "\x0E" + cells[i + 1].glyph;
      continue;
    }
    out.push_back(cells[i]);
  }
  return out;
}

// The colour a PC colour shows as: 16-colour terminals the bright colour,
// 8-colour ones bold with the base colour, vt100 bold only.
void ExpectColour(const PaneCell& cell, int pc, int colours, const std::string& where) {
  const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const int base = ansi[pc & 7];
  if (colours >= 16) {
    EXPECT_EQ(cell.fg, pc < 8 ? base : base + 8) << where;
    EXPECT_FALSE(cell.bold) << where;
  } else {
    EXPECT_EQ(cell.fg, colours == 0 ? -1 : base) << where;
    EXPECT_EQ(cell.bold, pc >= 8) << where;
  }
}

struct Case {
  int width;
  int height;
  int earlierLines;  // printed by the shell before quorvane
  std::string term;
  int colours;  // what TERM's entry offers: 256, 8 or 0
  std::string lang;
  std::string gtCharset;  // empty: not set
  std::string charset;    // what the screen must come out as: utf-8, line or ascii
};

// The shell script of a pane: earlier output, the run, then a check of the
// terminal left behind: text written after the run, and the echo setting.
std::string Script(const Case& c, const GtDir& dir) {
  std::string env;
  for (const auto& [k, v] : dir.Env()) env += "export " + k + "=" + Quoted(v) + "; ";
  env += "export TERM=" + c.term + " LANG=" + c.lang + "; unset LC_ALL LC_CTYPE; ";
  if (!c.gtCharset.empty()) env += "export GT_CHARSET=" + c.gtCharset + "; ";
  return "i=1; while [ $i -le " + std::to_string(c.earlierLines) +
         " ]; do echo earlier $i; i=$((i+1)); done; " + env +
         Quoted(gttest::BinaryPath("quorvane")) +
         " 5 A B 3; $TM wait-for -S ran; $TM wait-for go; echo AFTER; stty -a | tr ' ;' '\\n\\n' | "
         "grep -x -- '-\\{0,1\\}echo'; $TM wait-for -S after; exec sleep 100000";
}

// One run of quorvane in a pane, checked against the model's screen; an
// assertion that fails ends only this case.
void CheckPane(const Case& c) {
  ModelRun model("5 A B 3");
  GtDir dir;
  MakeRunnable(dir);
  Tmux tmux(c.width, c.height, Script(c, dir));
  tmux.WaitFor("ran");
  const auto [cursorX, cursorY] = tmux.Cursor();
  const std::vector<std::string> all = tmux.Capture(true);
  // The earlier lines are all there, in order, and the screen follows them.
  const int history = static_cast<int>(all.size()) - c.height;
  int top = 0;
  for (int i = 1; i <= c.earlierLines; ++i) {
    ASSERT_EQ(all.at(static_cast<std::size_t>(i - 1)), "earlier " + std::to_string(i));
  }
  top = c.earlierLines;
  const int lastUsed = 14;
  // The cursor stands on the line after the screen's last used row.
  EXPECT_EQ(cursorX, 0);
  EXPECT_EQ(history + cursorY, top + lastUsed);
  // Row by row and cell by cell, the model's screen.
  PaneCell pen;
  for (int i = 0; i < top; ++i) MarkedCells(all.at(static_cast<std::size_t>(i)), pen);
  for (int r = 1; r <= console::Rows; ++r) {
    const std::vector<PaneCell> cells =
        MarkedCells(all.at(static_cast<std::size_t>(top + r - 1)), pen);
    for (int col = 1; col <= console::Columns; ++col) {
      const console::Cell& m = model.run.screen.At(r, col);
      const std::string where = "row " + std::to_string(r) + " column " + std::to_string(col);
      const std::string want = Shown(m.ch, c.charset, c.charset == "line");
      const PaneCell got = static_cast<std::size_t>(col) <= cells.size()
                               ? cells[static_cast<std::size_t>(col - 1)]
                               : PaneCell{};
      ASSERT_EQ(got.glyph, want) << where;
      if (m.ch != ' ') ExpectColour(got, m.color, c.colours, where);
      // Every cell of the rows the screen uses is on the PC's black
      // background, so it reads the same on a light terminal theme.
      if (c.colours > 0 && r <= lastUsed) {
        EXPECT_EQ(got.bg, 0) << where;
      }
      if (r > lastUsed) {
        EXPECT_EQ(got.bg, -1) << where;
      }
    }
  }
  // Text written after the run has the terminal's own colours; typed keys
  // are echoed again.
  tmux.Signal("go");
  tmux.WaitFor("after");
  const std::vector<std::string> end = tmux.Capture(true);
  PaneCell endPen;
  std::size_t afterLine = end.size();
  for (std::size_t i = 0; i < end.size(); ++i) {
    const std::vector<PaneCell> cells = MarkedCells(end[i], endPen);
    std::string text;
    for (const PaneCell& cell : cells) text += cell.glyph;
    if (text != "AFTER") continue;
    afterLine = i;
    for (const PaneCell& cell : cells) {
      EXPECT_EQ(cell.fg, -1) << "text after the run in colour " << cell.fg;
      EXPECT_EQ(cell.bg, -1) << "text after the run on background " << cell.bg;
      EXPECT_FALSE(cell.bold) << "text after the run in bold";
    }
  }
  ASSERT_LT(afterLine, end.size());
  EXPECT_EQ(static_cast<int>(afterLine), top + lastUsed);
  const auto after = end.begin() + static_cast<std::ptrdiff_t>(afterLine);
  ASSERT_NE(after + 1, end.end());
  EXPECT_EQ(*(after + 1), "echo");
}

TEST(TmuxScreen, DrawnBelowEarlierTextAndPutBack) {
  const std::vector<Case> cases = {
      {80, 25, 0, "xterm-256color", 256, "C.UTF-8", "", "utf-8"},
      {80, 25, 10, "xterm", 8, "C.UTF-8", "", "utf-8"},
      {120, 40, 100, "xterm-256color", 256, "C.UTF-8", "", "utf-8"},
      {120, 40, 3, "xterm", 8, "C", "", "line"},
      {80, 25, 5, "vt100", 0, "C", "", "line"},
      {80, 25, 5, "linux", 8, "C", "", "line"},
      {80, 25, 5, "xterm-256color", 256, "C", "utf-8", "utf-8"},
      {80, 25, 5, "xterm-256color", 256, "C.UTF-8", "ascii", "ascii"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.term + " " +
                 c.lang + " GT_CHARSET=" + c.gtCharset);
    CheckPane(c);
  }
}

}  // namespace

namespace {

// The pane's text without attributes, once it holds what; polls the pane.
std::string WaitForText(Tmux& tmux, const std::string& what) {
  for (int i = 0; i < 3000; ++i) {
    const std::string text = tmux.Run("capture-pane -p -S -");
    if (text.find(what) != std::string::npos) return text;
    usleep(10000);
  }
  throw std::runtime_error("the pane never showed " + what);
}

// A terminal smaller than 80x25 gets nothing while the run goes on and the
// snapshot at the end, exactly as a pipe gets it.
TEST(TmuxScreen, ASmallTerminalGetsTheSnapshotAtTheEnd) {
  const Case c{60, 20, 2, "xterm-256color", 256, "C.UTF-8", "", "utf-8"};
  GtDir piped;
  MakeRunnable(piped);
  auto env = piped.Env();
  env["TERM"] = "xterm-256color";
  const std::string snapshot = gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, env).out;
  ASSERT_NE(snapshot.find("Thanks for using Quorvane"), std::string::npos) << snapshot;

  GtDir dir;
  MakeRunnable(dir);
  Tmux tmux(c.width, c.height, Script(c, dir));
  tmux.WaitFor("ran");
  const std::string all = tmux.Run("capture-pane -p -e -J -S -");
  // No escape at all: no colour, no placement; the snapshot follows the
  // earlier lines, its long rows wrapped by the terminal.
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
  EXPECT_EQ(all.rfind("earlier 1\nearlier 2\n" + snapshot, 0), 0u) << all;
}

// After the run: text written by the shell has the terminal's own colours
// and typed keys are echoed again. line, when not negative, is where that
// text must stand (lines that the terminal wrapped count once): the line
// after the screen's last used row.
void ExpectPutBack(Tmux& tmux, int line) {
  tmux.Signal("go");
  tmux.WaitFor("after");
  const std::vector<std::string> end = tmux.Capture(true, true);
  PaneCell pen;
  bool found = false;
  for (std::size_t i = 0; i < end.size(); ++i) {
    const std::vector<PaneCell> cells = MarkedCells(end[i], pen);
    std::string text;
    for (const PaneCell& cell : cells) text += cell.glyph;
    if (text != "AFTER") continue;
    found = true;
    for (const PaneCell& cell : cells) {
      EXPECT_EQ(cell.fg, -1) << "text after the run in colour " << cell.fg;
      EXPECT_EQ(cell.bg, -1) << "text after the run on background " << cell.bg;
      EXPECT_FALSE(cell.bold) << "text after the run in bold";
    }
    if (line >= 0) {
      EXPECT_EQ(static_cast<int>(i), line);
    }
    ASSERT_LT(i + 1, end.size());
    EXPECT_EQ(end[i + 1], "echo");
  }
  EXPECT_TRUE(found) << "no AFTER line";
}

// While the screen is drawn, keys typed on the terminal are not echoed into
// it, even when standard input is not the terminal; a signal that ends the
// program puts the terminal back as a normal end does: an interrupt or a
// terminate ends the run where it waits, another signal ends the program.
TEST(TmuxScreen, NoEchoWhileDrawnAndASignalPutsTheTerminalBack) {
  for (const std::string signal : {"USR1", "INT", "TERM", "QUIT"}) {
    SCOPED_TRACE(signal);
    const Case c{80, 25, 1, "xterm-256color", 256, "C.UTF-8", "", "utf-8"};
    GtDir dir;
    MakeRunnable(dir);
    WriteBytes(dir / "QUORVANE.LOG", "");
    gttest::Holder host([&](std::vector<dos::File>& files) {
      files.push_back(dos::File::Open((dir / "QUORVANE.LOG").string(), dos::Mode::Append,
                                      dos::Share::DenyAll, dos::ProcessEnvironment()));
    });
    std::string script = Script(c, dir);
    script.replace(script.find(" 5 A B 3;"), 9, " 5 A B 3 </dev/null;");
    Tmux tmux(c.width, c.height, script);
    WaitForText(tmux, "Network has file locked");
    EXPECT_NE(Shell("stty -F " + tmux.Tty() + " -a").find("-echo "), std::string::npos);
    tmux.Run("send-keys typed-keys");
    // The keys reach the terminal's input; the screen goes on without them.
    const std::string during = WaitForText(tmux, "Network has file locked");
    EXPECT_EQ(during.find("typed-keys"), std::string::npos) << during;

    const std::string shell = tmux.Run("display -p '#{pane_pid}'");
    Shell("kill -" + signal + " $(ps -o pid= --ppid " + shell.substr(0, shell.find('\n')) + ")");
    tmux.WaitFor("ran");
    ExpectPutBack(tmux, -1);
  }
}

// A stop leaves its message in light red on row 22; the shell's next line
// is the one after it, in the terminal's own colours.
TEST(TmuxScreen, AStopPutsTheTerminalBack) {
  const Case c{80, 25, 2, "xterm", 8, "C.UTF-8", "", "utf-8"};
  GtDir dir;
  MakeRunnable(dir);
  std::filesystem::remove(dir / "GTUSER.BBS");
  Tmux tmux(c.width, c.height, Script(c, dir));
  tmux.WaitFor("ran");
  const std::string text = tmux.Run("capture-pane -p -S -");
  EXPECT_NE(text.find("GTUSER.BBScould not be found - ABORTING"), std::string::npos) << text;
  ExpectPutBack(tmux, c.earlierLines + 22);
}

}  // namespace

namespace {

constexpr const char* WaitingLine = "Network has file locked";
constexpr const char* BannerLine = "Quorvane v2.00 of 5/22/1994.";

// The caller of MakeRunnable with QUORVANE.LOG held by another node, so the
// run waits at its first log line until the holder lets go.
struct HeldLog {
  explicit HeldLog(const GtDir& dir)
      : host([&dir](std::vector<dos::File>& files) {
          files.push_back(dos::File::Open((dir / "QUORVANE.LOG").string(), dos::Mode::Append,
                                          dos::Share::DenyAll, dos::ProcessEnvironment()));
        }) {}
  void Release() {
    if (held) host.Release();
    held = false;
  }
  gttest::Holder host;
  bool held = true;
};

// The model of a run that waits for the held log until the waiting line
// has been shown lines times.
struct WaitModel {
  GtDir dir;
  gttest::InProcessRun run{dir};
  explicit WaitModel(int lines) {
    MakeRunnable(dir);
    WriteBytes(dir / "QUORVANE.LOG", "");
    HeldLog log(dir);
    upgrade::Platform p = run.MakePlatform();
    p.pause = [&](int waitMs) {
      run.clockMs += waitMs;
      if (run.clockMs >= (lines - 1) * 1000 + 500) log.Release();
      return false;
    };
    try {
      upgrade::Run(p, "5 A B 3");
    } catch (const upgrade::RunEnd&) {
    }
  }
};

// Every line of a capture with colours, read into cells; the pen carries the
// attributes from line to line as the capture gives them.
std::vector<std::vector<PaneCell>> PaneLines(const std::vector<std::string>& lines) {
  std::vector<std::vector<PaneCell>> out;
  PaneCell pen;
  for (const std::string& line : lines) out.push_back(MarkedCells(line, pen));
  return out;
}

// The glyphs of a line without the blanks that end it.
std::string Text(const std::vector<PaneCell>& cells) {
  std::string text;
  for (const PaneCell& cell : cells) text += cell.glyph;
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Rows from to to of the model's screen against the pane's lines from top
// on (top is the line of row 1): glyph, colour and the black background of
// every cell up to the last used row (UTF-8, a 256-colour terminal).
void ExpectScreen(const std::vector<std::vector<PaneCell>>& pane, std::size_t top,
                  const console::Screen& model, int from, int to) {
  int lastUsed = 0;
  for (int r = 1; r <= console::Rows; ++r) {
    if (model.RowText(r).find_first_not_of(std::string(" \0", 2)) != std::string::npos) {
      lastUsed = r;
    }
  }
  for (int r = from; r <= to; ++r) {
    const std::size_t at = top + static_cast<std::size_t>(r - 1);
    ASSERT_LT(at, pane.size()) << "row " << r;
    const std::vector<PaneCell>& cells = pane[at];
    for (int col = 1; col <= console::Columns; ++col) {
      const console::Cell& m = model.At(r, col);
      const std::string where = "row " + std::to_string(r) + " column " + std::to_string(col);
      const PaneCell got = static_cast<std::size_t>(col) <= cells.size()
                               ? cells[static_cast<std::size_t>(col - 1)]
                               : PaneCell{};
      ASSERT_EQ(got.glyph, Shown(m.ch, "utf-8", false)) << where;
      if (m.ch != ' ') ExpectColour(got, m.color, 256, where);
      if (r <= lastUsed) {
        ASSERT_EQ(got.bg, 0) << where;
      }
    }
  }
}

// The line of the last banner in the pane's lines: row 1 of the screen
// drawn last.
std::size_t LastBanner(const std::vector<std::vector<PaneCell>>& pane) {
  for (std::size_t i = pane.size(); i-- > 0;) {
    if (Text(pane[i]).find(BannerLine) != std::string::npos) return i;
  }
  throw std::runtime_error("no banner in the pane");
}

// The waiting lines from line top on (the right panel may be written over
// their ends).
int WaitingLines(const std::vector<std::vector<PaneCell>>& pane, std::size_t top) {
  int n = 0;
  for (std::size_t i = top; i < pane.size(); ++i) {
    n += Text(pane[i]).rfind("Network has file locked", 0) == 0 ? 1 : 0;
  }
  return n;
}

// The pane's text once it holds what, polled for at most limitMs.
std::string WaitForTextWithin(Tmux& tmux, const std::string& what, int limitMs) {
  for (int waitedMs = 0; waitedMs < limitMs; waitedMs += 20) {
    const std::string text = tmux.Run("capture-pane -p -J -S -");
    if (text.find(what) != std::string::npos) return text;
    usleep(20000);
  }
  throw std::runtime_error("the pane never showed " + what + ":\n" +
                           tmux.Run("capture-pane -p -J -S -"));
}

// The shell lines that start the run in a pane: earlier output, then the
// environment of dir.
std::string Prelude(const GtDir& dir, int earlierLines) {
  std::string env;
  for (const auto& [k, v] : dir.Env()) env += "export " + k + "=" + Quoted(v) + "; ";
  env += "export TERM=xterm-256color LANG=C.UTF-8; unset LC_ALL LC_CTYPE GT_CHARSET; ";
  return "i=1; while [ $i -le " + std::to_string(earlierLines) +
         " ]; do echo earlier $i; i=$((i+1)); done; " + env;
}

const std::string EchoCheck =
    "echo AFTER; stty -a | tr ' ;' '\\n\\n' | grep -x -- '-\\{0,1\\}echo'; $TM wait-for -S after; "
    "exec sleep 100000";

bool EchoOff(Tmux& tmux) {
  return Shell("stty -F " + tmux.Tty() + " -a").find("-echo ") != std::string::npos;
}

// A Linux-side cause of a failure (the sysop base's GTMSGS directory is
// missing) with standard error on the terminal: the screen is exactly the
// model's, and the stderr line comes whole on the lines below it, after the
// terminal is put back.
TEST(TmuxScreen, TheStandardErrorLineComesBelowTheScreen) {
  struct Size {
    int width;
    int height;
    int earlierLines;
  };
  for (const Size size : {Size{80, 25, 2}, Size{120, 40, 3}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    GtDir modelDir;
    MakeRunnable(modelDir);
    std::filesystem::remove_all(modelDir / "SYSOP" / "GTMSGS");
    gttest::InProcessRun model(modelDir);
    model.Run("5 A B 3");
    int lastUsed = 0;
    for (int r = 1; r <= console::Rows; ++r) {
      if (!model.Row(r).empty()) lastUsed = r;
    }
    ASSERT_NE(model.Row(lastUsed).find("Please inform author."), std::string::npos);

    GtDir dir;
    MakeRunnable(dir);
    std::filesystem::remove_all(dir / "SYSOP" / "GTMSGS");
    Tmux tmux(size.width, size.height,
              Prelude(dir, size.earlierLines) + Quoted(gttest::BinaryPath("quorvane")) +
                  " 5 A B 3; $TM wait-for -S ran; $TM wait-for go; " + EchoCheck);
    tmux.WaitFor("ran");
    const auto pane = PaneLines(tmux.Capture(true, true));
    const std::size_t top = static_cast<std::size_t>(size.earlierLines);
    ExpectScreen(pane, top, model.screen, 1, lastUsed);
    const std::string expected = "quorvane: D:\\GT\\SYSOP\\GTMSGS: no such directory " +
                                 dir.root.string() +
                                 "/SYSOP/GTMSGS (create it, or correct the path)";
    ASSERT_LT(top + static_cast<std::size_t>(lastUsed), pane.size());
    const std::vector<PaneCell>& line = pane[top + static_cast<std::size_t>(lastUsed)];
    EXPECT_EQ(Text(line), expected);
    for (const PaneCell& cell : line) {
      EXPECT_EQ(cell.fg, -1);
      EXPECT_EQ(cell.bg, -1);
    }
    ExpectPutBack(tmux, size.earlierLines + lastUsed + 1);  // after the stderr line
  }
}

// A run started in the background of a shell with job control (stty
// tostop) never stops: it changes no terminal mode, draws nothing while it
// runs, waits for a held file without touching the terminal, and prints the
// snapshot at its end, as with standard output in a file.
TEST(TmuxScreen, ABackgroundRunNeverStopsAndPrintsTheSnapshot) {
  GtDir dir;
  MakeRunnable(dir);
  WriteBytes(dir / "QUORVANE.LOG", "");
  HeldLog log(dir);
  Tmux tmux(80, 25,
            Prelude(dir, 2) + "stty tostop; stty -g > " + Quoted((dir / "modes.before").string()) +
                "; set -m; " + Quoted(gttest::BinaryPath("quorvane")) +
                " 5 A B 3 & wait $!; echo status=$?; stty -g > " +
                Quoted((dir / "modes.after").string()) +
                "; $TM wait-for -S ran; exec sleep 100000");
  usleep(1500 * 1000);
  // Still running: nothing on the terminal yet but the earlier lines.
  EXPECT_EQ(tmux.Run("capture-pane -p -J -S -").find("Quorvane"), std::string::npos);
  log.Release();
  const std::string text = WaitForTextWithin(tmux, "status=0", 10000);
  tmux.WaitFor("ran");
  const std::string colours = tmux.Run("capture-pane -p -e -J -S -");
  EXPECT_EQ(colours.find('\x1b'), std::string::npos) << colours;
  EXPECT_NE(text.find(WaitingLine), std::string::npos) << text;
  EXPECT_LT(text.find("Thanks for using Quorvane"), text.find("status=0")) << text;
  EXPECT_EQ(text.rfind("earlier 1\nearlier 2\n" + std::string(24, ' ') + BannerLine, 0), 0u)
      << text;
  EXPECT_EQ(gttest::ReadBytes(dir / "modes.before"), gttest::ReadBytes(dir / "modes.after"));
}

// A terminal of 80x24 shows the screen while the run goes on (here during a
// wait for a held file), rows 1 to 24 as long as row 25 is not reached.
TEST(TmuxScreen, EightyByTwentyFourShowsTheScreenLive) {
  GtDir dir;
  MakeRunnable(dir);
  WriteBytes(dir / "QUORVANE.LOG", "");
  HeldLog log(dir);
  Tmux tmux(80, 24,
            Prelude(dir, 2) + Quoted(gttest::BinaryPath("quorvane")) +
                " 5 A B 3; $TM wait-for -S ran; $TM wait-for go; " + EchoCheck);
  WaitForTextWithin(tmux, WaitingLine, 10000);
  EXPECT_TRUE(EchoOff(tmux));
  {
    // Rows 1 to 9 as they end up; the waiting line below them, on the
    // screen's rows.
    const auto live = PaneLines(tmux.Capture(true, true));
    ASSERT_EQ(LastBanner(live), 2u);
    const WaitModel model(1);
    ExpectScreen(live, 2, model.run.screen, 1, 9);
    std::size_t waiting = 0;
    for (std::size_t i = 2; i < live.size(); ++i) {
      if (Text(live[i]).rfind("Network has file locked... waiting to unlock", 0) == 0) waiting = i;
    }
    EXPECT_GE(waiting, 2u + 9u) << tmux.Run("capture-pane -p -J -S -");
    EXPECT_LT(waiting, 2u + 24u);
  }
  usleep(1200 * 1000);
  log.Release();
  tmux.WaitFor("ran");
  const auto pane = PaneLines(tmux.Capture(true, true));
  ASSERT_EQ(LastBanner(pane), 2u);
  const int lines = WaitingLines(pane, 2);
  EXPECT_GE(lines, 2);
  const WaitModel model(lines);
  ExpectScreen(pane, 2, model.run.screen, 1, 24);
  int lastUsed = 0;
  for (int r = 1; r <= console::Rows; ++r) {
    if (!model.run.Row(r).empty()) lastUsed = r;
  }
  ASSERT_LT(lastUsed, 24);
  ExpectPutBack(tmux, 2 + lastUsed);
}

// Ctrl-Z during a wait puts the terminal back for the shell (echo on, the
// shell's lines below the screen); fg draws the screen again whole below
// the shell's lines, with echo off again, and the run ends as the model's.
TEST(TmuxScreen, CtrlZAndFgDrawTheScreenAgainBelowTheShellsLines) {
  GtDir dir;
  MakeRunnable(dir);
  WriteBytes(dir / "QUORVANE.LOG", "");
  HeldLog log(dir);
  const std::string run = Quoted(gttest::BinaryPath("quorvane")) + " 5 A B 3";
  Tmux tmux(80, 30,
            Prelude(dir, 3) + "exec bash --norc -c " +
                Quoted("set -m; " + run +
                       "; echo after the stop; $TM wait-for -S stopped; $TM wait-for resume; fg; "
                       "$TM wait-for -S ran; $TM wait-for go; " +
                       EchoCheck));
  WaitForTextWithin(tmux, WaitingLine, 10000);
  tmux.Run("send-keys C-z");
  tmux.WaitFor("stopped");
  // The shell has the terminal back: echo on, its lines after the screen's.
  EXPECT_FALSE(EchoOff(tmux));
  const std::string stopped = tmux.Run("capture-pane -p -J -S -");
  const std::size_t stopAt = stopped.find("after the stop");
  ASSERT_NE(stopAt, std::string::npos) << stopped;
  EXPECT_NE(stopped.find("Stopped"), std::string::npos) << stopped;
  EXPECT_GT(stopAt, stopped.rfind(WaitingLine)) << stopped;
  tmux.Signal("resume");
  for (int i = 0; i < 500 && !EchoOff(tmux); ++i) usleep(10000);
  EXPECT_TRUE(EchoOff(tmux));
  usleep(1200 * 1000);
  log.Release();
  tmux.WaitFor("ran");
  const std::vector<std::string> raw = tmux.Capture(true, true);
  const auto pane = PaneLines(raw);
  const std::size_t top = LastBanner(pane);
  // The earlier lines are intact; the shell's lines are above the screen.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Text(pane[i]), "earlier " + std::to_string(i + 1));
  std::size_t shellLine = 0;
  for (std::size_t i = 0; i < pane.size(); ++i) {
    if (Text(pane[i]).find("after the stop") != std::string::npos) shellLine = i;
  }
  EXPECT_GT(top, shellLine);
  const WaitModel model(WaitingLines(pane, top));
  ExpectScreen(pane, top, model.run.screen, 1, console::Rows);
  int lastUsed = 0;
  for (int r = 1; r <= console::Rows; ++r) {
    if (!model.run.Row(r).empty()) lastUsed = r;
  }
  ExpectPutBack(tmux, static_cast<int>(top) + lastUsed);
}

// A size change during a wait: a window that grows gets the screen drawn
// again where it stands, whole and from the model, the earlier text intact;
// one that becomes too small is no longer drawn on, and the run prints the
// snapshot at its end.
TEST(TmuxScreen, AResizeDrawsTheScreenAgainOrGivesTheSnapshot) {
  struct Resize {
    int width;
    int height;
    bool live;
  };
  for (const Resize c : {Resize{100, 40, true}, Resize{70, 20, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    GtDir dir;
    MakeRunnable(dir);
    WriteBytes(dir / "QUORVANE.LOG", "");
    HeldLog log(dir);
    Tmux tmux(80, 30,
              Prelude(dir, 40) + Quoted(gttest::BinaryPath("quorvane")) +
                  " 5 A B 3; $TM wait-for -S ran; $TM wait-for go; " + EchoCheck);
    WaitForTextWithin(tmux, WaitingLine, 10000);
    tmux.Run("resize-window -x " + std::to_string(c.width) + " -y " + std::to_string(c.height));
    usleep(1200 * 1000);
    log.Release();
    tmux.WaitFor("ran");
    const auto pane = PaneLines(tmux.Capture(true, true));
    for (std::size_t i = 0; i < 40; ++i) {
      ASSERT_EQ(Text(pane.at(i)), "earlier " + std::to_string(i + 1));
    }
    if (c.live) {
      const std::size_t top = LastBanner(pane);
      EXPECT_EQ(top, 40u);
      const WaitModel model(WaitingLines(pane, top));
      ExpectScreen(pane, top, model.run.screen, 1, console::Rows);
      int lastUsed = 0;
      for (int r = 1; r <= console::Rows; ++r) {
        if (!model.run.Row(r).empty()) lastUsed = r;
      }
      ExpectPutBack(tmux, static_cast<int>(top) + lastUsed);
    } else {
      const std::string text = tmux.Run("capture-pane -p -J -S -");
      const std::size_t thanks = text.rfind("Thanks for using Quorvane");
      ASSERT_NE(thanks, std::string::npos) << text;
      // The snapshot at the end, as a pipe gets it, after what was drawn.
      const std::size_t start = text.rfind("\n" + std::string(24, ' ') + BannerLine);
      ASSERT_NE(start, std::string::npos) << text;
      const std::string snapshotText = text.substr(start + 1, thanks - start - 1);
      int lines = 0;
      for (std::size_t at = snapshotText.find(WaitingLine); at != std::string::npos;
           at = snapshotText.find(WaitingLine, at + 1)) {
        ++lines;
      }
      const WaitModel model(lines);
      const std::string snapshot = console::Snapshot(model.run.screen, console::Charset::Utf8);
      EXPECT_EQ(snapshotText + "Thanks for using Quorvane\n",
                snapshot.substr(snapshot.find(BannerLine) - 24))
          << text;
      ExpectPutBack(tmux, -1);
    }
  }
}

}  // namespace
