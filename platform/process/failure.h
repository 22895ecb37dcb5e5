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

// Failure codes that the programs raise or meet, each with the text that
// quorvane's fatal report gives it ("Path/File access error"). Failures names
// every one; FailureText reads it.
namespace code {
inline constexpr int IllegalFunctionCall = 5;
inline constexpr int Overflow = 6;
inline constexpr int OutOfMemory = 7;
inline constexpr int SubscriptOutOfRange = 9;
inline constexpr int OutOfStringSpace = 14;  // a text that outgrew its storage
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

struct FailureKind {
  int code;
  const char* text;
};
inline constexpr FailureKind Failures[] = {
    {code::IllegalFunctionCall, "Illegal function call"},
    {code::Overflow, "Overflow"},
    {code::OutOfMemory, "Out of memory"},
    {code::SubscriptOutOfRange, "Subscript out of range"},
    {code::OutOfStringSpace, "Out of string space"},
    {code::BadFileNameOrNumber, "Bad file name or number"},
    {code::FileNotFound, "File not found"},
    {code::BadFileMode, "Bad file mode"},
    {code::FileAlreadyOpen, "File already open"},
    {code::DeviceIoError, "Device I/O error"},
    {code::DiskFull, "Disk full"},
    {code::InputPastEnd, "Input past end of file"},
    {code::BadRecordNumber, "Bad record number"},
    {code::BadFileName, "Bad file name"},
    {code::TooManyFiles, "Too many files"},
    {code::PermissionDenied, "Permission denied"},
    {code::DiskNotReady, "Disk not ready"},
    {code::DiskMediaError, "Disk-media error"},
    {code::PathFileAccessError, "Path/File access error"},
    {code::PathNotFound, "Path not found"},
};

// The text of a failure code; "Unprintable error" for a code not in Failures.
inline std::string FailureText(int failureCode) {
  for (const FailureKind& kind : Failures)
    if (kind.code == failureCode) return kind.text;
  return "Unprintable error";
}

}  // namespace process
