/*
 * Renders a Screen into a fixed byte image and keeps it in a file, with a second file beside it
 * that tells which rows changed in which generation. Update writes on the caller's thread when the
 * interval since the last write has passed; otherwise it marks the image dirty and the writer
 * thread writes it when due. Both threads share the image, the dirty flag and the time of the last
 * write under one mutex. Finish writes what is outstanding and ends the updates.
 */
#include "platform/console/image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "platform/process/monotonic.h"
#include "platform/wholefile/replace.h"

namespace console {

// Only a dot in the last path component counts as an extension: "a.b/screen" gives
// "a.b/screen.GEN", "a.b/screen.img" the same.
std::string ChangesPath(const std::string& imagePath) {
  const std::size_t slash = imagePath.rfind('/');
  const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = imagePath.rfind('.');
  std::string path = dot == std::string::npos || dot < nameAt ? imagePath + ".GEN"
                                                              : imagePath.substr(0, dot) + ".GEN";
  // An image itself named X.GEN gets X.GEN.GEN, or the two files would overwrite each other.
  if (path == imagePath) path += ".GEN";
  return path;
}

// Stamps each row that differs from the previous image with the new generation; unchanged rows
// keep their older stamp. A row that either image is too short to hold counts as changed.
std::string ImageChanges::Next(std::string_view image) {
  ++generation_;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const std::size_t at = r * ImageRowBytes;
    if (last_.size() < at + ImageRowBytes || image.size() < at + ImageRowBytes ||
        image.compare(at, ImageRowBytes, last_, at, ImageRowBytes) != 0)
      rows_[r] = generation_;
  }
  last_ = std::string(image);
  std::string record(ChangesBytes, '\0');
  const auto put16 = [&record](std::size_t at, std::uint16_t value) {
    record[at] = static_cast<char>(value & 0xFF);
    record[at + 1] = static_cast<char>(value >> 8);
  };
  put16(ChangesGenerationOffset, generation_);
  for (std::size_t r = 0; r < rows_.size(); ++r) put16(ChangesRowsOffset + 2 * r, rows_[r]);
  return record;
}

std::uint8_t CellAttribute(const Cell& cell) {
  return static_cast<std::uint8_t>(cell.color & 0x0F);
}

std::string ScreenImage(const Screen& screen) {
  std::string image(ImageBytes, '\0');
  for (int r = 1; r <= Rows; ++r) {
    for (int c = 1; c <= Columns; ++c) {
      const Cell& cell = screen.At(r, c);
      // Two bytes per cell, glyph then attribute: row 2, column 3 lands at (80 + 2) * 2 = 164.
      const std::size_t at = static_cast<std::size_t>(((r - 1) * Columns + (c - 1)) * 2);
      image[at] = static_cast<char>(cell.ch);
      image[at + 1] = static_cast<char>(CellAttribute(cell));
    }
  }
  image[ImageCursorRowOffset] = static_cast<char>(screen.row() - 1);
  image[ImageCursorColumnOffset] = static_cast<char>(screen.column() - 1);
  const auto beeps = static_cast<unsigned>(screen.beeps());
  image[ImageBeepsOffset] = static_cast<char>(beeps & 0xFF);
  image[ImageBeepsOffset + 1] = static_cast<char>((beeps >> 8) & 0xFF);
  return image;
}

ImageFile::ImageFile(const std::string& path, int intervalMs)
    : intervalMs_(intervalMs < 0 ? 0 : intervalMs) {
  try {
    wholefile::DirAndName at = wholefile::OpenDirOf(path);
    dirFd_ = at.dirFd;
    name_ = std::move(at.name);
    changesName_ = ChangesPath(name_);
  } catch (const std::system_error& e) {
    failure_ = e.what();
  }
  writer_ = std::thread([this] { Writer(); });
}

ImageFile::ImageFile(int dirFd, std::string name, int intervalMs)
    : dirFd_(dirFd),
      name_(std::move(name)),
      changesName_(ChangesPath(name_)),
      intervalMs_(intervalMs < 0 ? 0 : intervalMs) {
  if (dirFd_ < 0) failure_ = "GT_SCREEN_IMAGE_DIRFD names no open directory";
  // Started last, since the thread reads the fields set above.
  writer_ = std::thread([this] { Writer(); });
}

ImageFile::~ImageFile() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The join comes before the close because the writer may still be using dirFd_. An image still
  // waiting is not written here; Finish does that.
  writer_.join();
  if (dirFd_ >= 0) close(dirFd_);
}

void ImageFile::Update(const Screen& screen) {
  std::string image = ScreenImage(screen);
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_ || image == image_) return;
  image_ = std::move(image);
  dirty_ = true;
  // With an interval of 50 and a last write at 1000, a change at 1020 is left to the writer for
  // 1050, while one at 1060 is written here.
  if (process::MonotonicMs() - lastWriteMs_ >= intervalMs_) {
    WriteLocked(lock);
  } else {
    wake_.notify_all();
  }
}

void ImageFile::Finish(const Screen& screen) {
  std::string image = ScreenImage(screen);
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_) return;
  // A zero time means nothing was written yet, so even an unchanged screen gets its file.
  if (image != image_ || dirty_ || lastWriteMs_ == 0) {
    image_ = std::move(image);
    WriteLocked(lock);
  }
  stop_ = true;
  lock.unlock();
  wake_.notify_all();
}

std::string ImageFile::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

// Needs mutex_ held; the lock parameter only makes callers show it.
void ImageFile::WriteLocked(std::unique_lock<std::mutex>&) {
  dirty_ = false;
  if (dirFd_ < 0) return;  // the directory did not open: failure_ says why
  try {
    // The image first: a reader that sees the new change record finds an
    // image at least as new.
    wholefile::ReplaceFileAt(dirFd_, name_, image_);
    // Next runs only after the image is in place, so after a failed image write the rows are still
    // compared with the last image that got there.
    wholefile::ReplaceFileAt(dirFd_, changesName_, changes_.Next(image_));
  } catch (const std::system_error& e) {
    if (failure_.empty()) failure_ = e.what();
  }
  lastWriteMs_ = process::MonotonicMs();
}

void ImageFile::Writer() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (!dirty_) {
      wake_.wait(lock, [this] { return stop_ || dirty_; });
      continue;
    }
    const std::int64_t dueMs = lastWriteMs_ + intervalMs_;
    const std::int64_t leftMs = dueMs - process::MonotonicMs();
    if (leftMs > 0) {
      // Any wake-up goes round the loop again, as Update or Finish may have written the image or
      // set stop_ meanwhile.
      wake_.wait_for(lock, std::chrono::milliseconds(leftMs));
      continue;
    }
    WriteLocked(lock);
  }
}

std::unique_ptr<ImageFile> ProcessImage() {
  const char* path = std::getenv("GT_SCREEN_IMAGE");
  if (path == nullptr || *path == '\0') return nullptr;
  int intervalMs = 50;
  if (const char* ms = std::getenv("GT_SCREEN_IMAGE_MS"); ms != nullptr && *ms != '\0') {
    char* end = nullptr;
    const long value = std::strtol(ms, &end, 10);
    // Trailing text or a value out of range keeps 50, so "20ms" does too.
    if (*end == '\0' && value >= 0 && value <= 10000) intervalMs = static_cast<int>(value);
  }
  if (const char* dir = std::getenv("GT_SCREEN_IMAGE_DIRFD"); dir != nullptr && *dir != '\0') {
    char* end = nullptr;
    const long fd = std::strtol(dir, &end, 10);
    int dirFd = -1;
    if (*end == '\0' && fd >= 0 && fd < 1024 && fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
      dirFd = static_cast<int>(fd);
      fcntl(dirFd, F_SETFD, FD_CLOEXEC);  // not passed on to anything the run starts
    }
    // An unusable descriptor is passed on as -1, which ImageFile reports through failure() instead
    // of falling back to opening the path.
    return std::make_unique<ImageFile>(dirFd, path, intervalMs);
  }
  return std::make_unique<ImageFile>(path, intervalMs);
}

}  // namespace console
