// Fuzz support of the rules-only targets, which link quorvane's rules
// (gt_rules) and never its stages: one GT directory per fuzzing process in a
// temporary folder, and the rule of what counts as a finding. The targets that
// run stages add fuzz/stages.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/dos/dos.h"
#include "platform/process/failure.h"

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
  // written or removed is restored. A rules-only target, which writes no
  // file but its input, needs no reset.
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

// A property of the target that must hold; otherwise the target reports it on
// stderr and aborts, which libFuzzer records as a crash with its input.
void Require(bool holds, const char* what);
// Reports on stderr what escaped a rule or a run and aborts.
[[noreturn]] void ReportEscape(const char* what);

// Applies a rule to outside bytes. A process::Failure is the rule's answer to
// bytes it refuses (false); anything else that escapes is reported and aborts.
template <class F>
bool ApplyRule(F&& rule) {
  try {
    rule();
    return true;
  } catch (const process::Failure&) {
    return false;
  } catch (const std::exception& e) {
    ReportEscape(e.what());
  } catch (...) {
    ReportEscape("an exception of unknown type");
  }
}

}  // namespace gtfuzz
