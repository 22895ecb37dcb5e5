// The sysop's view of the door: gtdoor nodes against the real service and
// statuses of every kind, and gtdoor watch in a real terminal (tmux) showing
// a node's screen live, in its colours, until a key.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "platform/console/image.h"
#include "tests/door/door_support.h"
#include "tests/reliability/tmux_test.h"

namespace {

namespace fs = std::filesystem;
using gttest::DoorDir;
using gttest::ReadBytes;
using gttest::WriteBytes;

std::string Utc(std::int64_t unixTime) {
  const auto t = static_cast<time_t>(unixTime);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

void SetChangedTime(const fs::path& file, std::int64_t unixTime) {
  const timespec times[2] = {{static_cast<time_t>(unixTime), 0},
                             {static_cast<time_t>(unixTime), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Node 1 runs quorvane for JOHN SMITH (held by the user file that another
// node holds), node 2 ran once and is idle, node 3's status says running
// but its service went away, node 4 never ran, node 5's status is a
// directory, node 6's a record of nothing: one line each, and exit status 1
// for the statuses that cannot be read.
TEST(GtdoorNodes, ListsEachNodeAsItsStatusTellsIt) {
  DoorDir d;
  gttest::HeldDenyAll holder(d.gt.dir, "USER.CTL", dos::Mode::Random);
  gttest::Service service(d);
  gttest::PutRequest(d, 1,
                     gttest::RequestText(1, 0xA1, door::Program::Quorvane, {"5", "A", "B", "3"}));
  const auto running = gttest::WaitForStatus(d, 1, 0xA1, true);
  ASSERT_TRUE(running) << service.Log();
  const std::int64_t started = running->startTime;
  EXPECT_LE(std::abs(started - static_cast<std::int64_t>(time(nullptr))), 5);

  WriteBytes(d.NodeFile(2, "STA"), door::StatusRecord({0xB2, door::StatusEnded, 0, 3, ""}));
  SetChangedTime(d.NodeFile(2, "STA"), 1700000100);
  WriteBytes(d.NodeFile(3, "STA"),
             door::StatusRecord({0xC3, door::StatusRunning, 0, 9, "LINEDROP 1", 1700000000}));
  SetChangedTime(d.NodeFile(3, "STA"), 1700000009);
  fs::create_directory(d.NodeFile(5, "STA"));
  WriteBytes(d.NodeFile(6, "STA"), "GTDS but not 80 bytes");

  const gttest::ProgramResult r =
      gttest::RunProgram("gtdoor", {"nodes", d.config.string()}, {{"TZ", "UTC"}});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[0], "NODE  STATE    SINCE                PROGRAM                   CALLER");
  EXPECT_EQ(lines[1], "   1  running  " + Utc(started) + "  QUORVANE 5 A B 3          JOHN SMITH");
  EXPECT_EQ(lines[2], "   2  idle     2023-11-14 22:15:00");
  EXPECT_EQ(lines[3].rfind("   3  running  2023-11-14 22:13:20  LINEDROP 1                JOHN "
                           "SMITH  (no heartbeat for ",
                           0),
            0u)
      << lines[3];
  EXPECT_NE(lines[3].find(" s: is gtdoor serve running?)"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], "   4  idle");
  EXPECT_EQ(lines[5], "   5  ?        NODE05.STA: not a regular file");
  EXPECT_EQ(lines[6], "   6  ?        NODE06.STA: not a status record");
  EXPECT_EQ(lines[7], "   7  idle");
  EXPECT_EQ(lines[8], "   8  idle");
}

// The caller is read from the node's own drop file (its GTPATH), and one
// that cannot be read says why instead of naming anyone.
TEST(GtdoorNodes, TheCallerComesFromTheNodesDropFile) {
  DoorDir d;
  fs::create_directory(d.gt.dir / "NODE2");
  WriteBytes(d.gt.dir / "NODE2" / "GTUSER.BBS", gttest::DosLines({"1 MARY JONES"}));
  d.extra = {"node 2 GTPATH=D:\\GT\\NODE2", "node 3 GTPATH=D:\\GT\\NODE3"};
  d.WriteConfig();
  for (int node = 1; node <= 3; ++node) {
    WriteBytes(d.NodeFile(node, "STA"),
               door::StatusRecord({0xD0, door::StatusRunning, 0, 1, "QUORVANE 5 A B 3", 1}));
  }
  const gttest::ProgramResult r =
      gttest::RunProgram("gtdoor", {"nodes", d.config.string()}, {{"TZ", "UTC"}});
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_NE(lines[1].find("QUORVANE 5 A B 3          JOHN SMITH"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("QUORVANE 5 A B 3          MARY JONES"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("QUORVANE 5 A B 3          ?  (D:\\GT\\NODE3\\GTUSER.BBS: "),
            std::string::npos)
      << lines[3];
}

TEST(GtdoorWatch, RefusesANodeThatIsNotServed) {
  DoorDir d;
  d.WriteConfig();
  const struct {
    std::string node;
    std::string err;
  } cases[] = {
      {"9", "gtdoor: node 9 is not served (nodes 1 to 8)\n"},
      {"0", "gtdoor: node 0 is not served (nodes 1 to 8)\n"},
      {"x\x1b", "gtdoor: watch: not a node number: x\\x1B\n"},
  };
  for (const auto& c : cases) {
    const gttest::ProgramResult r = gttest::RunProgram("gtdoor", {"watch", c.node, d.config}, {});
    EXPECT_EQ(r.exitStatus, 2) << c.node;
    EXPECT_EQ(r.err, c.err);
  }
}

// The pane's lines from the one that holds text on, read into cells.
std::vector<std::vector<tmuxtest::PaneCell>> PaneFrom(tmuxtest::Tmux& tmux,
                                                      const std::string& text) {
  const std::vector<std::string> lines = tmux.Capture();
  std::vector<std::vector<tmuxtest::PaneCell>> cells;
  tmuxtest::PaneCell pen;
  bool found = false;
  for (const std::string& line : lines) {
    std::vector<tmuxtest::PaneCell> row = tmuxtest::Cells(line, pen);
    std::string glyphs;
    for (const auto& c : row) glyphs += c.glyph;
    found = found || glyphs.find(text) != std::string::npos;
    if (found) cells.push_back(std::move(row));
  }
  return cells;
}

std::string Glyphs(const std::vector<tmuxtest::PaneCell>& row, std::size_t from, std::size_t n) {
  std::string text;
  for (std::size_t i = from; i < from + n && i < row.size(); ++i) text += row[i].glyph;
  return text;
}

// gtdoor watch 1 in a pane of 80x30: the node's screen below its heading
// line, in its colours on black; a change of the image shows; a key ends
// the view (status 0) and goes nowhere else (no key file for the node).
TEST(GtdoorWatch, ShowsTheLiveScreenInItsColoursUntilAKey) {
  DoorDir d;
  d.WriteConfig();
  console::Screen screen;
  console::ImageFile image(d.NodeFile(1, "SCR").string(), 0);
  screen.Follow([&image](const console::Screen& s) { image.Update(s); });
  screen.SetColor(14);
  screen.Print("Quorvane on node one");
  screen.SetColor(12);
  screen.Locate(3, 5);
  screen.Print("in light red \x01", false);

  const fs::path status = d.gt.dir.temp / "watch.status";
  tmuxtest::Tmux tmux(
      80, 30,
      "export TERM=xterm-256color LANG=C.UTF-8; " + tmuxtest::Quoted(gttest::BinaryPath("gtdoor")) +
          " watch 1 " + tmuxtest::Quoted(d.config.string()) + "; echo $? >" +
          tmuxtest::Quoted(status.string()) + "; $TM wait-for -S ended; exec sleep 100000");
  auto waitForPane = [&](const std::string& text) {
    for (const std::int64_t end = gttest::SteadyMs() + 10000; gttest::SteadyMs() < end;
         usleep(20000)) {
      const auto rows = PaneFrom(tmux, "gtdoor: node 1's screen");
      for (const auto& row : rows)
        if (Glyphs(row, 0, 80).find(text) != std::string::npos) return rows;
    }
    ADD_FAILURE() << "the pane never showed " << text;
    return PaneFrom(tmux, "gtdoor: node 1's screen");
  };
  auto rows = waitForPane("in light red");
  ASSERT_GE(rows.size(), 6u);
  EXPECT_EQ(Glyphs(rows[0], 0, 46), "gtdoor: node 1's screen, read-only; a key ends");
  // rows[1] is the screen's row 1.
  EXPECT_EQ(Glyphs(rows[1], 0, 20), "Quorvane on node one");
  tmuxtest::ExpectColour(rows[1][0], 14, 256, "row 1");
  EXPECT_EQ(rows[1][0].bg, 0);
  EXPECT_EQ(Glyphs(rows[3], 4, 14), "in light red ☺");
  tmuxtest::ExpectColour(rows[3][4], 12, 256, "row 3");
  EXPECT_EQ(rows[3][4].bg, 0);

  screen.SetColor(10);
  screen.Locate(5, 1);
  screen.Print("a change on the node", false);
  rows = waitForPane("a change on the node");
  ASSERT_GE(rows.size(), 6u);
  tmuxtest::ExpectColour(rows[5][0], 10, 256, "row 5");
  EXPECT_EQ(Glyphs(rows[1], 0, 20), "Quorvane on node one");

  tmux.Run("send-keys x");
  tmux.WaitFor("ended");
  EXPECT_EQ(ReadBytes(status), "0\n");
  EXPECT_FALSE(gttest::Exists(d.NodeFile(1, "KEY")));
}

}  // namespace
