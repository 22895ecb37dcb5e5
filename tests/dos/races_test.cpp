// Two opens that could judge one file and open another: a helper process
// swaps what a name is, as fast as it can, while the test opens the name
// 10,000 times. A write lands only in the file that was judged (never in an
// outside file that a hard link or a symbolic link swapped in names), and a
// read gets a regular file or a refusal, never a device, a FIFO or a file
// outside the trees.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/dos/dos_fixture.h"

namespace {

namespace fs = std::filesystem;
using gttest::CodeOf;
using gttest::ReadHostFile;
using gttest::WriteHostFile;

constexpr int Tries = 10000;

// A child that runs swap again and again until it is killed.
class Swapper {
 public:
  explicit Swapper(const std::function<void(unsigned)>& swap) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (unsigned i = 0;; ++i) swap(i);
    }
  }
  ~Swapper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

 private:
  pid_t pid_ = -1;
};

// Puts what make makes at name in one step (made beside it, then renamed
// over it), so the name is always there.
void PutAt(const std::string& name, const std::function<int(const std::string&)>& make) {
  const std::string beside = name + ".new";
  ::unlink(beside.c_str());
  if (make(beside) == 0) ::rename(beside.c_str(), name.c_str());
}

struct Tally {
  int opened = 0;
  int refused = 0;
  int other = 0;
};

class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dos_race_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ + "/D");
    fs::create_directories(dir_ + "/OUT");  // on the same file system, mapped by no drive
    env_ = gttest::FakeEnvironment({{"DOS_DRIVE_D", dir_ + "/D"}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  dos::Environment env_;
};

// The name is a regular file of the board, a hard link to an outside file,
// or a symbolic link to it, in turn: every write that is made lands in a
// file of the board, and the outside file keeps every byte.
TEST_F(RaceTest, AWriteNeverLandsInAFileSwappedInAfterTheLook) {
  const std::string name = dir_ + "/D/USER.CTL";
  const std::string outside = dir_ + "/OUT/PASSWD";
  const std::string kept = "mallory:x:1000:1000::/home/mallory:/bin/sh\n";
  WriteHostFile(outside, kept);
  WriteHostFile(name, std::string(64, 'u'));
  Tally tally;
  {
    Swapper swapper([&](unsigned i) {
      switch (i % 3) {
        case 0:
          PutAt(name, [](const std::string& at) {
            const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            return fd < 0 ? -1 : ::close(fd);
          });
          break;
        case 1:
          PutAt(name, [&](const std::string& at) { return ::link(outside.c_str(), at.c_str()); });
          break;
        default:
          PutAt(name,
                [&](const std::string& at) { return ::symlink(outside.c_str(), at.c_str()); });
      }
    });
    for (int i = 0; i < Tries; ++i) {
      const int code = CodeOf([&] {
        dos::File file =
            dos::File::Open("D:\\USER.CTL", dos::Mode::Random, dos::Share::DenyNone, env_);
        file.WriteAt(0, "0000", 4);
        ++tally.opened;
      });
      if (code == 75) ++tally.refused;
      if (code != 0 && code != 75) ++tally.other;
    }
  }
  std::printf("write race: %d tries, %d written inside, %d refused, %d other\n", Tries,
              tally.opened, tally.refused, tally.other);
  EXPECT_EQ(ReadHostFile(outside), kept) << "a write went through a link swapped in";
  EXPECT_GT(tally.opened, 0);
  EXPECT_GT(tally.refused, 0);
}

// The name is a regular file, a device (a node of /dev/zero's numbers made
// in the board, which root can do), a FIFO that no one writes, or a
// symbolic link to /dev/zero, in turn: a read opens only a regular file of
// the board and never waits or reads without end.
TEST_F(RaceTest, AReadOpensNothingButARegularFileInsideTheTrees) {
  const std::string name = dir_ + "/D/GTUSER.BBS";
  const std::string line = "1 JOHN SMITH\r\n";
  WriteHostFile(name, line);
  const bool root = ::geteuid() == 0;
  Tally tally;
  {
    Swapper swapper([&](unsigned i) {
      switch (i % 4) {
        case 0:
          PutAt(name, [&](const std::string& at) {
            const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) return -1;
            const bool whole =
                ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            return ::close(fd) == 0 && whole ? 0 : -1;
          });
          break;
        case 1:
          if (root) {
            PutAt(name, [](const std::string& at) {
              return ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 5));
            });
          }
          break;
        case 2:
          PutAt(name, [](const std::string& at) { return ::mkfifo(at.c_str(), 0666); });
          break;
        default:
          PutAt(name, [](const std::string& at) { return ::symlink("/dev/zero", at.c_str()); });
      }
    });
    for (int i = 0; i < Tries; ++i) {
      std::string got;
      const int code = CodeOf([&] {
        dos::File file =
            dos::File::Open("D:\\GTUSER.BBS", dos::Mode::Input, dos::Share::DenyNone, env_);
        char bytes[64];
        got.assign(bytes, file.ReadAt(0, bytes, sizeof bytes));
        ++tally.opened;
      });
      if (code == 0) {
        EXPECT_EQ(got, line) << "try " << i;
      }
      if (code == 75) ++tally.refused;
      if (code != 0 && code != 75) ++tally.other;
      if (::testing::Test::HasFailure()) break;
    }
  }
  std::printf("read race: %d tries, %d read the file, %d refused, %d other\n", Tries, tally.opened,
              tally.refused, tally.other);
  EXPECT_GT(tally.opened, 0);
  EXPECT_GT(tally.refused, 0);
}

}  // namespace
