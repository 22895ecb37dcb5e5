// gt-slowfs: what a program does on the mount reaches the directory, each
// operation is counted by its kind and answered after the delay, and record
// locks (the share-mode bytes above 2^32 among them) pass through, so that two
// processes on the mount, and one on the directory itself, meet each other's.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/gt_fixture.h"

namespace {

using gttest::ReadBytes;
using gttest::TempDir;
using gttest::WriteBytes;

constexpr std::uint64_t ShareByte = (std::uint64_t{1} << 32) + 3;

std::map<std::string, std::uint64_t> ParseCounts(const std::string& text) {
  std::map<std::string, std::uint64_t> counts;
  std::istringstream in(text);
  std::string kind;
  std::uint64_t n = 0;
  while (in >> kind >> n) counts[kind] = n;
  return counts;
}

bool Mounted(const std::filesystem::path& mount, const std::filesystem::path& parent) {
  struct stat m {};
  struct stat p {};
  return ::stat(mount.c_str(), &m) == 0 && ::stat(parent.c_str(), &p) == 0 && m.st_dev != p.st_dev;
}

// The directory dir() mounted at mnt() with the delay given, no caching of
// attributes (every look is an operation) and the counts into counts().
class SlowFsTest : public ::testing::Test {
 protected:
  void Mount(unsigned delayMs) {
    std::filesystem::create_directory(tmp_ / "dir");
    std::filesystem::create_directory(tmp_ / "mnt");
    pid_ = gttest::StartProgram("gt-slowfs",
                                {"-f", "--delay-ms=" + std::to_string(delayMs), "--cache-s=0",
                                 "--counts=" + counts().string(), dir().string(), mnt().string()},
                                {}, (tmp_ / "slowfs.out").string());
    for (int i = 0; i < 1000 && !Mounted(mnt(), tmp_.path()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Mounted(mnt(), tmp_.path())) << ReadBytes(tmp_ / "slowfs.out");
  }
  // Unmounts and returns the counts written at the end.
  std::map<std::string, std::uint64_t> Unmount() {
    EXPECT_EQ(::umount(mnt().c_str()), 0) << std::strerror(errno);
    int status = -1;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_EQ(status, 0) << ReadBytes(tmp_ / "slowfs.out");
    return ParseCounts(ReadBytes(counts()));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::umount2(mnt().c_str(), MNT_DETACH);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::filesystem::path dir() const { return tmp_ / "dir"; }
  std::filesystem::path mnt() const { return tmp_ / "mnt"; }
  std::filesystem::path counts() const { return tmp_ / "counts"; }

  TempDir tmp_;
  int pid_ = -1;
};

int OpenRw(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_RDWR | O_CLOEXEC);
}

// F_OFD_SETLK of TYPE on [offset, offset + length): 0 or the errno.
int Lock(int fd, short type, std::uint64_t offset, std::uint64_t length, int cmd = F_OFD_SETLK) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  return ::fcntl(fd, cmd, &fl) == 0 ? 0 : errno;
}

// What F_OFD_GETLK says of a write lock on the range: the type that holds it
// (F_UNLCK when none does).
short Holder(int fd, std::uint64_t offset, std::uint64_t length) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type;
}

// Runs STEP in a child process (another node) and returns its exit status.
template <typename Step>
int InChild(Step step) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(step());
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Waits until the process sleeps inside fcntl (its lock request is with the
// file system, waiting for an answer), as /proc/<pid>/syscall tells; false
// after ten seconds or when it has ended.
bool WaitUntilWaitingInFcntl(pid_t pid) {
  const std::string syscallFile = "/proc/" + std::to_string(pid) + "/syscall";
  for (int i = 0; i < 10'000; ++i) {
    long number = -1;
    std::istringstream(ReadBytes(syscallFile)) >> number;  // "running" reads as no number
    if (number == SYS_fcntl) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(SlowFsTest, PassesEachOperationThroughAndCountsItByKind) {
  Mount(0);
  WriteBytes(dir() / "USER.CTL", "callers");
  {
    const int fd =
        ::open((mnt() / "NEW.TXT").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::close(fd), 0);
  }
  EXPECT_EQ(ReadBytes(dir() / "NEW.TXT"), "hello");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadBytes(mnt() / "USER.CTL"), "callers");
  ASSERT_EQ(::rename((mnt() / "NEW.TXT").c_str(), (mnt() / "OLD.TXT").c_str()), 0);
  EXPECT_EQ(ReadBytes(dir() / "OLD.TXT"), "hello");
  ASSERT_EQ(::unlink((mnt() / "OLD.TXT").c_str()), 0);
  EXPECT_FALSE(gttest::Exists(dir() / "OLD.TXT"));
  struct stat st {};
  EXPECT_EQ(::stat((mnt() / "MISSING").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::mkdir((mnt() / "GTMSGS").c_str(), 0755), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "GTMSGS"));

  const auto counts = Unmount();
  EXPECT_EQ(counts.at("create"), 1u);
  EXPECT_EQ(counts.at("open"), 3u);
  EXPECT_EQ(counts.at("fsync"), 1u);
  EXPECT_EQ(counts.at("release"), 4u);
  EXPECT_EQ(counts.at("rename"), 1u);
  EXPECT_EQ(counts.at("unlink"), 1u);
  EXPECT_EQ(counts.at("mkdir"), 1u);
  EXPECT_GE(counts.at("lookup"), 4u);  // NEW.TXT, USER.CTL, MISSING, GTMSGS at least
  EXPECT_GE(counts.at("read"), 3u);
  std::uint64_t sum = 0;
  for (const auto& [kind, n] : counts)
    if (kind != "total") sum += n;
  EXPECT_EQ(counts.at("total"), sum);
}

TEST_F(SlowFsTest, AnswersEachOperationAfterTheDelayAndWritesTheCountsOnASignal) {
  constexpr unsigned DelayMs = 40;
  Mount(DelayMs);
  WriteBytes(dir() / "GT.CNF", "GT\r\n");
  struct stat st {};
  // A stat of a name not yet looked up: at least a look-up, so one delay.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::stat((mnt() / "GT.CNF").c_str(), &st), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(DelayMs));

  ASSERT_EQ(::kill(pid_, SIGUSR1), 0);
  ASSERT_TRUE(gttest::WaitForFile(counts(), 10'000));
  const auto early = ParseCounts(ReadBytes(counts()));
  EXPECT_GE(early.at("lookup"), 1u);
  EXPECT_EQ(early.at("open"), 0u);
  EXPECT_EQ(ReadBytes(mnt() / "GT.CNF"), "GT\r\n");
  EXPECT_EQ(Unmount().at("open"), 1u);
}

TEST_F(SlowFsTest, TwoProcessesOnTheMountMeetEachOthersLocks) {
  Mount(1);
  WriteBytes(dir() / "USER.CTL", std::string(1024, 'u'));
  const auto file = mnt() / "USER.CTL";
  const int fd = OpenRw(file);
  ASSERT_GE(fd, 0);
  // A share token (a shared lock on a byte above 2^32) and a record lock.
  ASSERT_EQ(Lock(fd, F_RDLCK, ShareByte, 1), 0);
  ASSERT_EQ(Lock(fd, F_WRLCK, 128, 128), 0);

  // Another node on the mount: the record lock is held, a write lock on the
  // token's byte is refused, a shared one is granted beside it.
  EXPECT_EQ(InChild([&] {
              const int other = OpenRw(file);
              if (other < 0) return 1;
              if (Lock(other, F_WRLCK, 128, 1) != EAGAIN) return 2;
              if (Holder(other, 200, 1) != F_WRLCK) return 3;
              if (Lock(other, F_WRLCK, ShareByte, 1) != EAGAIN) return 4;
              if (Lock(other, F_RDLCK, ShareByte, 1) != 0) return 5;
              if (Lock(other, F_WRLCK, 0, 128) != 0) return 6;  // beside the record
              return 0;
            }),
            0);
  // A process on the directory itself meets the same locks.
  EXPECT_EQ(InChild([&] {
              const int direct = OpenRw(dir() / "USER.CTL");
              if (direct < 0) return 1;
              if (Holder(direct, 128, 128) != F_WRLCK) return 2;
              if (Lock(direct, F_WRLCK, ShareByte, 1) != EAGAIN) return 3;
              return 0;
            }),
            0);

  // A blocking request waits until the holder lets go, and is granted then.
  const pid_t waiter = ::fork();
  if (waiter == 0) {
    // Let go at once: the release of a closed open reaches the directory's
    // file only after the close has returned.
    const int other = OpenRw(file);
    ::_exit(other >= 0 && Lock(other, F_WRLCK, 128, 1, F_OFD_SETLKW) == 0 &&
                    Lock(other, F_UNLCK, 128, 1) == 0
                ? 0
                : 1);
  }
  // Its request has reached the file system: it is not granted while held.
  ASSERT_TRUE(WaitUntilWaitingInFcntl(waiter));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = -1;
  EXPECT_EQ(::waitpid(waiter, &status, WNOHANG), 0) << "granted while held";
  ASSERT_EQ(Lock(fd, F_UNLCK, 128, 128), 0);
  ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A blocking request that a signal interrupts ends with EINTR, as on a
  // local file: quorvane's wait for a release relies on it.
  // The signal comes once the request waits in the file system.
  ASSERT_EQ(Lock(fd, F_WRLCK, 128, 128), 0);
  const pid_t interrupted = ::fork();
  if (interrupted == 0) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);  // no SA_RESTART
    const int other = OpenRw(file);
    if (other < 0) ::_exit(1);
    ::_exit(Lock(other, F_WRLCK, 128, 1, F_OFD_SETLKW) == EINTR ? 0 : 2);
  }
  EXPECT_TRUE(WaitUntilWaitingInFcntl(interrupted));
  ::kill(interrupted, SIGALRM);
  ASSERT_EQ(::waitpid(interrupted, &status, 0), interrupted);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Closing the descriptor lets go of its locks on the directory's file.
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(InChild([&] {
              const int other = OpenRw(file);
              if (other < 0) return 1;
              // The release of the closed open may still be on its way.
              for (int i = 0; i < 500; ++i) {
                if (Lock(other, F_WRLCK, ShareByte, 1) == 0 && Lock(other, F_WRLCK, 128, 128) == 0)
                  return 0;
                ::usleep(10'000);
              }
              return 2;
            }),
            0);
  const auto counts = Unmount();
  EXPECT_GE(counts.at("setlk"), 10u);
  EXPECT_EQ(counts.at("getlk"), 1u);
}

}  // namespace
