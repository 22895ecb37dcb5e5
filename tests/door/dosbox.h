// The DOS side of the door's end-to-end tests: a DOSBox (headless, started by
// the test, the GT directory mounted as drive D:) that runs the real
// GTDOOR.COM, and a private X server for a DOSBox with a window that keys can
// reach. After the door returns, the batch file writes the errorlevel to
// LEVEL.TXT and VDUMP.COM writes video memory and the cursor to SCREEN.BIN.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "tests/door/door_support.h"

namespace gttest {

bool HaveProgram(const std::string& name);

// A batch file that writes the errorlevel as text to C:\LEVEL<%1>.TXT
// (IF ERRORLEVEL n holds for n and above).
std::string LevelBatch();

// One DOSBox: drive C: holds GTDOOR.COM, VDUMP.COM, LEVEL.BAT and RUN.BAT,
// drive D: is the folder above the GT directory.
class DosBox {
 public:
  // doorLine is the batch file's call of the door.
  DosBox(const DoorDir& d, int node, const std::string& doorLine,
         const std::map<std::string, std::string>& env = {});
  // A DOSBox whose [autoexec] section is autoexec; its drive C: (c()) is
  // top/C<name>. Started by Start.
  DosBox(const std::filesystem::path& top, const std::string& name, const std::string& autoexec);
  void Start(const std::map<std::string, std::string>& env = {});
  ~DosBox();
  DosBox(const DosBox&) = delete;
  DosBox& operator=(const DosBox&) = delete;

  // Waits up to timeoutMs for DOSBox to end; false when it still runs.
  bool Wait(int timeoutMs = 30000);
  int Level(const std::string& which = "") const;
  // Video memory (4000 bytes) and the cursor (row, column).
  std::string Screen() const { return ReadBytes(c_ / "SCREEN.BIN"); }
  std::string ScreenText() const;
  std::int64_t elapsedMs() const { return elapsedMs_; }
  // What DOSBox wrote on its standard output and error.
  std::string Output() const { return ReadBytes(out_); }
  std::filesystem::path c() const { return c_; }

 private:
  std::filesystem::path c_;
  std::filesystem::path out_;
  std::filesystem::path conf_;
  int pid_ = -1;
  std::int64_t startMs_ = 0;
  std::int64_t elapsedMs_ = 0;
};

// A private X server (Xvfb) for a DOSBox with a window that keys can reach.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }
  // A key press in DOSBox's window (xdotool: focus, then the key); false
  // when there is no such window yet.
  bool Key(const std::string& key) const;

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

}  // namespace gttest
