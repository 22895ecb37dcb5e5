// The door end to end: the real GTDOOR.COM in DOSBox (headless, started by
// the test, the GT directory mounted as drive D:) against the real service.
// After the door returns, the batch file writes the errorlevel to LEVEL.TXT
// and VDUMP.COM writes video memory and the cursor to SCREEN.BIN.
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

namespace {

namespace fs = std::filesystem;
using gttest::DoorDir;
using gttest::ReadBytes;
using gttest::Service;
using gttest::WriteBytes;

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A batch file that writes the errorlevel as text to C:\LEVEL<%1>.TXT
// (IF ERRORLEVEL n holds for n and above).
std::string LevelBatch() {
  std::string batch = "@ECHO OFF\r\n";
  for (int k = 255; k >= 0; --k)
    batch += "IF ERRORLEVEL " + std::to_string(k) + " GOTO L" + std::to_string(k) + "\r\n";
  for (int k = 255; k >= 0; --k)
    batch += ":L" + std::to_string(k) + "\r\nECHO " + std::to_string(k) +
             ">C:\\LEVEL%1.TXT\r\nGOTO END\r\n";
  return batch + ":END\r\n";
}

// One DOSBox: drive C: holds GTDOOR.COM, VDUMP.COM, LEVEL.BAT and RUN.BAT,
// drive D: is the folder above the GT directory.
class DosBox {
 public:
  // doorLine is the batch file's call of the door.
  DosBox(const DoorDir& d, int node, const std::string& doorLine,
         const std::map<std::string, std::string>& env = {})
      : DosBox(d.gt.dir.temp.path(), std::to_string(node),
               "mount c " + (d.gt.dir.temp / ("C" + std::to_string(node))).string() + "\nmount d " +
                   d.gt.dir.temp.path().string() + "\nc:\ncall RUN.BAT\nexit\n") {
    WriteBytes(c_ / "RUN.BAT", "@ECHO OFF\r\nSET GTDOOR=D:\\GT\\DOOR\r\nSET GTNODE=" +
                                   std::to_string(node) + "\r\n" + doorLine +
                                   "\r\nCALL C:\\LEVEL.BAT\r\nC:\\VDUMP.COM C:\\SCREEN.BIN\r\n");
    Start(env);
  }
  // A DOSBox whose [autoexec] section is autoexec; its drive C: (c()) is
  // top/C<name>. Started by Start.
  DosBox(const fs::path& top, const std::string& name, const std::string& autoexec)
      : c_(top / ("C" + name)), out_(top / ("dosbox" + name + ".out")) {
    fs::create_directories(c_);
    fs::copy_file(std::string(GT_BIN_DIR) + "/GTDOOR.COM", c_ / "GTDOOR.COM",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(GT_VDUMP_COM, c_ / "VDUMP.COM", fs::copy_options::overwrite_existing);
    WriteBytes(c_ / "LEVEL.BAT", LevelBatch());
    conf_ = top / ("dosbox" + name + ".conf");
    WriteBytes(conf_,
               "[sdl]\nfullscreen=false\n[dosbox]\nmemsize=4\n[cpu]\ncore=normal\ncycles=max\n"
               "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[autoexec]\n" +
                   autoexec);
  }
  void Start(const std::map<std::string, std::string>& env = {}) {
    const fs::path conf = conf_;
    startMs_ = gttest::SteadyMs();
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      setenv("HOME", c_.parent_path().c_str(), 1);
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      if (env.count("DISPLAY") == 0) setenv("SDL_VIDEODRIVER", "dummy", 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      execlp("dosbox", "dosbox", "-conf", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~DosBox() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  DosBox(const DosBox&) = delete;
  DosBox& operator=(const DosBox&) = delete;

  // Waits up to timeoutMs for DOSBox to end; false when it still runs.
  bool Wait(int timeoutMs = 30000) {
    for (const std::int64_t end = gttest::SteadyMs() + timeoutMs; gttest::SteadyMs() < end;
         usleep(5000)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        elapsedMs_ = gttest::SteadyMs() - startMs_;
        return true;
      }
    }
    return false;
  }
  int Level(const std::string& which = "") const {
    const std::string text = ReadBytes(c_ / ("LEVEL" + which + ".TXT"));
    return text.empty() ? -1 : std::stoi(text);
  }
  // Video memory (4000 bytes) and the cursor (row, column).
  std::string Screen() const { return ReadBytes(c_ / "SCREEN.BIN"); }
  std::string ScreenText() const {
    const std::string s = Screen();
    std::string text;
    for (std::size_t r = 0; r < 25 && s.size() >= 4000; ++r) {
      for (std::size_t c = 0; c < 80; ++c) text += s[(r * 80 + c) * 2];
      text += '\n';
    }
    return text;
  }
  std::int64_t elapsedMs() const { return elapsedMs_; }
  // What DOSBox wrote on its standard output and error.
  std::string Output() const { return ReadBytes(out_); }
  fs::path c() const { return c_; }

 private:
  fs::path c_;
  fs::path out_;
  fs::path conf_;
  int pid_ = -1;
  std::int64_t startMs_ = 0;
  std::int64_t elapsedMs_ = 0;
};

// A private X server (Xvfb) for a DOSBox with a window that keys can reach.
class XServer {
 public:
  XServer() {
    int ready[2];
    if (pipe(ready) != 0) return;
    const std::string fd = std::to_string(ready[1]);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      dup2(quiet, 2);
      // -noreset: by default the server starts over when its last client
      // goes, and turns away whoever connects meanwhile; the check below
      // (xdotool) and DOSBox's own look at the display (SDL opens it, closes
      // it and opens it again) each leave it without a client.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", "800x600x24",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char number[16] = {};
    std::size_t got = 0;
    while (got + 1 < sizeof number) {
      const ssize_t n = read(ready[0], number + got, sizeof number - 1 - got);
      if (n <= 0 || number[got + static_cast<std::size_t>(n) - 1] == '\n') {
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    close(ready[0]);
    if (got == 0) return;
    display_ = ":" + std::string(number, got - 1);
    // Ready when a client gets through (the number may come a moment before).
    for (int i = 0; i < 300; ++i) {
      if (std::system(
              ("DISPLAY=" + display_ + " xdotool getdisplaygeometry >/dev/null 2>&1").c_str()) == 0)
        return;
      usleep(10000);
    }
    display_.clear();
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }
  // A key press in DOSBox's window (xdotool: focus, then the key); false
  // when there is no such window yet.
  bool Key(const std::string& key) const {
    return std::system(("DISPLAY=" + display_ + " xdotool search --name DOSBox windowfocus key " +
                        key + " >/dev/null 2>&1")
                           .c_str()) == 0;
  }

 private:
  int pid_ = -1;
  std::string display_;
};

class DoorInDosBox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveProgram("dosbox")) << "dosbox is not installed (scripts/setup build test)";
  }
};

// The DOS screen after the door is quorvane's screen model, cell for cell,
// the cursor where the model's is; the caller's level changes; the
// errorlevel is the program's status.
TEST_F(DoorInDosBox, QuestionnaireFiveEndToEnd) {
  DoorDir d;
  Service service(d);
  DosBox box(d, 1, "C:\\GTDOOR.COM QUORVANE 5 A B 3");
  ASSERT_TRUE(box.Wait()) << service.Log();
  EXPECT_EQ(box.Level(), 0) << box.ScreenText() << service.Log();
  EXPECT_EQ(d.gt.dir.Users()[2 * 176 + 134], 'B');

  gttest::AnsweredGtDir same;
  gttest::InProcessRun model(same.dir);
  model.Run("5 A B 3");
  const std::string image = console::ScreenImage(model.screen);
  const std::string dos = box.Screen();
  ASSERT_EQ(dos.size(), 4002u);
  for (std::size_t cell = 0; cell < 2000; ++cell) {
    if (dos.substr(cell * 2, 2) == image.substr(cell * 2, 2)) continue;
    ADD_FAILURE() << "row " << cell / 80 + 1 << " column " << cell % 80 + 1 << ":\n"
                  << box.ScreenText();
    break;
  }
  EXPECT_EQ(dos.substr(4000, 2), image.substr(4000, 2)) << "the cursor";
  std::printf("DOSBox run of the door: %lld ms\n", static_cast<long long>(box.elapsedMs()));
}

// What the DOS side read of the spool, from the lines of the fread shim.
struct DosRead {
  std::size_t bytes;
  std::string name;  // NODE01.STA and the like
};
std::vector<DosRead> SpoolReads(const fs::path& log, const fs::path& spool) {
  std::vector<DosRead> reads;
  std::istringstream in(ReadBytes(log));
  const std::string prefix = spool.string() + "/";
  long long ms = 0;
  std::size_t bytes = 0;
  std::string path;
  while (in >> ms >> bytes >> path)
    if (path.rfind(prefix, 0) == 0) reads.push_back({bytes, path.substr(prefix.size())});
  return reads;
}

// The bytes that GTDOOR.COM reads from the spool, counted by a shim in DOSBox
// (one line per DOS read), while door_screen_writer stands in for quorvane
// with a screen that keeps still, then changes one row 30 times, then keeps
// still. A screen that did not change is not read again: once it is shown,
// each timer tick reads the status and the two bytes of the change file's
// generation, under 2 KB a second; a change costs the rows that changed.
// The DOS screen at the end is the last image, cell for cell.
TEST_F(DoorInDosBox, ReadsOnlyWhatChanged) {
  struct Case {
    std::string words;
    int changes;
  };
  for (const Case& c : {Case{"1500 0", 0}, Case{"2000 30", 30}}) {
    SCOPED_TRACE(c.words);
    DoorDir d;
    d.extra = {"quorvane " + gttest::BinaryPath("door_screen_writer")};
    Service service(d);
    const fs::path log = d.gt.dir.temp / "reads.log";
    DosBox box(d, 1, "C:\\GTDOOR.COM QUORVANE " + c.words,
               {{"LD_PRELOAD", GT_DOS_READS_SHIM}, {"GT_DOS_READS", log.string()}});
    ASSERT_TRUE(box.Wait()) << service.Log();
    ASSERT_EQ(box.Level(), 0) << box.ScreenText() << service.Log();
    const std::string image = ReadBytes(d.NodeFile(1, "SCR"));
    ASSERT_EQ(image.size(), console::ImageBytes);
    EXPECT_EQ(box.Screen(), image.substr(0, 4002)) << box.ScreenText();
    const std::string changes = ReadBytes(d.NodeFile(1, "GEN"));
    ASSERT_EQ(changes.size(), console::ChangesBytes);
    const int generations =
        static_cast<unsigned char>(changes[0]) + 256 * static_cast<unsigned char>(changes[1]);

    const std::vector<DosRead> reads = SpoolReads(log, d.spool);
    ASSERT_FALSE(reads.empty()) << "no reads seen by the shim";
    // The reads of the image come in batches, one per change seen.
    int batches = 0;
    std::size_t imageBytes = 0;
    std::size_t lastImageRead = 0;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      if (reads[i].name != "NODE01.SCR") continue;
      if (i == 0 || reads[i - 1].name != "NODE01.SCR") ++batches;
      imageBytes += reads[i].bytes;
      lastImageRead = i;
    }
    EXPECT_GE(batches, c.changes == 0 ? 1 : 3);
    EXPECT_LE(batches, generations);
    // The rows drawn (24), the row changed each time and the first whole
    // screen bound the rows read; each batch reads the cursor and beeps too.
    EXPECT_LE(imageBytes, (25u + 24u + static_cast<unsigned>(c.changes)) * 160u +
                              4u * static_cast<unsigned>(batches));
    // After the last change was shown: nothing but the status and the
    // generation, a tick at a time (one status read a tick).
    int ticks = 0;
    std::size_t idleBytes = 0;
    for (std::size_t i = lastImageRead + 1; i < reads.size(); ++i) {
      if (reads[i].name == "NODE01.STA") ++ticks;
      if (reads[i].name == "NODE01.GEN") {
        EXPECT_EQ(reads[i].bytes, 2u);
      }
      idleBytes += reads[i].bytes;
    }
    EXPECT_GE(ticks, 15) << "the DOS side read the image until the end";
    EXPECT_LE(static_cast<double>(idleBytes) / std::max(ticks, 1) * 18.2, 2048.0);
    std::printf("%s: %d image reads for %d images, %zu bytes; idle %.0f bytes a second\n",
                c.words.c_str(), batches, generations, imageBytes,
                static_cast<double>(idleBytes) / std::max(ticks, 1) * 18.2);
  }
}

// ---- The door page's recipe, as written ----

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

// A key pressed in the DOS window ends quorvane's wait for a file that
// another node holds: the waiting line comes again at once, not a second
// later. When the file is free the run goes on to its end.
TEST_F(DoorInDosBox, AKeyInTheDosWindowEndsALockWait) {
  ASSERT_TRUE(HaveProgram("Xvfb") && HaveProgram("xdotool")) << "scripts/setup build test";
  XServer x;
  ASSERT_NE(x.display(), "");
  DoorDir d;
  auto holder = std::make_unique<gttest::HeldDenyAll>(d.gt.dir, "USER.CTL", dos::Mode::Random);
  Service service(d);
  DosBox box(d, 1, "C:\\GTDOOR.COM QUORVANE 5 A B 3",
             std::map<std::string, std::string>{{"DISPLAY", x.display()}});
  auto waitingLines = [&] {
    const std::string image = ReadBytes(d.NodeFile(1, "SCR"));
    int lines = 0;
    for (std::size_t row = 0; row < 25 && image.size() >= 4000; ++row) {
      std::string text;
      for (std::size_t c = 0; c < 80; ++c) text += image[(row * 80 + c) * 2];
      if (text.find("Network has file locked") != std::string::npos) ++lines;
    }
    return lines;
  };
  auto waitForLines = [&](int n, int timeoutMs) {
    for (const std::int64_t end = gttest::SteadyMs() + timeoutMs; gttest::SteadyMs() < end;
         usleep(2000))
      if (gttest::Exists(d.NodeFile(1, "SCR")) && waitingLines() >= n) return true;
    return false;
  };
  ASSERT_TRUE(waitForLines(1, 10000))
      << service.Log() << box.Output() << "on display " << x.display();
  const std::int64_t firstMs = gttest::SteadyMs();
  for (int key = 1; key <= 3; ++key) {
    ASSERT_TRUE(x.Key("Return"));
    ASSERT_TRUE(waitForLines(1 + key, 3000)) << key;
  }
  // Without the keys, four lines take three seconds.
  EXPECT_LT(gttest::SteadyMs() - firstMs, 2000);
  holder->Release();
  ASSERT_TRUE(box.Wait());
  EXPECT_EQ(box.Level(), 0);
  EXPECT_EQ(d.gt.dir.Users()[2 * 176 + 134], 'B');
}

}  // namespace
