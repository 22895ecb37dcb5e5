// The door's service against a scripted DOS side (request files written and
// the status, screen image and keys read as GTDOOR.COM does): the runs, their
// screens and statuses, the refusals, the tail as the host gave it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "door/config.h"
#include "door/protocol.h"
#include "platform/console/image.h"
#include "tests/door/door_support.h"

namespace {

using namespace doortest;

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
  auto holder = std::make_unique<gttest::HeldDenyAll>(d.gt.dir, "QUORVANE.LOG", dos::Mode::Append);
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
  gttest::HeldDenyAll holder(d.gt.dir, "QUORVANE.LOG", dos::Mode::Append);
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
  gttest::HeldDenyAll holder(d.gt.dir, "QUORVANE.LOG", dos::Mode::Append);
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

}  // namespace
