// One failure of a DOS-era service, carried by its numeric failure code
// (53 file not found, 62 input past end of file, 70 permission denied, ...).
// A failure whose cause lies on the Linux side (a drive letter that no
// DOS_DRIVE_X maps, a directory missing on the way) also carries a detail: one
// line that names the cause and the fix, for the sysop, never for the screen.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace process {

class Failure : public std::exception {
 public:
  explicit Failure(int code, std::string detail = {})
      : code_(code), detail_(std::move(detail)), what_("failure " + std::to_string(code)) {}
  int code() const noexcept { return code_; }
  // "D:\GT: drive D: is not mapped (set DOS_DRIVE_D)"; empty when the cause
  // lies in the files themselves.
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int code_;
  std::string detail_;
  std::string what_;
};

// Failure codes that the programs raise or meet.
namespace code {
inline constexpr int IllegalFunctionCall = 5;
inline constexpr int Overflow = 6;
inline constexpr int OutOfMemory = 7;
inline constexpr int SubscriptOutOfRange = 9;
inline constexpr int BadFileNameOrNumber = 52;
inline constexpr int FileNotFound = 53;
inline constexpr int BadFileMode = 54;
inline constexpr int FileAlreadyOpen = 55;
inline constexpr int DeviceIoError = 57;
inline constexpr int DiskFull = 61;
inline constexpr int InputPastEnd = 62;
inline constexpr int BadRecordNumber = 63;
inline constexpr int BadFileName = 64;
inline constexpr int TooManyFiles = 67;
inline constexpr int PermissionDenied = 70;
inline constexpr int DiskNotReady = 71;
inline constexpr int DiskMediaError = 72;
inline constexpr int PathFileAccessError = 75;
inline constexpr int PathNotFound = 76;
}  // namespace code

}  // namespace process
