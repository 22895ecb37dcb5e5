// The screen on a real terminal while the run waits and around it: the
// waiting line, a line for standard error below the screen, a run in the
// background, a terminal of 80x24, Ctrl-Z and fg, and a resize.
#include "tests/reliability/tmux_test.h"

namespace {

using namespace tmuxtest;

constexpr const char* WaitingLine = "Network has file locked";
constexpr const char* BannerLine = "Quorvane v2.00 of 5/22/1994.";

// The caller of MakeRunnable with QUORVANE.LOG held by another node, so the
// run waits at its first log line until the holder lets go.
struct HeldLog {
  explicit HeldLog(const GtDir& dir)
      : host([&dir](std::vector<dos::File>& files) {
          files.push_back(dos::File::Open((dir / "QUORVANE.LOG").string(), dos::Mode::Append,
                                          dos::Share::DenyAll, dos::ProcessEnvironment(), {"/"}));
        }) {}
  void Release() {
    if (held) host.Release();
    held = false;
  }
  gttest::Holder host;
  bool held = true;
};

// A runnable board whose activity log another node holds deny-all: a run
// waits for it until it is let go.
const GtDir& Runnable(GtDir& dir) {
  MakeRunnable(dir);
  WriteBytes(dir / "QUORVANE.LOG", "");
  return dir;
}
struct WaitingBoard {
  GtDir dir;
  HeldLog log{Runnable(dir)};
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
    upgrade::RunContext context = run.MakeContext();
    context.pause = [&](int waitMs, int) {
      run.clockMs += waitMs;
      if (run.clockMs >= (lines - 1) * 1000 + 500) log.Release();
      return false;
    };
    try {
      upgrade::Run(context, "5 A B 3");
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
  gttest::GiveToBoardUser(dir.Env());  // quorvane, started as root, runs as its owner
  std::string env;
  for (const auto& [k, v] : dir.Env()) env += "export " + k + "=" + Quoted(v) + "; ";
  env += "export TERM=xterm-256color LANG=C.UTF-8; unset LC_ALL LC_CTYPE GT_CHARSET; ";
  return "i=1; while [ $i -le " + std::to_string(earlierLines) +
         " ]; do echo earlier $i; i=$((i+1)); done; " + env;
}

const std::string EchoCheck =
    "echo AFTER; stty -a | tr ' ;' '\\n\\n' | grep -x -- '-\\{0,1\\}echo'; $TM wait-for -S after; "
    "exec sleep 100000";

// The script of a run in the foreground after earlier lines: it signals
// "ran" at its end, then waits for "go" before the echo check.
std::string ForegroundRun(const GtDir& dir, int earlierLines) {
  return Prelude(dir, earlierLines) + Quoted(gttest::BinaryPath("quorvane")) +
         " 5 A B 3; $TM wait-for -S ran; $TM wait-for go; " + EchoCheck;
}

bool EchoOff(Tmux& tmux) {
  return Shell("stty -F " + tmux.Tty() + " -a").find("-echo ") != std::string::npos;
}

// After a run that waited for the held log: its screen, drawn below the last
// line of the shell's that holds shellText, is the model's, and the terminal
// is put back below it.
void ExpectWaitScreenBelow(Tmux& tmux, const std::vector<std::vector<PaneCell>>& pane,
                           std::size_t top, const std::string& shellText) {
  std::size_t shellLine = 0;
  for (std::size_t i = 0; i < pane.size(); ++i) {
    if (Text(pane[i]).find(shellText) != std::string::npos) shellLine = i;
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
    Tmux tmux(size.width, size.height, ForegroundRun(dir, size.earlierLines));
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
// tostop) and left there never stops: it changes no terminal mode, draws
// nothing while it runs, waits for a held file without touching the
// terminal, and prints the snapshot at its end, as with standard output in a
// file.
TEST(TmuxScreen, ABackgroundRunNeverStopsAndPrintsTheSnapshot) {
  WaitingBoard board;
  GtDir& dir = board.dir;
  HeldLog& log = board.log;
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

// A run started in the background ("quorvane ... &") and brought to the
// foreground by fg during a wait: nothing is drawn before, then the screen
// whole below the shell's lines, with echo off, and the run ends as the
// model's, the terminal put back.
TEST(TmuxScreen, ABackgroundRunIsDrawnOnceInTheForeground) {
  WaitingBoard board;
  GtDir& dir = board.dir;
  HeldLog& log = board.log;
  const std::string run = Quoted(gttest::BinaryPath("quorvane")) + " 5 A B 3";
  Tmux tmux(80, 30,
            Prelude(dir, 3) + "exec bash --norc -c " +
                Quoted("set -m; " + run +
                       " & echo started in the background; $TM wait-for -S started; $TM "
                       "wait-for resume; fg; $TM wait-for -S ran; $TM wait-for go; " +
                       EchoCheck));
  tmux.WaitFor("started");
  usleep(1200 * 1000);  // waiting for the held log by now
  const std::string before = tmux.Run("capture-pane -p -J -S -");
  EXPECT_EQ(before.find("Quorvane"), std::string::npos) << before;
  EXPECT_FALSE(EchoOff(tmux));
  tmux.Signal("resume");
  WaitForTextWithin(tmux, WaitingLine, 10000);
  for (int i = 0; i < 500 && !EchoOff(tmux); ++i) usleep(10000);
  EXPECT_TRUE(EchoOff(tmux));
  log.Release();
  tmux.WaitFor("ran");
  const auto pane = PaneLines(tmux.Capture(true, true));
  const std::size_t top = LastBanner(pane);
  ExpectWaitScreenBelow(tmux, pane, top, "started in the background");
}

// A terminal of 80x24 shows the screen while the run goes on (here during a
// wait for a held file), rows 1 to 24 as long as row 25 is not reached.
TEST(TmuxScreen, EightyByTwentyFourShowsTheScreenLive) {
  WaitingBoard board;
  GtDir& dir = board.dir;
  HeldLog& log = board.log;
  Tmux tmux(80, 24, ForegroundRun(dir, 2));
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
  WaitingBoard board;
  GtDir& dir = board.dir;
  HeldLog& log = board.log;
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
  ExpectWaitScreenBelow(tmux, pane, top, "after the stop");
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
    WaitingBoard board;
    GtDir& dir = board.dir;
    HeldLog& log = board.log;
    Tmux tmux(80, 30, ForegroundRun(dir, 40));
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
