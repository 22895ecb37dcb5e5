// What the tests of the DOS layer share: host files written and read
// directly, the failure code of a call, a fake environment, another node in a
// child process, and the fixture with drive D: in a fresh directory.
#pragma once

#include "platform/dos/dos.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace gttest {

namespace fs = std::filesystem;
using dos::Access;
using dos::Failure;
using dos::File;
using dos::Mode;
using dos::Share;

inline std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteHostFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The failure code that body throws, or 0 when it succeeds.
template <typename Body>
int CodeOf(Body&& body) {
  try {
    body();
  } catch (const Failure& failure) {
    return failure.code();
  }
  return 0;
}

inline dos::Environment FakeEnvironment(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Runs open in a child process, which stands for another node. The child
// reports 0 or the failure code of open, then holds the file it got until it
// is released (or killed).
class OtherProcess {
 public:
  explicit OtherProcess(const std::function<File()>& open) {
    int report[2];
    int release[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      File held;
      int result = 0;
      try {
        held = open();
      } catch (const Failure& failure) {
        result = failure.code();
      } catch (...) {
        result = -1;
      }
      if (::write(report[1], &result, sizeof result) != sizeof result) ::_exit(1);
      char byte;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    releaseFd_ = release[1];
    if (::read(report[0], &result_, sizeof result_) != sizeof result_) result_ = -2;
    ::close(report[0]);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  ~OtherProcess() { Release(); }

  int result() const { return result_; }
  void Release() {
    if (pid_ <= 0) return;
    ::close(releaseFd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    Release();
  }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  int result_ = -3;
};

class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dos_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    env_ = FakeEnvironment({{"DOS_DRIVE_D", dir_}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Host(const std::string& name) const { return dir_ + "/" + name; }
  File Open(const std::string& dosPath, Mode mode, Share share) const {
    return File::Open(dosPath, mode, share, env_);
  }

  std::string dir_;
  dos::Environment env_;
};

}  // namespace gttest
