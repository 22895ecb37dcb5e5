// The screen on a real terminal: the built quorvane runs in a tmux pane of a
// given size, TERM and locale, after earlier output of the shell, and what the
// pane shows is compared, cell by cell, with the screen model of the same run.
// (tmux_wait_test.cpp: the waits, standard error, the background, job
// control and resizes.)
#include "tests/reliability/tmux_test.h"

namespace {

using namespace tmuxtest;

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
  ExpectPutBack(tmux, top + lastUsed, false);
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
                                      dos::Share::DenyAll, dos::ProcessEnvironment(), {"/"}));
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
