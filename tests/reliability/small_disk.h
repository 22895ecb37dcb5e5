// A small file system for one test: a tmpfs of a given size mounted on a
// folder, holding a copy of what the folder held, so a run can meet a full
// disk or a read-only one. Mounting needs root; when it is not permitted,
// mounted() is false and the test skips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace gttest {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, std::uint64_t sizeBytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  std::uint64_t FreeBytes() const;
  // Writes a filler file (FILLER.BIN at the top of the disk) so that exactly
  // freeBytes remain, in whole pages.
  void FillLeaving(std::uint64_t freeBytes);
  // Remounts the disk read-only; false when that is not permitted.
  bool RemountReadOnly();

 private:
  std::filesystem::path dir_;
  std::uint64_t sizeBytes_;
  bool mounted_ = false;
};

// One file made read-only in place: bind-mounted on itself, then remounted
// read-only, so that opening it for writing and deleting it are refused.
// done() is false when that is not permitted.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& file);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool done() const { return readOnly_; }

 private:
  std::filesystem::path file_;
  bool mounted_ = false;
  bool readOnly_ = false;
};

constexpr std::uint64_t PageBytes = 4096;

}  // namespace gttest
