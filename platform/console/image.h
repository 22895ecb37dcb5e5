// The screen as an image file for a DOS program that shows it: the 80x25
// cells in the layout of the PC's colour video memory (character byte, then
// attribute byte, row by row), then the cursor and a count of the beeps.
// The file is always replaced as a whole (written under a temporary name,
// then renamed), so a reader never sees half an update; writes are throttled.
// Beside it a small change file says what changed, so that a reader over a
// network reads only the rows that changed, and nothing while none does.
#pragma once

#include <array>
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

// The change file (ChangesPath: beside the image, its name with the
// extension GEN), written after each write of the image, so the image is
// never older than the change file says:
//   0  the image's generation (16 bits, low byte first): 1 for the first
//      image written, counted up at each further write (wrapping)
//   2  for each of the 25 rows (16 bits each, low byte first): the
//      generation of the image in which the row last changed
// The cursor and the beeps are no row: when only they change, the
// generation does and no row's.
inline constexpr std::size_t ImageRowBytes = Columns * 2;  // 160
inline constexpr std::size_t ChangesGenerationOffset = 0;
inline constexpr std::size_t ChangesRowsOffset = 2;
inline constexpr std::size_t ChangesBytes = ChangesRowsOffset + Rows * 2;  // 52
static_assert(ChangesBytes == 52);

// "/spool/NODE01.GEN" for "/spool/NODE01.SCR": the last name's extension
// replaced by GEN (added when it has none or is GEN already).
std::string ChangesPath(const std::string& imagePath);

// The change records of successive images of one screen.
class ImageChanges {
 public:
  // The change record of image, the next one written.
  std::string Next(std::string_view image);

 private:
  std::uint16_t generation_ = 0;
  std::array<std::uint16_t, Rows> rows_{};
  std::string last_;
};

// The attribute byte of a cell: the colour on the PC's black background.
std::uint8_t CellAttribute(const Cell& cell);
// The image of a screen whose bell has rung beeps times.
std::string ScreenImage(const Screen& screen);

// Keeps the image file at path, and its change file, up to date with the
// screen: Update takes the screen after each operation; the files are
// written at most every intervalMs, always with the latest screen (a writer
// thread writes what is held back). Finish writes the final screen at once.
// Both files are replaced whole (wholefile::ReplaceFileAt) in their
// directory, opened once: the directory of path, or the one open as dirFd
// (taken over) where the image is name.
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
  std::string changesName_;
  const int intervalMs_;
  ImageChanges changes_;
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
