// The service's configuration and its confinement: the settings and the
// shipped example, the programs checked at start, root given up before the
// spool is read, the systemd unit's score.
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
  gttest::HeldDenyAll holder(d.gt.dir, "QUORVANE.LOG", dos::Mode::Append);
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
