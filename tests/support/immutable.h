// Test support: a file made immutable for the life of the guard (chattr +i),
// so that no process, root included, may open it for writing or delete it.
// ok() is false where the file system or the container does not allow it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace gttest {

class Immutable {
 public:
  explicit Immutable(const std::filesystem::path& file) : file_(file) {
    ok_ = std::system(("chattr +i '" + file_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~Immutable() {
    if (!ok_) return;
    EXPECT_EQ(std::system(("chattr -i '" + file_.string() + "'").c_str()), 0)
        << file_ << " stays immutable";
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path file_;
  bool ok_ = false;
};

}  // namespace gttest
