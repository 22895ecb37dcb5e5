// Fuzz support: one GT directory per fuzzing process in a temporary folder,
// a quorvane platform on a screen model with a fixed clock, and the rule of
// what counts as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "upgrade/rules/run_state.h"
#include "upgrade/step.h"

namespace gtfuzz {

// The bytes libFuzzer hands over, as a byte string.
inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A sandbox folder below $TMPDIR (or /dev/shm) holding the GT directory
// D:\GT: QUORVANE.CNF, GT.CNF, GTUSER.BBS, USER.CTL, the answers of JOHN
// SMITH to questionnaire 5 (ANSWER5.BBS), the templates ACCESS5.ALL and
// ACCESS5.PUB and the message bases PUBLIC, USERS and SYSOP, each with a
// MESSAGE.CTL whose last message is number 41. The process works in the sandbox, so that relative
// DOS paths stay inside it too. Removed when the process ends normally.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Puts the GT directory back as it was made: every file a run may have
  // written or removed is restored.
  void Reset();
  // Replaces (or creates) one file of the GT directory.
  void Write(const std::string& name, std::string_view bytes) const;
  void Remove(const std::string& name) const;
  // The bytes of one file of the GT directory; empty when it is missing.
  std::string Read(const std::string& name) const;
  const std::filesystem::path& gtRoot() const { return gtRoot_; }
  // DOS_DRIVE_D names the sandbox, GTPATH is D:\GT.
  dos::Environment Env() const;
  // True when the DOS path names a place inside the sandbox (or no place at
  // all, because it cannot be mapped): a run may write there.
  bool Confined(std::string_view dosPath) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path gtRoot_;
};

// The process's one sandbox, made at the first call.
Sandbox& TheSandbox();

// A platform on a fresh screen model, at 1994-05-02 09:07 (a Monday). A wait
// for a locked file can only be the run's own doing in a fuzzing process,
// where no other node holds anything: the twentieth wait is reported as an
// endless wait.
class Machine {
 public:
  explicit Machine(const Sandbox& sandbox);
  upgrade::Platform& platform() { return platform_; }
  console::Screen& screen() { return screen_; }

 private:
  console::Screen screen_;
  int waits_ = 0;
  upgrade::Platform platform_;
};

// Runs a stage (or a whole run). Ending the run (upgrade::RunEnd) is a normal
// end; anything else that escapes is reported on stderr and aborts, which
// libFuzzer records as a crash with its input.
template <class F>
void RunStage(F&& stage);

void ReportEscape(const char* what);
// A property of the target that must hold; otherwise the target reports it on
// stderr and aborts.
void Require(bool holds, const char* what);

struct EndlessWait {};

template <class F>
void RunStage(F&& stage) {
  try {
    stage();
  } catch (const upgrade::RunEnd&) {
  } catch (const EndlessWait&) {
    ReportEscape("a wait for a locked file that never ends (failure 70 again and again)");
  } catch (const std::exception& e) {
    ReportEscape(e.what());
  } catch (...) {
    ReportEscape("an exception of unknown type");
  }
}

// The tail every whole run uses: questionnaire 5, level A to B, option 1.
inline constexpr std::string_view StandardTail = "5 A B 1";

// One whole quorvane run on the sandbox's GT directory.
void WholeRun(Sandbox& sandbox, std::string_view tail = StandardTail);

}  // namespace gtfuzz
