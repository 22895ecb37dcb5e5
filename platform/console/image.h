// The screen as an image file for a DOS program that shows it: the 80x25
// cells in the layout of the PC's colour video memory (character byte, then
// attribute byte, row by row), then the cursor and a count of the beeps.
// The file is always replaced as a whole (written under a temporary name,
// then renamed), so a reader never sees half an update; writes are throttled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/console/console.h"

namespace console {

// The layout of the image file.
inline constexpr std::size_t ImageCellsBytes = Rows * Columns * 2;  // 4000
inline constexpr std::size_t ImageCursorRowOffset = 4000;           // 0-based row
inline constexpr std::size_t ImageCursorColumnOffset = 4001;        // 0-based column
inline constexpr std::size_t ImageBeepsOffset = 4002;               // 16 bits, low byte first
inline constexpr std::size_t ImageBytes = 4004;
static_assert(ImageCellsBytes == 4000 && ImageBeepsOffset + 2 == ImageBytes);

// The attribute byte of a cell: the colour on the PC's black background.
std::uint8_t CellAttribute(const Cell& cell);
// The image of a screen whose bell has rung beeps times.
std::string ScreenImage(const Screen& screen);

// Keeps the image file at path up to date with the screen: Update takes the
// screen after each operation; the file is written at most every intervalMs,
// always with the latest screen (a writer thread writes what is held back).
// Finish writes the final screen at once. The file is replaced whole
// (wholefile::ReplaceFileAt) in its directory, opened once: the directory of
// path, or the one open as dirFd (taken over) where the file is name.
class ImageFile {
 public:
  ImageFile(const std::string& path, int intervalMs);
  ImageFile(int dirFd, std::string name, int intervalMs);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  void Update(const Screen& screen);
  void Finish(const Screen& screen);
  // The first failure to write the file, empty when none.
  std::string failure() const;

 private:
  void Writer();
  void WriteLocked(std::unique_lock<std::mutex>& lock);
  int dirFd_ = -1;
  std::string name_;
  const int intervalMs_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string image_;  // the latest image
  bool dirty_ = false;
  bool stop_ = false;
  std::int64_t lastWriteMs_ = 0;
  std::string failure_;
  std::thread writer_;
};

// The image file that GT_SCREEN_IMAGE names (throttled to
// GT_SCREEN_IMAGE_MS, default 50 ms), or nullptr when it is not set. With
// GT_SCREEN_IMAGE_DIRFD=n, GT_SCREEN_IMAGE is a name in the directory open
// as descriptor n (the door's spool, handed down by gtdoor serve).
std::unique_ptr<ImageFile> ProcessImage();

}  // namespace console
