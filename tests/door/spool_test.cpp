// The service against a spool that others write and read: a spool swapped
// for a link, hostile names, a claim left behind, a second service on the
// same spool, one failure of the host on the way (the fault shim).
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
#include "tests/reliability/fault_shim.h"

namespace {

using namespace doortest;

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
  auto holder = std::make_unique<gttest::HeldDenyAll>(d.gt.dir, "QUORVANE.LOG", dos::Mode::Append);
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

}  // namespace
