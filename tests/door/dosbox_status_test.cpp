// The door's statuses end to end, with the real GTDOOR.COM in DOSBox
// (dosbox.h) against the real service: the errorlevel as the program's
// status, no service, a busy node, refusals and bad settings, a service
// that stops or goes away.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "door/protocol.h"
#include "platform/console/image.h"
#include "tests/door/door_support.h"
#include "tests/door/dosbox.h"

namespace gttest {
namespace {

namespace fs = std::filesystem;

// The errorlevel is the program's own status: linedrop ends with 2 on a
// setting it cannot use. LINEDROP 2 drops DTR on node 2's COM2.
TEST_F(DoorInDosBox, LinedropAndTheProgramsStatus) {
  DoorDir d;
  d.extra = {"node 3 LINEDROP_CLOCK=sundial"};
  Service service(d);
  DosBox two(d, 2, "C:\\GTDOOR.COM LINEDROP 2");
  DosBox three(d, 3, "C:\\GTDOOR.COM LINEDROP 2");
  // The switches over the environment (GTNODE=4, GTDOOR names the spool).
  DosBox four(d, 4, "SET GTDOOR=C:\\NOWHERE\r\nC:\\GTDOOR.COM /S:D:\\GT\\DOOR\\ /N:06 LINEDROP 2");
  ASSERT_TRUE(two.Wait() && three.Wait() && four.Wait()) << service.Log();
  EXPECT_EQ(two.Level(), 0) << two.ScreenText();
  EXPECT_EQ(three.Level(), 2) << three.ScreenText();
  EXPECT_EQ(four.Level(), 0) << four.ScreenText();
  EXPECT_NE(service.Log().find("node 6: LINEDROP 2 started"), std::string::npos) << service.Log();
  const std::string line = ReadBytes(d.com2);
  EXPECT_NE(line.find("2000 dtr=1 rts=1 baud=300 bits=8"), std::string::npos) << line;
}

// LINEDROP 2 on a node whose COM2 is a modem line, asked for through
// GTDOOR.COM: its errorlevel is linedrop's status.
TEST_F(DoorInDosBox, LinedropOnAModemLine) {
  gttest::ExpectLinedropOnAModemLine([](DoorDir& d, Service& service) {
    DosBox box(d, 2, "C:\\GTDOOR.COM LINEDROP 2");
    if (!box.Wait()) ADD_FAILURE() << service.Log();
    if (box.Level() != 0) ADD_FAILURE() << box.ScreenText();
    return box.Level();
  });
}

// Without a service the door says so on one line and returns 255, quickly
// (within the few seconds it waits for an answer), and takes its request back.
TEST_F(DoorInDosBox, NoServiceAnswers) {
  DoorDir d;
  DosBox box(d, 1, "C:\\GTDOOR.COM QUORVANE 5 A B 3");
  ASSERT_TRUE(box.Wait());
  EXPECT_EQ(box.Level(), 255);
  EXPECT_NE(box.ScreenText().find("GTDOOR: no door service answers"), std::string::npos)
      << box.ScreenText();
  EXPECT_LT(box.elapsedMs(), 8000);
  EXPECT_FALSE(gttest::Exists(d.NodeFile(1, "REQ")));
  EXPECT_EQ(d.gt.dir.Users()[2 * 176 + 134], 'A');
}

// A second request for a node that has a run (two DOS sides with one
// GTNODE) is refused with its reason and 254; the run goes on, its status
// its own again.
TEST_F(DoorInDosBox, ABusyNodeLeavesNoHostHanging) {
  DoorDir d;
  gttest::HeldDenyAll holder(d.gt.dir, "USER.CTL", dos::Mode::Random);
  Service service(d);
  gttest::PutRequest(d, 1,
                     gttest::RequestText(1, 0xF1, door::Program::Quorvane, {"5", "A", "B", "3"}));
  ASSERT_TRUE(gttest::WaitForStatus(d, 1, 0xF1, true, 3000)) << service.Log();
  DosBox box(d, 1, "C:\\GTDOOR.COM QUORVANE 5 A B 3");
  ASSERT_TRUE(box.Wait());
  EXPECT_EQ(box.Level(), 254);
  EXPECT_NE(box.ScreenText().find("GTDOOR: refused: the node already has a run"), std::string::npos)
      << box.ScreenText();
  EXPECT_NE(service.Log().find("refused: the node already has a run"), std::string::npos)
      << service.Log();
  EXPECT_TRUE(gttest::WaitForStatus(d, 1, 0xF1, true, 3000)) << service.Log();
}

// A request that the service refuses gives its reason on one line and 254;
// a bad command line or setting of the door itself 253. Nothing runs.
TEST_F(DoorInDosBox, RefusalsAndBadSettings) {
  DoorDir d;
  Service service(d);
  struct Case {
    std::string line;
    int level;
    std::string text;
  };
  const Case cases[] = {
      {"C:\\GTDOOR.COM QUORVANE 5 A B ..\\X", 254, "GTDOOR: refused: path characters in a word"},
      {"C:\\GTDOOR.COM QUORVANE 5 A B 3;X", 254,
       "GTDOOR: refused: a character that a word may not hold"},
      {"C:\\GTDOOR.COM COMMAND /C 5", 254, "GTDOOR: refused: not a program of the door"},
      {"C:\\GTDOOR.COM /N:0 QUORVANE 5 A B 3", 253, "GTDOOR: set GTDOOR"},
      {"C:\\GTDOOR.COM", 253, "GTDOOR: usage"},
  };
  // All at once, one node each.
  std::vector<std::unique_ptr<DosBox>> boxes;
  int node = 1;
  for (const Case& c : cases) boxes.push_back(std::make_unique<DosBox>(d, node++, c.line));
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    ASSERT_TRUE(boxes[i]->Wait());
    EXPECT_EQ(boxes[i]->Level(), cases[i].level);
    EXPECT_NE(boxes[i]->ScreenText().find(cases[i].text), std::string::npos)
        << boxes[i]->ScreenText();
  }
  EXPECT_EQ(service.Log().find("started (pid"), std::string::npos) << service.Log();
  EXPECT_EQ(d.gt.dir.Users()[2 * 176 + 134], 'A');
}

// GTDOOR.COM writes the tail as the host gave it (tabs as tabs, every
// blank kept; DOSBox's shell cuts a batch line's trailing blanks, so the
// trailing blank is the service's test) and shows only the printable bytes
// of a refusal's text: a status forged with escape sequences reaches no
// ANSI driver.
TEST_F(DoorInDosBox, TheTailAsTypedAndARefusalShownPrintable) {
  DoorDir d;
  DosBox box(d, 1, "C:\\GTDOOR.COM QUORVANE  5\tA  B 1");
  std::string request;
  for (const std::int64_t end = gttest::SteadyMs() + 20000;
       request.empty() && gttest::SteadyMs() < end; usleep(2000))
    if (gttest::Exists(d.NodeFile(1, "REQ"))) request = ReadBytes(d.NodeFile(1, "REQ"));
  std::optional<std::uint32_t> id;
  const door::Checked checked = door::CheckRequest(request, 1, &id);
  ASSERT_TRUE(checked.request) << checked.reason << ": " << request;
  EXPECT_EQ(checked.request->tail, "  5\tA  B 1");
  std::string status = door::StatusRecord({*id, door::StatusRefused, 255, 0, std::string(40, 'x')});
  const std::string forged = "A\x1b[31mB\x07\x1b[2JC\xff";
  status.replace(door::StatusTextOffset, forged.size() + 1, forged + '\0');
  gttest::WriteBytes(d.NodeFile(1, "STA"), status);
  ASSERT_TRUE(box.Wait());
  EXPECT_EQ(box.Level(), 254);
  EXPECT_NE(box.ScreenText().find("GTDOOR: refused: A?[31mB??[2JC?"), std::string::npos)
      << box.ScreenText();
}

// Two nodes at once, both held up by the user file that another node holds;
// the service stopped while they wait: each DOS side says so and returns 255.
TEST_F(DoorInDosBox, TwoNodesAtOnceAndTheServiceStopped) {
  DoorDir d;
  gttest::HeldDenyAll holder(d.gt.dir, "USER.CTL", dos::Mode::Random);
  Service service(d);
  DosBox one(d, 1, "C:\\GTDOOR.COM QUORVANE 5 A B 3");
  DosBox two(d, 2, "C:\\GTDOOR.COM QUORVANE 5 A B 3");
  ASSERT_TRUE(service.WaitForLog("node 1: QUORVANE 5 A B 3 started", 10000)) << service.Log();
  ASSERT_TRUE(service.WaitForLog("node 2: QUORVANE 5 A B 3 started", 10000)) << service.Log();
  usleep(300000);
  EXPECT_EQ(service.Stop(), 0);
  ASSERT_TRUE(one.Wait() && two.Wait());
  for (DosBox* box : {&one, &two}) {
    EXPECT_EQ(box->Level(), 255) << service.Log();
    const std::string text = box->ScreenText();
    EXPECT_NE(text.find("GTDOOR: the door service was stopped during the run"), std::string::npos)
        << text;
    // The screen of the run is in the DOS window above the line.
    EXPECT_NE(text.find("Network has file locked... waiting to unlock"), std::string::npos) << text;
  }
}

// A service that goes away without a word (killed): the DOS side notices
// that its heartbeat stopped, says so and returns 255; the run, left without
// its service, ends where it waits.
TEST_F(DoorInDosBox, TheServiceGoesAway) {
  DoorDir d;
  gttest::HeldDenyAll holder(d.gt.dir, "USER.CTL", dos::Mode::Random);
  Service service(d);
  DosBox box(d, 1, "C:\\GTDOOR.COM QUORVANE 5 A B 3");
  ASSERT_TRUE(service.WaitForLog("started (pid", 10000)) << service.Log();
  const std::string log = service.Log();
  const int pid = std::stoi(log.substr(log.find("started (pid ") + 13));
  service.Kill();
  ASSERT_TRUE(box.Wait());
  EXPECT_EQ(box.Level(), 255);
  EXPECT_NE(box.ScreenText().find("GTDOOR: the door service went away during the run"),
            std::string::npos)
      << box.ScreenText();
  for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) usleep(10000);
  EXPECT_NE(kill(pid, 0), 0) << "the run goes on without its service";
}

}  // namespace
}  // namespace gttest
