/*
 * Mounts live as long as their objects: constructors record a refused mount in a flag instead of
 * throwing, and destructors unmount only what was mounted. The fill and the remount act on the
 * folder as the constructor left it, so mounted() has to be checked first.
 */
#include "tests/reliability/small_disk.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <stdexcept>

#include "tests/support/gt_fixture.h"

namespace gttest {

namespace fs = std::filesystem;

namespace {

std::string SizeOption(std::uint64_t sizeBytes) {
  return "size=" + std::to_string(sizeBytes);
}

}  // namespace

SmallDisk::SmallDisk(const fs::path& dir, std::uint64_t sizeBytes)
    : dir_(dir), sizeBytes_(sizeBytes) {
  // The stash is a sibling, outside the folder, because the mount hides whatever the folder holds.
  const fs::path stash = dir.parent_path() / (dir.filename().string() + ".stash");
  fs::create_directories(stash);
  for (const auto& entry : fs::directory_iterator(dir))
    fs::rename(entry.path(), stash / entry.path().filename());
  const std::string options = SizeOption(sizeBytes);
  mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  // Runs after a refused mount too, so the folder gets its files back either way.
  for (const auto& entry : fs::directory_iterator(stash)) {
    fs::copy(entry.path(), dir / entry.path().filename(), fs::copy_options::recursive);
  }
  fs::remove_all(stash);
}

SmallDisk::~SmallDisk() {
  // A mount still in use refuses umount; MNT_DETACH takes it out of the tree at once.
  if (mounted_ && ::umount(dir_.c_str()) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::FreeBytes() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) throw std::runtime_error("statvfs failed");
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void SmallDisk::FillLeaving(std::uint64_t freeBytes) {
  const std::uint64_t free = FreeBytes();
  if (free < freeBytes) throw std::runtime_error("the disk is fuller than asked");
  // With 40960 bytes free and 8192 asked, the filler is 32768 bytes.
  WriteBytes(dir_ / "FILLER.BIN", std::string(free - freeBytes, 'F'));
  if (FreeBytes() != freeBytes) throw std::runtime_error("the filler left another amount");
}

bool SmallDisk::RemountReadOnly() {
  const std::string options = SizeOption(sizeBytes_);
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str()) == 0;
}

ReadOnlyFile::ReadOnlyFile(const fs::path& file) : file_(file) {
  mounted_ = ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
  // The first bind ignores MS_RDONLY, so read-only needs this second call.
  readOnly_ = mounted_ && ::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                                  nullptr) == 0;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (mounted_ && ::umount(file_.c_str()) != 0) ::umount2(file_.c_str(), MNT_DETACH);
}

}  // namespace gttest
