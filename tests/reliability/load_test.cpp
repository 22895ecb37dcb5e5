// Many nodes at once: sixteen real quorvane processes in LAN mode on one
// board, each node with its own GT directory and caller, all sharing the user
// file and the three message bases; once alone and once with a process that
// plays the host and keeps taking the shared files for short moments.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "tests/support/gt_fixture.h"

namespace {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::ReadBytes;
using gttest::UserRecordBytes;
using gttest::WriteBytes;

constexpr int Nodes = 16;
// With 23 messages the last group file is part full: message 23 has slot 2 of 00003.MES. The
// sixteen posts that follow, 24 to 39, first share that group and then cross into 00004.MES, so
// the step to a new group happens while the nodes compete.
constexpr int HeadersBefore = 23;  // each base starts with messages 1 to 23
const char* const Bases[] = {"PUBLIC", "USERS", "SYSOP"};

// Padding to two digits keeps the names equally long, so NODE01 is not the beginning of another
// node's name.
std::string NodeName(int node) {
  return "NODE" + std::string(node < 10 ? "0" : "") + std::to_string(node);
}
std::string CallerName(int node) {
  return "CALLER " + NodeName(node);
}
// Both the seeding and the later check of the master file build the block here, so the two must
// stay byte for byte the same. The node number inside makes a block that landed with the wrong
// node show up.
std::string AnswerBlock(int node) {
  return DosLines({"<< " + CallerName(node) + " >>", "Yes " + std::to_string(node), "Blue",
                   "Town " + std::to_string(node), "."});
}

// The constructor lays out the whole board on disk, RunAllAtOnce starts the nodes, and
// CheckAfterwards compares the files with what the constructor wrote. A Board serves one round:
// the runs use up the answer files and raise the levels.
struct Board {
  gttest::TempDir temp;
  fs::path shared = temp / "SHARED";
  // The user file as first written, from which CheckAfterwards derives the expected bytes.
  std::string usersBefore;

  Board() {
    std::vector<std::string> records = {UserRecordBytes("SYSOP", "", 'Z')};
    // The order fixes where each caller lies: SYSOP has index 0, and the caller of node n has
    // index 2n, behind a SOMEONE ELSE record that must stay untouched. Node 3's caller is at index
    // 6, byte 1056. The level check and the host's random record choice rely on this layout.
    for (int node = 1; node <= Nodes; ++node) {
      records.push_back(UserRecordBytes("SOMEONE ELSE " + std::to_string(node), "Far", 'A'));
      records.push_back(UserRecordBytes(CallerName(node), "Town", 'A'));
    }
    for (const auto& r : records) usersBefore += r;
    WriteBytes(shared / "USER.CTL", usersBefore);
    for (const char* base : Bases) {
      std::string headers;
      std::string bodies;
      for (int n = 1; n <= HeadersBefore; ++n) {
        std::string h(128, '\0');
        // The low byte of the number; the high byte in h[2] stays zero, which is enough up to 255.
        h[1] = static_cast<char>(n);
        headers += h;
        std::string som =
            "\x18SOM" + std::to_string((n - 1) % 10) + "\r\nold " + std::to_string(n) + "\r\n";
        // Ten messages go to a group: message 11 opens 00002.MES with slot 0. The fixed "0000"
        // leaves room for one digit, so the name holds up to message 90.
        fs::path group =
            shared / base / "GTMSGS" / ("0000" + std::to_string((n - 1) / 10 + 1) + ".MES");
        WriteBytes(group, ReadBytes(group) + som);
      }
      WriteBytes(shared / base / "MESSAGE.CTL", headers);
    }
    for (int node = 1; node <= Nodes; ++node) {
      fs::path dir = temp / NodeName(node);
      WriteBytes(dir / "QUORVANE.CNF",
                 DosLines({"", "", "D:\\SHARED\\PUBLIC", "D:\\SHARED\\USERS", "D:\\SHARED\\SYSOP",
                           "LAN", "D:\\SHARED", "Sysop Sam", "16"}));
      WriteBytes(dir / "GT.CNF", "GT\r\n");
      WriteBytes(dir / "GTUSER.BBS", "1 " + CallerName(node) + "\r\n");
      // Another caller's block first: the whole file moves to the master file.
      WriteBytes(dir / ("ANSWER" + std::to_string(node) + ".BBS"),
                 DosLines({"<< SOMEONE ELSE >>", "No", "."}) + AnswerBlock(node));
      WriteBytes(dir / ("ACCESS" + std::to_string(node) + ".ALL"),
                 DosLines({"Sysop Sam", "Welcome", "Hello @FIRST@ from @CITY@"}));
    }
  }

  // Drive D is the same temporary folder for all nodes, so D:\SHARED is common to them while
  // GTPATH differs.
  std::map<std::string, std::string> Env(int node) const {
    return {{"DOS_DRIVE_D", temp.path().string()}, {"GTPATH", "D:\\" + NodeName(node)}};
  }

  std::vector<gttest::ProgramResult> RunAllAtOnce() const {
    // Sized before the threads start: each thread writes its own element, so no mutex is needed
    // and results stay in node order whichever run ends first.
    std::vector<gttest::ProgramResult> results(Nodes);
    std::vector<std::thread> threads;
    for (int node = 1; node <= Nodes; ++node)
      threads.emplace_back([this, node, &results] {
        results[static_cast<std::size_t>(node - 1)] =
            gttest::RunProgram("quorvane", {std::to_string(node), "A", "B", "3"}, Env(node));
      });
    // The threads write into the local vector, so all must have ended before it is returned.
    for (auto& t : threads) t.join();
    return results;
  }

  // Returns void because the ASSERT macros leave the function on failure; the checks after a
  // failed one are then skipped.
  void CheckAfterwards(const std::vector<gttest::ProgramResult>& results) const {
    for (int node = 1; node <= Nodes; ++node) {
      const auto& r = results[static_cast<std::size_t>(node - 1)];
      EXPECT_EQ(r.exitStatus, 0) << node;
      ASSERT_EQ(r.rows.size(), 14u) << r.out;
      // Row 14 from column 26; waiting lines may have been printed before it.
      EXPECT_EQ(r.rows[13].substr(25), "Thanks for using Quorvane") << r.out;
    }

    // USER.CTL: exactly the sixteen level bytes changed.
    std::string users = ReadBytes(shared / "USER.CTL");
    std::string expected = usersBefore;
    // Starting from the old bytes makes a lost or stray write in any record show. For node 1 the
    // level is byte 2 * 176 + 134 = 486.
    for (int node = 1; node <= Nodes; ++node)
      expected[static_cast<std::size_t>(2 * node) * 176 + 134] = 'B';
    EXPECT_EQ(users, expected);

    for (const char* base : Bases) {
      std::string headers = ReadBytes(shared / base / "MESSAGE.CTL");
      // Each run posts one message to each base, so 39 headers of 128 bytes, 4992 in all. This
      // must hold before the loop below, which reads through a raw pointer without a bounds check.
      ASSERT_EQ(headers.size(), static_cast<std::size_t>(HeadersBefore + Nodes) * 128) << base;
      std::set<int> numbers;
      for (int i = 0; i < HeadersBefore + Nodes; ++i) {
        // Unsigned, so that a byte of 128 or more does not turn the number negative.
        const auto* h = reinterpret_cast<const unsigned char*>(headers.data()) + i * 128;
        int number = h[2] * 256 + h[1];
        EXPECT_EQ(number, i + 1) << base << " record " << i + 1;
        numbers.insert(number);
      }
      EXPECT_EQ(numbers.size(), static_cast<std::size_t>(HeadersBefore + Nodes)) << base;
      // Every message has exactly one body: one start line in its group file
      // with its slot.
      for (int n = 1; n <= HeadersBefore + Nodes; ++n) {
        fs::path group =
            shared / base / "GTMSGS" / ("0000" + std::to_string((n - 1) / 10 + 1) + ".MES");
        std::string text = ReadBytes(group);
        std::string som = "\x18SOM" + std::to_string((n - 1) % 10) + "\r\n";
        std::size_t first = text.find(som);
        EXPECT_NE(first, std::string::npos) << base << " message " << n;
        // A second start line would mean that two nodes took the same slot. If the first search
        // found nothing, first + 1 wraps to 0 and this search finds nothing either, so just the
        // check above fails.
        EXPECT_EQ(text.find(som, first + 1), std::string::npos) << base << " message " << n;
      }
    }

    for (int node = 1; node <= Nodes; ++node) {
      fs::path dir = temp / NodeName(node);
      std::string q = std::to_string(node);
      EXPECT_FALSE(fs::exists(dir / ("ANSWER" + q + ".BBS")));
      EXPECT_EQ(ReadBytes(dir / ("ANSWER" + q + ".SAV")),
                DosLines({"<< SOMEONE ELSE >>", "No", "."}) + AnswerBlock(node));
      std::vector<std::string> log = gttest::SplitDosLines(ReadBytes(dir / "QUORVANE.LOG"));
      ASSERT_EQ(log.size(), 1u) << node;
      // The first 18 characters of the line are left out of the comparison.
      EXPECT_EQ(log[0].substr(18), CallerName(node) + " upgraded to level B.");
      EXPECT_FALSE(fs::exists(dir / "QUORVANE.ERR")) << ReadBytes(dir / "QUORVANE.ERR");
    }
  }
};

TEST(ManyNodes, SixteenRunsAtOnceLoseNothing) {
  Board board;
  board.CheckAfterwards(board.RunAllAtOnce());
}

// Plays the host: until stopped, keeps opening the shared files in the modes
// the host uses and locking random user records, each for a short moment.
class HostProcess {
 public:
  explicit HostProcess(const Board& board) {
    gttest::GiveToBoardUser({{"DOS_DRIVE_D", board.temp.path().string()}});
    pid_ = fork();
    if (pid_ != 0) return;
    // The host runs as the board's user, as the nodes do: a file it
    // creates is theirs to write too.
    gttest::BecomeBoardUser();
    dos::Environment env = gttest::HostEnvironment();
    std::mt19937 random(12345);
    const std::string users = (board.shared / "USER.CTL").string();
    for (;;) {
      try {
        switch (random() % 4) {
          case 0: {
            dos::File f = dos::File::Open(users, dos::Mode::Random, dos::Share::DenyNone, env);
            std::uint64_t record = random() % (2 * Nodes + 1);
            f.Lock(record * 176, 176);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            f.Unlock(record * 176, 176);
            break;
          }
          case 1: {
            fs::path ctl = board.shared / Bases[random() % 3] / "MESSAGE.CTL";
            dos::File f =
                dos::File::Open(ctl.string(), dos::Mode::Input, dos::Share::DenyWrite, env);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            break;
          }
          default: {
            int node = static_cast<int>(random() % Nodes) + 1;
            fs::path log = board.temp / NodeName(node) / "QUORVANE.LOG";
            dos::File f =
                dos::File::Open(log.string(), dos::Mode::Append, dos::Share::Compatibility, env);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
            break;
          }
        }
      } catch (const process::Failure&) {
        // The host waits for the nodes as they wait for it.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
    }
  }
  ~HostProcess() {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
};

TEST(ManyNodes, SixteenRunsBesideABusyHostLoseNothing) {
  Board board;
  std::vector<gttest::ProgramResult> results;
  {
    // The inner block ends the host before the files are checked; results is declared outside to
    // outlive it.
    HostProcess host(board);
    results = board.RunAllAtOnce();
  }
  board.CheckAfterwards(results);
  // The host made somebody wait.
  int waitingLines = 0;
  for (const auto& r : results)
    for (const auto& row : r.rows)
      waitingLines += row.find("Network has file locked") != std::string::npos;
  // Guards against a pass in which host and nodes never met.
  EXPECT_GT(waitingLines, 0);
}

}  // namespace
