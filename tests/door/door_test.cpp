// The door's Linux side: the checks of a request, the configuration, and the
// real service against a scripted DOS side (request files written and the
// status, screen image and keys read as GTDOOR.COM does).
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "door/config.h"
#include "door/protocol.h"
#include "platform/console/image.h"
#include "tests/door/door_support.h"

namespace {

namespace fs = std::filesystem;
using door::Program;
using gttest::DoorDir;
using gttest::ReadBytes;
using gttest::RequestText;
using gttest::Service;
using gttest::WriteBytes;

// ---- The request ----

TEST(CheckRequest, AGoodRequestGivesItsWords) {
  std::optional<std::uint32_t> id;
  const auto c =
      door::CheckRequest("GTDOOR1\r\n02\r\n00C0FFEE\r\nquorvane\r\n 5  A B 3 \r\n", 2, &id);
  ASSERT_TRUE(c.request) << c.reason;
  EXPECT_EQ(c.request->node, 2);
  EXPECT_EQ(c.request->id, 0xC0FFEEu);
  EXPECT_EQ(c.request->program, Program::Quorvane);
  EXPECT_EQ(c.request->words, (std::vector<std::string>{"5", "A", "B", "3"}));
  EXPECT_EQ(id, 0xC0FFEEu);
  const auto empty = door::CheckRequest("GTDOOR1\r\n1\r\n00000001\r\nLINEDROP\r\n\r\n", 1, nullptr);
  ASSERT_TRUE(empty.request) << empty.reason;
  EXPECT_TRUE(empty.request->words.empty());
  const auto hex =
      door::CheckRequest("GTDOOR1\r\n1\r\n00000001\r\nLINEDROP\r\n$2 -1 +3 !a\r\n", 1, nullptr);
  EXPECT_TRUE(hex.request) << hex.reason;
}

TEST(CheckRequest, RefusesWhatGtdoorComNeverWrites) {
  const std::string head = "GTDOOR1\r\n1\r\n0000ABCD\r\n";
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {head + "QUORVANE\r\n5 A B 3\r\n" + std::string(300, ' '), "oversized"},
      {head + "QUORVANE\r\n", "lines, not 5"},
      {head + "QUORVANE\r\n5 A B 3\r\nextra\r\n", "lines, not 5"},
      {head + "QUORVANE\r\n5 A B 3", "no end"},
      {"GTDOOR2\r\n1\r\n0000ABCD\r\nQUORVANE\r\n5\r\n", "not a door request"},
      {"GTDOOR1\r\n2\r\n0000ABCD\r\nQUORVANE\r\n5\r\n", "node 2 in the file of node 1"},
      {"GTDOOR1\r\nx\r\n0000ABCD\r\nQUORVANE\r\n5\r\n", "bad node"},
      {"GTDOOR1\r\n1\r\n0000ABCG\r\nQUORVANE\r\n5\r\n", "bad id"},
      {"GTDOOR1\r\n1\r\nABCD\r\nQUORVANE\r\n5\r\n", "bad id"},
      {head + "SH\r\n-c reboot\r\n", "only QUORVANE and LINEDROP"},
      {head + "/usr/bin/quorvane\r\n5\r\n", "only QUORVANE and LINEDROP"},
      {head + "QUORVANE\r\n5 A B ..\\..\\X\r\n", "path characters"},
      {head + "QUORVANE\r\n5/ A B 3\r\n", "path characters"},
      {head + "QUORVANE\r\nC:X A B 3\r\n", "path characters"},
      {head + "QUORVANE\r\n5 A B 3;reboot\r\n", "may not hold"},
      {head + "QUORVANE\r\n5 A B $(reboot)\r\n", "may not hold"},
      {head + "QUORVANE\r\nGTPATH=X 5 A B\r\n", "may not hold"},
      {head + "QUORVANE\r\n5\tA B 3\r\n", "control"},
      {head + "QUORVANE\r\n5 A\x82 B 3\r\n", "non-ASCII"},
      {head + "QUORVANE\r\n5 A\rB 3\r\n", "bare CR"},
      {head + "QUORVANE\r\n1 2 3 4 5 6 7 8 9\r\n", "more than 8 words"},
      {head + "QUORVANE\r\n12345678901234567 A B 3\r\n", "longer than 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto checked = door::CheckRequest(c.bytes, 1, nullptr);
    EXPECT_FALSE(checked.request);
    EXPECT_NE(checked.reason.find(c.reason), std::string::npos) << checked.reason;
  }
}

TEST(RequestNode, OnlyTheRequestNamesOfNodes) {
  EXPECT_EQ(door::RequestNode("NODE07.REQ"), 7);
  EXPECT_EQ(door::RequestNode("node12.req"), 12);
  EXPECT_EQ(door::RequestNode("NODE00.REQ"), 0);
  for (const char* name :
       {"NODE7.REQ", "NODE07.TMP", "NODE07.REQ~", "XODE07.REQ", "NODE0A.REQ", "..", ""})
    EXPECT_FALSE(door::RequestNode(name)) << name;
}

TEST(StatusRecord, HasItsFieldsAtTheirOffsets) {
  const std::string r =
      door::StatusRecord({0x11223344, door::StatusEnded, 2, 0x0506, "why\x01", 0x0A0B0C0D});
  ASSERT_EQ(r.size(), 80u);
  EXPECT_EQ(r.substr(0, 4), "GTDS");
  EXPECT_EQ(r.substr(4, 4), std::string("\x44\x33\x22\x11", 4));
  EXPECT_EQ(r[8], 2);
  EXPECT_EQ(r[9], 2);
  EXPECT_EQ(r.substr(10, 2), "\x06\x05");
  EXPECT_EQ(r.substr(12, 4), "\x0D\x0C\x0B\x0A");
  EXPECT_EQ(r.substr(16, 5), std::string("why?\0", 5));
  const auto back = door::ParseStatus(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 0x11223344u);
  EXPECT_EQ(back->heartbeat, 0x0506);
  EXPECT_EQ(back->text, "why?");
  EXPECT_EQ(back->startTime, 0x0A0B0C0Du);
  EXPECT_FALSE(door::ParseStatus(r.substr(0, 79)));
}

// ---- The configuration ----

TEST(ParseConfig, SettingsAndTheEnvironmentOfANode) {
  const door::Config c = door::ParseConfig(
      "# comment\nspool /srv/door\nquorvane /opt/q\nnodes 3\npoll-ms 50\n"
      "env GTPATH=D:\\GT\nenv LINEDROP_COM2=none\nnode 2 LINEDROP_COM2=/dev/ttyS1\n");
  EXPECT_EQ(c.spool, "/srv/door");
  EXPECT_EQ(c.quorvane, "/opt/q");
  EXPECT_EQ(c.linedrop, "/usr/bin/linedrop");
  EXPECT_EQ(c.nodes, 3);
  EXPECT_EQ(c.pollMs, 50);
  EXPECT_EQ(c.Environment(1), (std::vector<std::string>{"GTPATH=D:\\GT", "LINEDROP_COM2=none"}));
  EXPECT_EQ(c.Environment(2),
            (std::vector<std::string>{"GTPATH=D:\\GT", "LINEDROP_COM2=/dev/ttyS1"}));
}

TEST(ParseConfig, WatchTheSpoolWithInotifyOrByPollingAlone) {
  EXPECT_TRUE(door::ParseConfig("spool /s\n").inotify);
  EXPECT_FALSE(door::ParseConfig("spool /s\nwatch poll\n").inotify);
  EXPECT_TRUE(door::ParseConfig("spool /s\nwatch poll\nwatch inotify\n").inotify);
  EXPECT_THROW(door::ParseConfig("spool /s\nwatch nfs\n"), std::runtime_error);
}

TEST(ParseConfig, RefusesWhatItCannotUse) {
  for (const char* text :
       {"", "quorvane /q\n", "spool relative\n", "spool /s\nnodes 100\n", "spool /s\nnodes x\n",
        "spool /s\nenv NOEQUALS\n", "spool /s\nenv 1X=y\n", "spool /s\nnode 0 A=b\n",
        "spool /s\nshell /bin/sh\n", "spool /s\npoll-ms 1\n"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(door::ParseConfig(text), std::runtime_error);
  }
}

// ---- The service against a scripted DOS side ----

// The access level of JOHN SMITH, the third record of USER.CTL.
char CallerLevel(const DoorDir& d) {
  return d.gt.dir.Users()[2 * 176 + 134];
}

// A run: the status goes from running to ended with the program's status,
// the caller's level changes, and the last screen image is quorvane's own
// screen model, cell for cell.
TEST(DoorService, RunsQuorvaneAndItsScreenIsTheModel) {
  DoorDir d;
  Service service(d);
  gttest::PutRequest(d, 1, RequestText(1, 0x1234, Program::Quorvane, {"5", "A", "B", "3"}));
  const auto running = gttest::WaitForStatus(d, 1, 0x1234, true, 3000);
  const auto ended = gttest::WaitForStatus(d, 1, 0x1234);
  ASSERT_TRUE(ended) << service.Log();
  EXPECT_EQ(ended->state, door::StatusEnded);
  EXPECT_EQ(ended->exitStatus, 0);
  EXPECT_FALSE(gttest::Exists(d.NodeFile(1, "REQ")));
  EXPECT_EQ(CallerLevel(d), 'B') << service.Log();

  gttest::AnsweredGtDir same;
  gttest::InProcessRun model(same.dir);
  model.Run("5 A B 3");
  const std::string image = ReadBytes(d.NodeFile(1, "SCR"));
  ASSERT_EQ(image.size(), console::ImageBytes);
  EXPECT_EQ(image, console::ScreenImage(model.screen));
  std::string rows;
  for (int r = 1; r <= 25; ++r) rows += model.Row(r) + "\n";
  EXPECT_NE(rows.find("Thanks for using Quorvane"), std::string::npos) << rows;
}

// The program's own status is the run's: linedrop ends with 2 on a setting
// it cannot use. LINEDROP 2 drops DTR on the node's COM2 line.
TEST(DoorService, LinedropAndItsStatus) {
  DoorDir d;
  d.extra = {"node 3 LINEDROP_CLOCK=sundial"};
  Service service(d);
  gttest::PutRequest(d, 2, RequestText(2, 7, Program::Linedrop, {"2"}));
  gttest::PutRequest(d, 3, RequestText(3, 8, Program::Linedrop, {"2"}));
  const auto two = gttest::WaitForStatus(d, 2, 7);
  const auto three = gttest::WaitForStatus(d, 3, 8);
  ASSERT_TRUE(two && three) << service.Log();
  EXPECT_EQ(two->state, door::StatusEnded);
  EXPECT_EQ(two->exitStatus, 0);
  EXPECT_EQ(three->exitStatus, 2);
  const std::string line = ReadBytes(d.com2);
  EXPECT_NE(line.find("2000 dtr=1 rts=1 baud=300 bits=8"), std::string::npos) << line;
  EXPECT_NE(line.find("0 dtr=0 rts=1 baud=300 bits=8"), std::string::npos) << line;
}

// LINEDROP 2 on a node whose COM2 is a pseudo-terminal, the modem-line shim
// preloaded by the node's environment in the configuration: DTR is low for
// two seconds, the line is put back, the run's status is 0.
TEST(DoorService, LinedropOnAModemLine) {
  DoorDir d;
  const gttest::ModemLine line;
  const std::string before = line.Termios();
  const fs::path shimLog = d.gt.dir.temp / "shim.log";
  gttest::PutModemLine(d, 2, line, shimLog);
  Service service(d);
  gttest::PutRequest(d, 2, RequestText(2, 0x72, Program::Linedrop, {"2"}));
  const auto ended = gttest::WaitForStatus(d, 2, 0x72);
  ASSERT_TRUE(ended) << service.Log();
  EXPECT_EQ(ended->state, door::StatusEnded);
  EXPECT_EQ(ended->exitStatus, 0) << service.Log();
  gttest::ExpectLineDropped(line, before, shimLog);
  // linedrop said nothing, and the other nodes' COM2 was not touched.
  EXPECT_EQ(service.Log().find("linedrop:"), std::string::npos) << service.Log();
  EXPECT_FALSE(gttest::Exists(d.com2));
}

// Requests that are refused: each reason on the service's stderr, the
// status tells the DOS side (when its id could be read), nothing runs.
TEST(DoorService, RefusesBadRequests) {
  DoorDir d;
  // Written before the service started: stale.
  gttest::PutRequest(d, 4, RequestText(4, 0x44, Program::Quorvane, {"5", "A", "B", "3"}));
  Service service(d);
  ASSERT_TRUE(service.WaitForLog("NODE04.REQ: refused: stale")) << service.Log();
  struct Case {
    int node;
    std::string bytes;
    std::string reason;
    bool told;  // a refusal status for id 0x99
  };
  const std::string head = "GTDOOR1\r\n1\r\n00000099\r\n";
  const Case cases[] = {
      {1, head + "QUORVANE\r\n5 A B ..\\X\r\n", "path characters", true},
      {1, head + "COMMAND\r\n/C DEL *.*\r\n", "only QUORVANE and LINEDROP", true},
      {1, "GTDOOR1\r\n1\r\n", "malformed request", false},
      {1, std::string(4000, 'x'), "oversized", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove(d.NodeFile(c.node, "STA"));
    gttest::PutRequest(d, c.node, c.bytes);
    EXPECT_TRUE(service.WaitForLog(c.reason)) << service.Log();
    if (c.told) {
      const auto s = gttest::WaitForStatus(d, c.node, 0x99, false, 2000);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->state, door::StatusRefused);
      EXPECT_NE(s->text.find(c.reason), std::string::npos);
    }
    EXPECT_FALSE(gttest::Exists(d.NodeFile(c.node, "REQ")));
  }
  // A link instead of a file.
  WriteBytes(d.gt.dir.temp / "elsewhere",
             RequestText(1, 0x55, Program::Quorvane, {"5", "A", "B", "3"}));
  fs::create_symlink(d.gt.dir.temp / "elsewhere", d.NodeFile(1, "REQ"));
  EXPECT_TRUE(service.WaitForLog("NODE01.REQ: refused: a link")) << service.Log();
  // A node that the service does not serve.
  gttest::PutRequest(d, 12, RequestText(12, 0x66, Program::Quorvane, {"5", "A", "B", "3"}));
  EXPECT_TRUE(service.WaitForLog("NODE12.REQ: refused: node not served")) << service.Log();
  usleep(100000);
  EXPECT_EQ(service.Log().find("started (pid"), std::string::npos) << service.Log();
  EXPECT_EQ(CallerLevel(d), 'A');
}

// A node has one run at a time; the same request twice runs once.
TEST(DoorService, OneRunPerNodeAndNoDuplicates) {
  DoorDir d;
  WriteBytes(d.gt.dir / "QUORVANE.LOG", "");
  auto holder = std::make_unique<gttest::Holder>([&](std::vector<dos::File>& files) {
    files.push_back(dos::File::Open((d.gt.dir / "QUORVANE.LOG").string(), dos::Mode::Append,
                                    dos::Share::DenyAll, dos::ProcessEnvironment()));
  });
  Service service(d);
  gttest::PutRequest(d, 1, RequestText(1, 0xA1, Program::Quorvane, {"5", "A", "B", "3"}));
  ASSERT_TRUE(gttest::WaitForStatus(d, 1, 0xA1, true, 3000)) << service.Log();
  gttest::PutRequest(d, 1, RequestText(1, 0xA2, Program::Quorvane, {"5", "A", "B", "3"}));
  EXPECT_TRUE(service.WaitForLog("refused: the node already has a run")) << service.Log();
  // The status still belongs to the run under way.
  const auto s = gttest::ReadStatus(d, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, 0xA1u);
  holder->Release();
  const auto ended = gttest::WaitForStatus(d, 1, 0xA1);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, door::StatusEnded);
  gttest::PutRequest(d, 1, RequestText(1, 0xA1, Program::Quorvane, {"5", "A", "B", "3"}));
  EXPECT_TRUE(service.WaitForLog("refused: duplicate")) << service.Log();
}

// A key on the DOS side ends quorvane's wait for a held file: the waiting
// line comes again at once instead of a second later.
TEST(DoorService, AKeyEndsALockWait) {
  DoorDir d;
  WriteBytes(d.gt.dir / "QUORVANE.LOG", "");
  gttest::Holder holder([&](std::vector<dos::File>& files) {
    files.push_back(dos::File::Open((d.gt.dir / "QUORVANE.LOG").string(), dos::Mode::Append,
                                    dos::Share::DenyAll, dos::ProcessEnvironment()));
  });
  Service service(d);
  gttest::PutRequest(d, 2, RequestText(2, 0xB1, Program::Quorvane, {"5", "A", "B", "3"}));
  auto waitingLines = [&] {
    const std::string image = ReadBytes(d.NodeFile(2, "SCR"));
    int lines = 0;
    for (std::size_t row = 0; row + 1 < 26 && image.size() >= 4000; ++row) {
      std::string text;
      for (std::size_t c = 0; c < 80; ++c) text += image[(row * 80 + c) * 2];
      if (text.find("Network has file locked") != std::string::npos) ++lines;
    }
    return lines;
  };
  auto waitForLines = [&](int n, int timeoutMs) {
    for (const std::int64_t end = gttest::SteadyMs() + timeoutMs; gttest::SteadyMs() < end;
         usleep(2000))
      if (gttest::Exists(d.NodeFile(2, "SCR")) && waitingLines() >= n) return true;
    return false;
  };
  ASSERT_TRUE(waitForLines(1, 5000)) << service.Log();
  const std::int64_t firstMs = gttest::SteadyMs();
  for (std::uint16_t key = 1; key <= 3; ++key) {
    WriteBytes(d.NodeFile(2, "KEY"), door::KeyRecord({key, 13, 0x1C}));
    ASSERT_TRUE(waitForLines(1 + key, 3000)) << key;
  }
  // Without the keys, four lines take three seconds.
  EXPECT_LT(gttest::SteadyMs() - firstMs, 1800);
}

// On a network file system mounted from elsewhere inotify sees nothing: the
// spool read every poll-ms finds the requests alone.
TEST(DoorService, FindsRequestsByPollingAlone) {
  DoorDir d;
  d.extra = {"watch poll"};
  Service service(d);
  ASSERT_TRUE(service.WaitForLog("(read every 20 ms)")) << service.Log();
  gttest::PutRequest(d, 1, RequestText(1, 0xE1, Program::Linedrop, {"2"}));
  const auto ended = gttest::WaitForStatus(d, 1, 0xE1);
  ASSERT_TRUE(ended) << service.Log();
  EXPECT_EQ(ended->state, door::StatusEnded);
}

// Two nodes run at once, each with its own screen and status.
TEST(DoorService, TwoNodesAtOnce) {
  DoorDir d;
  Service service(d);
  gttest::PutRequest(d, 1, RequestText(1, 0xC1, Program::Quorvane, {"5", "A", "B", "3"}));
  gttest::PutRequest(d, 2, RequestText(2, 0xC2, Program::Quorvane, {"6", "A", "B", "0"}));
  const auto one = gttest::WaitForStatus(d, 1, 0xC1);
  const auto two = gttest::WaitForStatus(d, 2, 0xC2);
  ASSERT_TRUE(one && two) << service.Log();
  EXPECT_EQ(one->state, door::StatusEnded);
  EXPECT_EQ(two->state, door::StatusEnded);
  EXPECT_NE(ReadBytes(d.NodeFile(1, "SCR")), ReadBytes(d.NodeFile(2, "SCR")));
}

// Stopped during a run, the service lets the run end where it waits, tells
// the DOS side so, and ends itself with status 0.
TEST(DoorService, StoppedDuringARun) {
  DoorDir d;
  WriteBytes(d.gt.dir / "QUORVANE.LOG", "");
  gttest::Holder holder([&](std::vector<dos::File>& files) {
    files.push_back(dos::File::Open((d.gt.dir / "QUORVANE.LOG").string(), dos::Mode::Append,
                                    dos::Share::DenyAll, dos::ProcessEnvironment()));
  });
  Service service(d);
  gttest::PutRequest(d, 1, RequestText(1, 0xD1, Program::Quorvane, {"5", "A", "B", "3"}));
  ASSERT_TRUE(gttest::WaitForStatus(d, 1, 0xD1, true, 3000)) << service.Log();
  ASSERT_TRUE(service.WaitForLog("started"));
  usleep(300000);
  // The heartbeat (one a second) goes on while the run waits: a new one
  // within three seconds, however busy the machine.
  const auto before = gttest::ReadStatus(d, 1);
  ASSERT_TRUE(before);
  bool beat = false;
  for (const std::int64_t end = gttest::SteadyMs() + 3000; !beat && gttest::SteadyMs() < end;
       usleep(10000)) {
    const auto later = gttest::ReadStatus(d, 1);
    ASSERT_TRUE(later);
    beat = later->heartbeat != before->heartbeat;
  }
  EXPECT_TRUE(beat) << service.Log();
  EXPECT_EQ(service.Stop(), 0);
  const auto s = gttest::ReadStatus(d, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, door::StatusStopped);
  EXPECT_NE(s->text.find("stopped"), std::string::npos);
}

}  // namespace
