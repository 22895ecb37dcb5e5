// The door page's recipe (docs/DOOR.md) followed as written, with the real
// GTDOOR.COM in DOSBox (dosbox.h) against the real service.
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

// The door's page of the documents (docs/DOOR.md, which the README maps)
// and its fenced blocks in order (a list item's block without its
// indentation).
struct Readme {
  std::string door;
  std::vector<std::vector<std::string>> blocks;
  Readme() {
    door = ReadBytes(fs::path(GT_SOURCE_DIR) / "docs" / "DOOR.md");
    std::istringstream in(door);
    std::vector<std::string>* block = nullptr;
    for (std::string line; std::getline(in, line);) {
      const std::size_t text = line.find_first_not_of(' ');
      const std::string stripped = text == std::string::npos ? "" : line.substr(text);
      if (stripped.rfind("```", 0) == 0) {
        block = block == nullptr ? &blocks.emplace_back() : nullptr;
        continue;
      }
      if (block != nullptr) block->push_back(line.substr(std::min(line.size(), text)));
    }
  }
  // The first block that holds a line starting with text.
  std::vector<std::string> Block(const std::string& text) const {
    for (const auto& b : blocks)
      for (const std::string& line : b)
        if (line.rfind(text, 0) == 0) return b;
    ADD_FAILURE() << "the door page has no block with " << text;
    return {};
  }
};

// The words that run a command as the service's user of the tests (for the
// page's gtbbs), when they run as root.
constexpr const char* AsServiceUser = "setpriv --reuid=nobody --regid=nogroup --clear-groups -- ";

// The door page's board, made by its own commands and files in a folder that
// stands for /srv/bbs: JOHN SMITH on node 1 (D:\GT) and MARY JONES on node 2
// (D:\GT\NODE2) have answered questionnaire 5; each node's modem is a log:
// line; the host of each node is its batch file, GT.BAT.
class ReadmeBoard {
 public:
  explicit ReadmeBoard(int nodes) : nodes_(nodes) {
    gt_.dir.WriteStandardConfig(nodes > 1 ? "LAN" : "");
    WriteBytes(gt_.dir / "ACCESS5.ALL", gttest::DosLines({"Sysop Sam", "Welcome", "Hi @FIRST@"}));
    // The door page's commands, with the service's user of the tests for
    // gtbbs when they run as root (otherwise every file is the test's
    // user's already); making users stays the system's.
    const bool root = geteuid() == 0;
    // The folder stands for /srv/bbs, which anyone may enter.
    fs::permissions(top(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(top() / "lines");
    gttest::GiveToServiceUser(top() / "lines");
    for (const char* first :
         {"sudo -u gtbbs mkdir /srv/bbs/GT/DOOR", "sudo -u gtbbs mkdir /srv/bbs/GT/NODE2"})
      for (std::string line : readme_.Block(first)) {
        if (nodes < 2 && line.find("NODE2") != std::string::npos) continue;
        if (line.rfind("sudo adduser ", 0) == 0) continue;
        const std::string asUser = "sudo -u gtbbs ";
        if (line.rfind(asUser, 0) == 0) {
          line = line.substr(asUser.size());
          if (root) line = std::string(AsServiceUser) + "sh -c '" + line + "'";
        } else if (line.rfind("sudo ", 0) == 0) {
          if (!root) continue;
          line = line.substr(5);
          for (std::size_t at; (at = line.find("gtbbs:gtbbs")) != std::string::npos;)
            line.replace(at, 11, "nobody:nogroup");
        }
        line = Subst(line);
        EXPECT_EQ(std::system(line.c_str()), 0) << line;
      }
    // Node 2's host has written its caller's drop file and answers.
    if (nodes > 1) {
      WriteBytes(gt_.dir / "NODE2" / "GTUSER.BBS", "1 MARY JONES\r\n");
      WriteBytes(gt_.dir / "NODE2" / "ANSWER5.BBS",
                 gttest::DosLines({"<< MARY JONES >>", "Yes", "."}));
      gttest::GiveToServiceUser(gt_.dir / "NODE2");
    }
    // The service's configuration, with the programs built here.
    std::string conf;
    for (const std::string& line : readme_.Block("spool /srv/bbs/GT/DOOR")) {
      if (line.rfind("quorvane ", 0) == 0 || line.rfind("linedrop ", 0) == 0) continue;
      conf += Subst(line) + "\n";
    }
    conf += "quorvane " + gttest::BinaryPath("quorvane") + "\nlinedrop " +
            gttest::BinaryPath("linedrop") + "\n";
    WriteBytes(top() / "gtdoor.conf", conf);
    // The host: the door page's batch file, each errorlevel noted.
    std::string host = "@ECHO OFF\r\n";
    int step = 0;
    for (const std::string& line : readme_.Block("GTDOOR QUORVANE"))
      host += line + "\r\nCALL C:\\LEVEL.BAT " + std::to_string(++step) + "\r\n";
    // The autoexec's GT starts it without CALL: DOSBox ends with it.
    WriteBytes(gt_.dir / "GT.BAT", host + "C:\\VDUMP.COM C:\\SCREEN.BIN\r\nEXIT\r\n");
  }
  ~ReadmeBoard() {
    if (service_ > 0) {
      kill(service_, SIGTERM);
      waitpid(service_, nullptr, 0);
    }
  }
  ReadmeBoard(const ReadmeBoard&) = delete;
  ReadmeBoard& operator=(const ReadmeBoard&) = delete;

  fs::path top() const { return gt_.dir.temp.path(); }
  const Readme& readme() const { return readme_; }
  std::string Subst(std::string line) const {
    const std::pair<std::string, std::string> words[] = {
        {"/usr/share/gt-quorvane/GTDOOR.COM", std::string(GT_BIN_DIR) + "/GTDOOR.COM"},
        {"/srv/bbs", top().string()},
        {"/dev/ttyS", "log:" + top().string() + "/lines/ttyS"},
    };
    for (const auto& [from, to] : words)
      for (std::size_t at; (at = line.find(from)) != std::string::npos;)
        line.replace(at, from.size(), to);
    return line;
  }
  std::string Log() const { return ReadBytes(top() / "service.log"); }
  // gtdoor serve on the door page's configuration, ready when it says so;
  // as the service's user, as the page starts it.
  void Serve() {
    std::vector<std::string> words;
    if (geteuid() == 0) {
      std::istringstream prefix(AsServiceUser);
      for (std::string w; prefix >> w;) words.push_back(w);
    }
    for (const std::string& w :
         {gttest::BinaryPath("gtdoor"), std::string("serve"), (top() / "gtdoor.conf").string()})
      words.push_back(w);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string log = (top() / "service.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << words[0];
    service_ = pid;
    for (const std::int64_t end = gttest::SteadyMs() + 10000;
         Log().find("serving") == std::string::npos && gttest::SteadyMs() < end;)
      usleep(2000);
    ASSERT_NE(Log().find("serving"), std::string::npos) << Log();
  }
  // Node's DOSBox with the door page's [autoexec] lines for it (and a drive C:
  // of the test's).
  std::unique_ptr<DosBox> Node(int node) const {
    std::string autoexec;
    for (const std::string& line : readme_.Block("SET GTNODE=" + std::to_string(node)))
      if (line != "[autoexec]") autoexec += Subst(line) + "\n";
    const fs::path c = top() / ("C" + std::to_string(node));
    return std::make_unique<DosBox>(top(), std::to_string(node),
                                    "mount c " + c.string() + "\n" + autoexec);
  }
  char Level(int record) const {
    return gt_.dir.Users()[static_cast<std::size_t>(record - 1) * 176 + 134];
  }
  std::string Line(int k) const {
    return ReadBytes(top() / "lines" / ("ttyS" + std::to_string(k)));
  }

 private:
  int nodes_;
  Readme readme_;
  gttest::AnsweredGtDir gt_;
  int service_ = -1;
};

// The door page's board of one node and of two, followed as written: the
// user's commands, the service's configuration, the host's batch file and
// each node's [autoexec] lines from the page itself. Each node's
// QUORVANE 5 A B 3 upgrades its own caller and its LINEDROP 1 drops its own
// line, with errorlevel 0 for each; the files are set up before the
// service is first tried.
TEST_F(DoorInDosBox, TheReadmesRecipeAsWritten) {
  for (const int nodes : {1, 2}) {
    SCOPED_TRACE(std::to_string(nodes) + " node(s)");
    ReadmeBoard board(nodes);
    board.Serve();
    std::vector<std::unique_ptr<DosBox>> boxes;
    for (int n = 1; n <= nodes; ++n) boxes.push_back(board.Node(n));
    for (auto& box : boxes) box->Start();
    for (int n = 1; n <= nodes; ++n) {
      DosBox& box = *boxes[static_cast<std::size_t>(n - 1)];
      ASSERT_TRUE(box.Wait()) << board.Log();
      EXPECT_EQ(box.Level("1"), 0) << box.ScreenText() << board.Log() << box.Output();
      EXPECT_EQ(box.Level("2"), 0) << box.ScreenText() << board.Log();
      EXPECT_NE(board.Log().find("node " + std::to_string(n) + ": QUORVANE 5 A B 3 started"),
                std::string::npos)
          << board.Log();
      EXPECT_NE(board.Log().find("node " + std::to_string(n) + ": LINEDROP 1 started"),
                std::string::npos)
          << board.Log();
      // Node n's modem is ttyS<n-1>; its DTR went down for two seconds.
      EXPECT_NE(board.Line(n - 1).find("2000 dtr=1 rts=1"), std::string::npos) << board.Line(n - 1);
    }
    EXPECT_EQ(board.Level(3), 'B') << "JOHN SMITH, node 1";
    EXPECT_EQ(board.Level(2), nodes > 1 ? 'B' : 'A') << "MARY JONES, node 2";
    if (nodes == 1) {
      EXPECT_EQ(board.Line(1), "") << "node 2's line";
    }
  }
  // The user owns the GT directory and the spool before the service is
  // first tried in the foreground, as that user.
  const Readme readme;
  const std::size_t foreground = readme.door.find("sudo -u gtbbs gtdoor serve /etc/gtdoor.conf");
  ASSERT_NE(foreground, std::string::npos);
  for (const char* step :
       {"sudo chown -R gtbbs:gtbbs /srv/bbs/GT", "sudo -u gtbbs mkdir /srv/bbs/GT/DOOR"})
    EXPECT_LT(readme.door.find(step), foreground) << step;
}

}  // namespace
}  // namespace gttest
