// The door's Linux side: the checks of a request, the configuration, and the
// real service against a scripted DOS side (request files written and the
// status, screen image and keys read as GTDOOR.COM does).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "door/config.h"
#include "door/protocol.h"
#include "platform/console/image.h"
#include "tests/door/door_support.h"
#include "tests/reliability/fault_shim.h"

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
  // The tail as the host gave it: the blanks before, between and after.
  EXPECT_EQ(c.request->tail, " 5  A B 3 ");
  EXPECT_EQ(id, 0xC0FFEEu);
  const auto empty = door::CheckRequest("GTDOOR1\r\n1\r\n00000001\r\nLINEDROP\r\n\r\n", 1, nullptr);
  ASSERT_TRUE(empty.request) << empty.reason;
  EXPECT_TRUE(empty.request->tail.empty());
  const auto tabs =
      door::CheckRequest("GTDOOR1\r\n1\r\n00000001\r\nQUORVANE\r\n\t5\tA B 1 \r\n", 1, nullptr);
  ASSERT_TRUE(tabs.request) << tabs.reason;
  EXPECT_EQ(tabs.request->tail, "\t5\tA B 1 ");
  const auto hex =
      door::CheckRequest("GTDOOR1\r\n1\r\n00000001\r\nLINEDROP\r\n$2 -1 +3 !a\r\n", 1, nullptr);
  EXPECT_TRUE(hex.request) << hex.reason;
}

// Each refusal, and whether its id is known (so that it can be told).
TEST(CheckRequest, RefusesWhatGtdoorComNeverWrites) {
  const std::string head = "GTDOOR1\r\n1\r\n0000ABCD\r\n";
  struct Case {
    std::string bytes;
    std::string reason;
    bool idKnown = true;
  };
  const Case cases[] = {
      {head + "QUORVANE\r\n5 A B 3\r\n" + std::string(300, ' '), "oversized"},
      {std::string(300, 'x'), "oversized", false},
      {head + "QUORVANE\r\n", "lines, not 5"},
      {head + "QUORVANE\r\n5 A B 3\r\nextra\r\n", "lines, not 5"},
      {head + "QUORVANE\r\n5 A B 3", "no end"},
      {"GTDOOR2\r\n1\r\n0000ABCD\r\nQUORVANE\r\n5\r\n", "not a door request", false},
      {"GTDOOR1\r\n2\r\n0000ABCD\r\nQUORVANE\r\n5\r\n", "node 2 in the file of node 1", false},
      {"GTDOOR1\r\nx\r\n0000ABCD\r\nQUORVANE\r\n5\r\n", "bad node", false},
      {"GTDOOR1\r\n1\r\n0000ABCG\r\nQUORVANE\r\n5\r\n", "bad id", false},
      {"GTDOOR1\r\n1\r\nABCD\r\nQUORVANE\r\n5\r\n", "bad id", false},
      {head + std::string("QUORVANE\r\n5 A B 3\0\r\n", 20), "a NUL byte"},
      {head + "QUOR\x01VANE\r\n5 A B 3\r\n", "a control byte"},
      {head + "SH\r\n-c reboot\r\n", "only QUORVANE and LINEDROP"},
      {head + "/usr/bin/quorvane\r\n5\r\n", "only QUORVANE and LINEDROP"},
      {head + "QUORVANE\r\n5 A B ..\\..\\X\r\n", "path characters"},
      {head + "QUORVANE\r\n5/ A B 3\r\n", "path characters"},
      {head + "QUORVANE\r\nC:X A B 3\r\n", "path characters"},
      {head + "QUORVANE\r\n5 A B 3;reboot\r\n", "may not hold"},
      {head + "QUORVANE\r\n5 A B $(reboot)\r\n", "may not hold"},
      {head + "QUORVANE\r\nGTPATH=X 5 A B\r\n", "may not hold"},
      {head + "QUORVANE\r\n5\x1b[2J A B 3\r\n", "may not hold"},
      {head + "QUORVANE\r\n5 A\x82 B 3\r\n", "non-ASCII"},
      {head + "QUORVANE\r\n5 A\rB 3\r\n", "bare CR"},
      {head + "QUORVANE\r\n1 2 3 4 5 6 7 8 9\r\n", "more than 8 words"},
      {head + "QUORVANE\r\n12345678901234567 A B 3\r\n", "longer than 16"},
      {head + "QUORVANE\r\n5\t12345678901234567\r\n", "longer than 16"},
      {head + "QUORVANE\r\n" + std::string(127, ' ') + "\r\n", "tail longer than 126"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::optional<std::uint32_t> id;
    const auto checked = door::CheckRequest(c.bytes, 1, &id);
    EXPECT_FALSE(checked.request);
    EXPECT_NE(checked.reason.find(c.reason), std::string::npos) << checked.reason;
    EXPECT_EQ(id.has_value(), c.idKnown);
    if (c.idKnown) {
      EXPECT_EQ(id, 0xABCDu);
    }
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
  // Not named: the one installed beside gtdoor (/usr/local/bin from source).
  EXPECT_EQ(c.linedrop, door::InstalledProgram("linedrop"));
  EXPECT_EQ(fs::path(c.linedrop).parent_path(), fs::path(GT_INSTALL_BINDIR));
  EXPECT_EQ(c.nodes, 3);
  EXPECT_EQ(c.pollMs, 50);
  EXPECT_EQ(c.Environment(1), (std::vector<std::string>{"GTPATH=D:\\GT", "LINEDROP_COM2=none"}));
  EXPECT_EQ(c.Environment(2),
            (std::vector<std::string>{"GTPATH=D:\\GT", "LINEDROP_COM2=/dev/ttyS1"}));
}

// The shipped example is a whole configuration: it parses, and it names
// both programs, so a sysop sees where they are looked for.
TEST(ParseConfig, TheShippedExampleIsComplete) {
  const std::string text = ReadBytes(fs::path(GT_SOURCE_DIR) / "door/gtdoor.conf.example");
  const door::Config c = door::ParseConfig(text);
  EXPECT_NE(text.find("\nquorvane /"), std::string::npos);
  EXPECT_NE(text.find("\nlinedrop /"), std::string::npos);
  EXPECT_NE(text.find("/usr/local/bin"), std::string::npos);
  EXPECT_EQ(c.nodes, 2);
  // Node 2 is a PC of its own: its modem on its COM1, its own GT directory.
  const std::vector<std::string> two = c.Environment(2);
  EXPECT_NE(std::find(two.begin(), two.end(), "LINEDROP_COM1=/dev/ttyS1"), two.end());
  EXPECT_NE(std::find(two.begin(), two.end(), "GTPATH=D:\\GT\\NODE2"), two.end());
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
        "spool /s\nshell /bin/sh\n", "spool /s\npoll-ms 1\n", "spool /s\nuser\n",
        "spool /s\nuser a b\n"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(door::ParseConfig(text), std::runtime_error);
  }
}

// ---- The service against a scripted DOS side ----

// This machine's name, as the service names itself in the spool's lock.
std::string Host() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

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

// LINEDROP 2 on a node whose COM2 is a modem line, asked for by a scripted
// DOS side (the DOSBox test asks through GTDOOR.COM).
TEST(DoorService, LinedropOnAModemLine) {
  gttest::ExpectLinedropOnAModemLine([](DoorDir& d, Service& service) {
    gttest::PutRequest(d, 2, RequestText(2, 0x72, Program::Linedrop, {"2"}));
    const auto ended = gttest::WaitForStatus(d, 2, 0x72);
    if (!ended) ADD_FAILURE() << service.Log();
    EXPECT_EQ(ended ? ended->state : 0, door::StatusEnded);
    return ended ? ended->exitStatus : -1;
  });
}

// Requests that are refused: each reason on the service's stderr, the
// status tells the DOS side (when its id could be read), nothing runs.
TEST(DoorService, RefusesBadRequests) {
  DoorDir d;
  // Written before the service started: stale.
  gttest::PutRequest(d, 8, RequestText(8, 0x44, Program::Quorvane, {"5", "A", "B", "3"}));
  Service service(d);
  ASSERT_TRUE(service.WaitForLog("NODE08.REQ: refused: stale")) << service.Log();
  // Each on a node of its own (the head's node line is the file's node).
  struct Case {
    std::string rest;  // after the head, or the whole file when noHead
    std::string reason;
    bool told;  // a refusal status for id 0x99
    bool noHead = false;
  };
  const Case cases[] = {
      {"QUORVANE\r\n5 A B ..\\X\r\n", "path characters", true},
      {"COMMAND\r\n/C DEL *.*\r\n", "only QUORVANE and LINEDROP", true},
      {std::string("QUORVANE\r\n5 A B 3\0\r\n", 20), "a NUL byte", true},
      {"QUORVANE\r\n5 A B 3\r\n" + std::string(4000, 'x'), "oversized", true},
      {"GTDOOR1\r\n1\r\n", "malformed request", false, true},
      {std::string(4000, 'x'), "oversized", false, true},
  };
  int node = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ++node;
    const std::string head = "GTDOOR1\r\n" + std::to_string(node) + "\r\n00000099\r\n";
    gttest::PutRequest(d, node, c.noHead ? c.rest : head + c.rest);
    const std::string line = door::NodeFileName(node, "REQ") + ": refused: ";
    ASSERT_TRUE(service.WaitForLog(line)) << service.Log();
    const std::string log = service.Log();
    EXPECT_NE(log.substr(log.find(line)).find(c.reason), std::string::npos) << log;
    if (c.told) {
      const auto s = gttest::WaitForStatus(d, node, 0x99, false, 2000);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->state, door::StatusRefused);
      EXPECT_NE(s->text.find(c.reason), std::string::npos);
    } else {
      EXPECT_FALSE(gttest::Exists(d.NodeFile(node, "STA")));
    }
    EXPECT_FALSE(gttest::Exists(d.NodeFile(node, "REQ")));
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

// A node has one run at a time: a second request for it is refused and told
// so, and the run goes on; the same request twice runs once.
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
  // The second DOS side hears why, then the status is the run's again.
  const auto refused = gttest::WaitForStatus(d, 1, 0xA2, false, 3000);
  ASSERT_TRUE(refused) << service.Log();
  EXPECT_EQ(refused->state, door::StatusRefused);
  EXPECT_EQ(refused->text, "the node already has a run");
  const auto again = gttest::WaitForStatus(d, 1, 0xA1, true, 3000);
  ASSERT_TRUE(again) << service.Log();
  EXPECT_EQ(again->text, "QUORVANE 5 A B 3");
  // The run's own request once more: refused, and its DOS side is not told
  // so (it would take the refusal for its run's end).
  gttest::PutRequest(d, 1, RequestText(1, 0xA1, Program::Quorvane, {"5", "A", "B", "3"}));
  auto refusals = [&service] {
    const std::string log = service.Log();
    const std::string line = "refused: the node already has a run";
    int n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  for (const std::int64_t end = gttest::SteadyMs() + 5000;
       refusals() < 2 && gttest::SteadyMs() < end;)
    usleep(2000);
  ASSERT_EQ(refusals(), 2) << service.Log();
  for (int i = 0; i < 50; ++i, usleep(10000)) {
    const auto s = gttest::ReadStatus(d, 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, 0xA1u);
    EXPECT_EQ(s->state, door::StatusRunning);
  }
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

// The command tail reaches quorvane as the host gave it, and quorvane splits
// it by its own rule: each tail through the door (the service, a request as
// GTDOOR.COM writes it) gives the screen, the caller's level and the status
// of a direct run of quorvane on the same tail.
TEST(DoorService, TheTailReachesTheProgramAsTheHostGaveIt) {
  struct Case {
    std::string tail;
    char level;  // JOHN SMITH's level after the run
  };
  const Case cases[] = {
      {" 5 A B 3", 'B'},
      {" 5 A B 1 ", 'B'},         // a trailing blank: the five-word form, its fifth word empty
      {" 5\tA B 1", 'A'},         // a tab belongs to a word: three words, the usage text
      {"   5   a  b  3  ", 'B'},  // runs of blanks, lower case
      {"", 'A'},                  // no words: the usage text
      {" 5 A B 3 1 2 3", 'B'},    // more words than five
  };
  std::uint32_t id = 0x7A00;
  for (const Case& c : cases) {
    SCOPED_TRACE("tail \"" + c.tail + "\"");
    DoorDir d;
    Service service(d);
    gttest::PutRequest(d, 1, gttest::RequestTail(1, ++id, Program::Quorvane, c.tail));
    const auto ended = gttest::WaitForStatus(d, 1, id);
    ASSERT_TRUE(ended) << service.Log();
    EXPECT_EQ(ended->state, door::StatusEnded);
    EXPECT_EQ(ended->exitStatus, 0);
    EXPECT_EQ(CallerLevel(d), c.level) << service.Log();

    gttest::AnsweredGtDir same;
    gttest::InProcessRun direct(same.dir);
    direct.Run(c.tail);
    EXPECT_EQ(same.dir.Users(), d.gt.dir.Users());
    std::string rows;
    for (int r = 1; r <= 25; ++r) rows += direct.Row(r) + "\n";
    EXPECT_EQ(ReadBytes(d.NodeFile(1, "SCR")), console::ScreenImage(direct.screen)) << rows;
  }
}

// Programs that cannot be run are found when the service starts: a line
// naming the program and why, and no serving (status 2, as for any setting
// that cannot be used).
TEST(DoorService, ProgramsAreCheckedAtStart) {
  struct Case {
    std::string line;     // the configuration's line for the program
    std::string message;  // on standard error
  };
  DoorDir probe;
  const fs::path plain = probe.gt.dir.temp / "plain";
  WriteBytes(plain, "#!/bin/sh\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const Case cases[] = {
      {"quorvane /nowhere/quorvane",
       "gtdoor: quorvane /nowhere/quorvane: No such file or directory (name the installed "
       "program with 'quorvane PATH')"},
      {"linedrop " + probe.gt.dir.temp.path().string(),
       "linedrop " + probe.gt.dir.temp.path().string() + ": not a regular file"},
      {"linedrop " + plain.string(), "linedrop " + plain.string() + ": Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DoorDir d;
    d.extra = {c.line};
    Service service(d, {}, "");
    EXPECT_EQ(service.Wait(), 2);
    EXPECT_NE(service.Log().find(c.message), std::string::npos) << service.Log();
    EXPECT_EQ(service.Log().find("serving"), std::string::npos) << service.Log();
  }
}

// A run that cannot start reaches the DOS side as a refusal with its reason,
// never as an errorlevel of its own.
TEST(DoorService, ARunThatCannotStartIsRefusedWithItsReason) {
  DoorDir d;
  const fs::path broken = d.gt.dir.temp / "quorvane";
  WriteBytes(broken, std::string("\x7f"
                                 "ELF not a program"));
  fs::permissions(broken, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  d.extra = {"quorvane " + broken.string()};
  Service service(d);
  gttest::PutRequest(d, 1, RequestText(1, 0x127, Program::Quorvane, {"5", "A", "B", "3"}));
  const auto s = gttest::WaitForStatus(d, 1, 0x127);
  ASSERT_TRUE(s) << service.Log();
  EXPECT_EQ(s->state, door::StatusRefused);
  EXPECT_EQ(s->exitStatus, 255);
  EXPECT_EQ(s->text, "the program cannot run: Exec format error");
  EXPECT_NE(service.Log().find("node 1: QUORVANE: the program cannot run: Exec format error"),
            std::string::npos)
      << service.Log();
}

// Started as root, the service becomes its configured user before it reads
// the spool and keeps only CAP_LEASE, ambient, which its runs inherit;
// without a user it refuses to serve.
TEST(DoorService, NeverRunsTheProgramsAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
  {
    DoorDir d;
    d.WriteConfig();
    std::string text = ReadBytes(d.config);
    text.erase(text.find("user nobody\n"), 12);
    WriteBytes(d.config, text);
    const int pid =
        gttest::StartProgram("gtdoor", {"serve", d.config.string()}, {}, d.log.string());
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(ReadBytes(d.log).find("gtdoor: started as root without a 'user' line: the door "
                                    "never runs quorvane or linedrop as root"),
              std::string::npos)
        << ReadBytes(d.log);
  }
  DoorDir d;
  WriteBytes(d.gt.dir / "QUORVANE.LOG", "");
  gttest::Holder holder([&](std::vector<dos::File>& files) {
    files.push_back(dos::File::Open((d.gt.dir / "QUORVANE.LOG").string(), dos::Mode::Append,
                                    dos::Share::DenyAll, dos::ProcessEnvironment()));
  });
  Service service(d);
  gttest::PutRequest(d, 1, RequestText(1, 0x52, Program::Quorvane, {"5", "A", "B", "3"}));
  ASSERT_TRUE(service.WaitForLog("started (pid")) << service.Log();
  const std::string log = service.Log();
  const int run = std::stoi(log.substr(log.find("started (pid ") + 13));
  for (const int pid : {service.pid(), run}) {
    SCOPED_TRACE(pid);
    const std::string status = ReadBytes("/proc/" + std::to_string(pid) + "/status");
    auto field = [&](const std::string& name) {
      const std::size_t at = status.find("\n" + name + ":\t");
      return at == std::string::npos
                 ? std::string()
                 : status.substr(at + name.size() + 3,
                                 status.find('\n', at + 1) - at - name.size() - 3);
    };
    EXPECT_EQ(field("Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(field("Gid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(field("CapEff"), "0000000010000000");  // CAP_LEASE alone
    EXPECT_EQ(field("CapAmb"), "0000000010000000");
  }
}

// The spool renamed and a link to another directory put at its path while
// the service runs: the service and quorvane go on in the directory it
// opened; nothing lands in the link's target.
TEST(DoorService, TheSpoolSwappedForALinkIsNotFollowed) {
  DoorDir d;
  Service service(d);
  const fs::path moved = d.gt.dir.root / "DOOR.OLD";
  const fs::path target = d.gt.dir.temp / "target";
  fs::create_directory(target);
  gttest::GiveToServiceUser(target);
  fs::rename(d.spool, moved);
  fs::create_directory_symlink(target, d.spool);
  const std::string request = RequestText(1, 0x5A, Program::Quorvane, {"5", "A", "B", "3"});
  WriteBytes(moved / "NODE01.TMP", request);
  fs::rename(moved / "NODE01.TMP", moved / "NODE01.REQ");
  for (const std::int64_t end = gttest::SteadyMs() + 10000; gttest::SteadyMs() < end;
       usleep(5000)) {
    const auto s = door::ParseStatus(ReadBytes(moved / "NODE01.STA"));
    if (s && s->id == 0x5A && s->state == door::StatusEnded) break;
  }
  const auto s = door::ParseStatus(ReadBytes(moved / "NODE01.STA"));
  ASSERT_TRUE(s) << service.Log();
  EXPECT_EQ(s->state, door::StatusEnded);
  EXPECT_EQ(ReadBytes(moved / "NODE01.SCR").size(), console::ImageBytes);
  EXPECT_TRUE(fs::is_empty(target)) << service.Log();
}

// Names that are no request file (a directory, a FIFO, a link) are each
// logged once however often the spool is read, and are taken out of the
// way, so the node can ask again.
TEST(DoorService, AHostileSpoolIsLoggedOnceAndTheNodeAsksAgain) {
  DoorDir d;
  Service service(d);
  fs::create_directory(d.NodeFile(1, "REQ"));
  ASSERT_EQ(mkfifo(d.NodeFile(2, "REQ").c_str(), 0666), 0);
  fs::create_symlink("/etc/passwd", d.NodeFile(3, "REQ"));
  fs::create_directory(d.spool / "node05.req");
  fs::create_directory(d.spool / "node05.req" / "inside");
  // Many readings of the spool (poll-ms 20).
  usleep(600000);
  const std::string log = service.Log();
  auto count = [&log](const std::string& text) {
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("NODE01.REQ: refused: not a regular file"), 1) << log;
  EXPECT_EQ(count("NODE02.REQ: refused: not a regular file"), 1) << log;
  EXPECT_EQ(count("NODE03.REQ: refused: a link, not a file"), 1) << log;
  EXPECT_EQ(count("node05.req: refused: not a regular file"), 1) << log;
  EXPECT_EQ(count("node05.req: cannot be removed"), 1) << log;
  EXPECT_LT(count("\n"), 12) << log;
  EXPECT_TRUE(gttest::Exists("/etc/passwd"));
  // Each node asks again.
  for (int node : {1, 2, 3}) {
    gttest::PutRequest(
        d, node, RequestText(node, 0x100u + static_cast<unsigned>(node), Program::Linedrop, {"2"}));
    const auto ended = gttest::WaitForStatus(d, node, 0x100u + static_cast<unsigned>(node));
    ASSERT_TRUE(ended) << service.Log();
    EXPECT_EQ(ended->state, door::StatusEnded);
  }
}

// A claim left by a service of this machine that ended (killed while it
// held the request) goes when the next one starts; a live one's stays.
TEST(DoorService, AClaimLeftByAServiceThatEndedGoes) {
  DoorDir d;
  const std::string host = Host();
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string left = ".claim-" + host + "-" + std::to_string(dead) + "-NODE01.REQ";
  const std::string live = ".claim-" + host + "-" + std::to_string(getpid()) + "-NODE02.REQ";
  WriteBytes(d.spool / left, RequestText(1, 0x31, Program::Linedrop, {"2"}));
  WriteBytes(d.spool / live, RequestText(2, 0x32, Program::Linedrop, {"2"}));
  Service service(d);
  EXPECT_NE(service.Log().find(left + ": left by a service that ended (pid " +
                               std::to_string(dead) + "): removed"),
            std::string::npos)
      << service.Log();
  EXPECT_FALSE(gttest::Exists(d.spool / left));
  EXPECT_TRUE(gttest::Exists(d.spool / live));
  EXPECT_EQ(service.Log().find("started (pid"), std::string::npos) << service.Log();
}

// Two services on one spool: one serves, the other waits for it and says
// so; every request runs once. When the first one stops, the second serves.
TEST(DoorService, TwoServicesOnOneSpoolRunEachRequestOnce) {
  DoorDir d;
  Service first(d);
  Service second(d, d.gt.dir.temp / "second.log", {}, "is served by");
  ASSERT_NE(
      second.Log().find("gtdoor: spool " + d.spool.string() + " is served by gtdoor serve, pid " +
                        std::to_string(first.pid()) + " on " + Host() + ": waiting until it ends"),
      std::string::npos)
      << second.Log();
  std::uint32_t id = 0xE00;
  for (int round = 0; round < 4; ++round) {
    for (int node = 1; node <= 4; ++node)
      gttest::PutRequest(d, node, RequestText(node, ++id, Program::Linedrop, {"2"}));
    for (int node = 1; node <= 4; ++node)
      ASSERT_TRUE(gttest::WaitForStatus(d, node, id - 4 + static_cast<std::uint32_t>(node)))
          << first.Log();
  }
  auto runs = [](const std::string& log) {
    int n = 0;
    for (std::size_t at = log.find("started (pid"); at != std::string::npos;
         at = log.find("started (pid", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(runs(first.Log()), 16) << first.Log();
  EXPECT_EQ(runs(second.Log()), 0) << second.Log();
  EXPECT_EQ(first.Stop(), 0);
  ASSERT_TRUE(second.WaitForLog("serving")) << second.Log();
  gttest::PutRequest(d, 1, RequestText(1, 0xE99, Program::Linedrop, {"2"}));
  const auto ended = gttest::WaitForStatus(d, 1, 0xE99);
  ASSERT_TRUE(ended) << second.Log();
  EXPECT_EQ(ended->state, door::StatusEnded);
  EXPECT_EQ(runs(second.Log()), 1);
}

// One failure of the host on the service's way: the request's read, the
// final status's rename (a full spool). Each is tried again, and the DOS
// side learns the true end of the run.
TEST(DoorService, AFailureOnTheWayIsTriedAgain) {
  struct Case {
    std::string fail;  // GT_SHIM_FAIL
    std::string said;  // the service's line about it
  };
  const Case cases[] = {
      {"read:NODE01.REQ:5:1", "NODE01.REQ: cannot be read now (Input/output error): tried again"},
      {"rename:NODE01.STA:28:2",
       "node 1: status not written: rename to NODE01.STA: No space left on device (tried again "
       "until it is)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    DoorDir d;
    // linedrop ends at once on a clock it cannot use (status 2): its end
    // comes before the first heartbeat.
    d.extra = {"node 1 LINEDROP_CLOCK=sundial"};
    const fs::path mark = d.gt.dir.temp / "failed";
    Service service(d, gttest::WithFaultShim(
                           {}, {{"GT_SHIM_FAIL", c.fail}, {"GT_SHIM_FAIL_MARK", mark.string()}}));
    gttest::PutRequest(d, 1, RequestText(1, 0xF5, Program::Linedrop, {"2"}));
    const auto ended = gttest::WaitForStatus(d, 1, 0xF5);
    ASSERT_TRUE(ended) << service.Log();
    EXPECT_TRUE(gttest::Exists(mark));
    EXPECT_EQ(ended->state, door::StatusEnded);
    EXPECT_EQ(ended->exitStatus, 2);
    EXPECT_NE(service.Log().find(c.said), std::string::npos) << service.Log();
    EXPECT_NE(service.Log().find("LINEDROP 2 started"), std::string::npos) << service.Log();
  }
}

// The signals' descriptor cannot be made: the service does not start (it
// could not be stopped). A poll that fails is tried again; the run under
// way ends as it would and its end reaches the DOS side.
TEST(DoorService, SignalsAndPollFailures) {
  {
    DoorDir d;
    Service service(d, gttest::WithFaultShim({}, {{"GT_SHIM_FAIL", "signalfd:[signalfd]:24:1"}}),
                    "");
    EXPECT_EQ(service.Wait(), 1);
    EXPECT_NE(service.Log().find(
                  "gtdoor: signalfd: Too many open files: the service could not be stopped"),
              std::string::npos)
        << service.Log();
    EXPECT_EQ(service.Log().find("serving"), std::string::npos) << service.Log();
  }
  DoorDir d;
  WriteBytes(d.gt.dir / "QUORVANE.LOG", "");
  auto holder = std::make_unique<gttest::Holder>([&](std::vector<dos::File>& files) {
    files.push_back(dos::File::Open((d.gt.dir / "QUORVANE.LOG").string(), dos::Mode::Append,
                                    dos::Share::DenyAll, dos::ProcessEnvironment()));
  });
  const fs::path mark = d.gt.dir.temp / "failed";
  // The tenth poll: the run is under way by then.
  Service service(d, gttest::WithFaultShim({}, {{"GT_SHIM_FAIL", "poll:[poll]:5:10"},
                                                {"GT_SHIM_FAIL_MARK", mark.string()}}));
  gttest::PutRequest(d, 1, RequestText(1, 0x90, Program::Quorvane, {"5", "A", "B", "3"}));
  ASSERT_TRUE(gttest::WaitForStatus(d, 1, 0x90, true, 3000)) << service.Log();
  ASSERT_TRUE(gttest::WaitForFile(mark, 5000)) << service.Log();
  holder->Release();
  const auto ended = gttest::WaitForStatus(d, 1, 0x90);
  ASSERT_TRUE(ended) << service.Log();
  EXPECT_EQ(ended->state, door::StatusEnded);
  EXPECT_EQ(ended->exitStatus, 0);
  EXPECT_NE(service.Log().find("gtdoor: poll: Input/output error (tried again)"), std::string::npos)
      << service.Log();
  EXPECT_EQ(CallerLevel(d), 'B');
}

// GTDOOR.COM's copy of the layouts (door/dos/layout.inc) holds the values
// of protocol.h and image.h, and no other include of the DOS side defines a
// layout of its own.
TEST(DosLayout, IsTheLayoutOfTheLinuxSide) {
  const std::string text = ReadBytes(fs::path(GT_SOURCE_DIR) / "door/dos/layout.inc");
  std::map<std::string, std::string> defined;
  std::size_t at = 0;
  while ((at = text.find("%define ", at)) != std::string::npos) {
    at += 8;
    const std::size_t gap = text.find(' ', at);
    const std::size_t end = text.find('\n', gap);
    defined[text.substr(at, gap - at)] = text.substr(gap + 1, end - gap - 1);
  }
  const std::map<std::string, std::string> expected = {
      {"RequestMagic", "'" + std::string(door::RequestMagic) + "'"},
      {"MaxTailBytes", std::to_string(door::MaxTailBytes)},
      {"StatusBytes", std::to_string(door::StatusBytes)},
      {"StatusIdOffset", std::to_string(door::StatusIdOffset)},
      {"StatusStateOffset", std::to_string(door::StatusStateOffset)},
      {"StatusExitOffset", std::to_string(door::StatusExitOffset)},
      {"StatusHeartbeatOffset", std::to_string(door::StatusHeartbeatOffset)},
      {"StatusTextOffset", std::to_string(door::StatusTextOffset)},
      {"StatusTextBytes", std::to_string(door::StatusTextBytes)},
      {"StatusRunning", std::to_string(door::StatusRunning)},
      {"StatusEnded", std::to_string(door::StatusEnded)},
      {"StatusRefused", std::to_string(door::StatusRefused)},
      {"StatusStopped", std::to_string(door::StatusStopped)},
      {"KeyBytes", std::to_string(door::KeyBytes)},
      {"KeyCountOffset", std::to_string(door::KeyCountOffset)},
      {"KeyAsciiOffset", std::to_string(door::KeyAsciiOffset)},
      {"KeyScanOffset", std::to_string(door::KeyScanOffset)},
      {"ImageRows", std::to_string(console::Rows)},
      {"ImageRowBytes", std::to_string(console::ImageRowBytes)},
      {"ImageCellsBytes", std::to_string(console::ImageCellsBytes)},
      {"ImageCursorRowOffset", std::to_string(console::ImageCursorRowOffset)},
      {"ImageCursorColumnOffset", std::to_string(console::ImageCursorColumnOffset)},
      {"ImageBeepsOffset", std::to_string(console::ImageBeepsOffset)},
      {"ImageBytes", std::to_string(console::ImageBytes)},
      {"ChangesGenerationOffset", std::to_string(console::ChangesGenerationOffset)},
      {"ChangesRowsOffset", std::to_string(console::ChangesRowsOffset)},
      {"ChangesBytes", std::to_string(console::ChangesBytes)},
  };
  EXPECT_EQ(defined, expected);
  // The status magic as GTDOOR.COM compares it, two words.
  EXPECT_EQ(door::StatusMagic, "GTDS");
  for (const char* other : {"GTDOOR.ASM", "request.inc", "status.inc", "screen.inc"}) {
    const std::string source = ReadBytes(fs::path(GT_SOURCE_DIR) / "door/dos" / other);
    for (const auto& [name, value] : expected)
      EXPECT_EQ(source.find("%define " + name), std::string::npos) << other << ": " << name;
    EXPECT_EQ(source.find(" 4000"), std::string::npos) << other;
    EXPECT_EQ(source.find("%define StatusBytes"), std::string::npos) << other;
  }
  const std::string status = ReadBytes(fs::path(GT_SOURCE_DIR) / "door/dos/status.inc");
  EXPECT_NE(status.find("cmp word [stabuf], 'GT'"), std::string::npos);
  EXPECT_NE(status.find("cmp word [stabuf+2], 'DS'"), std::string::npos);
}

// The shipped unit confines the service: `systemd-analyze security` scores
// it 2.0 or less (each exposure left is argued in the unit's comments).
TEST(DoorUnit, ScoresTwoOrLess) {
  const std::string unit = std::string(GT_SOURCE_DIR) + "/door/gtdoor.service";
  FILE* out = popen(("systemd-analyze security --offline=true " + unit + " 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  pclose(out);
  const std::string head = "Overall exposure level for gtdoor.service: ";
  const std::size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  const double score = std::stod(text.substr(at + head.size()));
  EXPECT_LE(score, 2.0) << text;
  for (const char* setting : {"NoNewPrivileges=yes", "PrivateNetwork=yes", "ProtectSystem=strict",
                              "MemoryMax=", "AmbientCapabilities=CAP_LEASE",
                              "CapabilityBoundingSet=CAP_LEASE", "DevicePolicy=closed"})
    EXPECT_NE(ReadBytes(unit).find(setting), std::string::npos) << setting;
}

}  // namespace
