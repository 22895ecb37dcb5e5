// DOS file services on the host file system: DOS paths, opens with share modes,
// byte-range record locks, deletes and text lines. Every failure is thrown as
// platform::Failure with its DOS failure code (53, 61, 62, 70, 75, 76, ...).
//
// Share modes and record locks are kept as open-file-description locks on the
// host, so that other processes (other nodes) see them, on a local disk and on
// a network mount that passes byte-range locks on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace dos {

using platform::Failure;

enum class Access { Read, Write, ReadWrite };
enum class Share { Compatibility, DenyNone, DenyWrite, DenyRead, DenyAll };

// How a file is opened.
enum class Mode {
  Input,   // must exist (53); read only
  Output,  // created, or emptied when it exists
  Append,  // created when missing; writing starts at the first Ctrl-Z within the
           // last 128 bytes (the file is cut there), else at the end
  Random,  // read and write at any offset; created empty when missing
};

// Looks up environment variables; tests pass their own.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment ProcessEnvironment();

// Maps a DOS path onto the host: "\" and "/" separate components, repeated
// separators count as one, a drive letter X: maps to $DOS_DRIVE_X (unmapped: 76),
// each component is looked up without regard to the case of a-z/A-Z (an exact
// match wins, else the only match, else the first in byte order). A component
// that does not exist keeps the spelling it was given.
std::string HostPath(std::string_view dosPath, const Environment& env);

// One open DOS file handle. Closing (or destroying) it releases its share mode
// and every record lock it holds.
class File {
 public:
  File() = default;
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens a file. Access follows from the mode: Input reads, Output and Append
  // write, Random reads and writes. A share mode conflict with another open
  // handle is failure 70.
  static File Open(std::string_view dosPath, Mode mode, Share share, const Environment& env);

  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  std::uint64_t Length() const;

  // Reads up to size bytes at offset; returns the number read (0 at the end).
  // A range that another handle has locked is failure 70.
  std::size_t ReadAt(std::uint64_t offset, void* data, std::size_t size);
  // Writes every byte at offset, or fails (61 disk full, ...). Locked by
  // another handle: 70.
  void WriteAt(std::uint64_t offset, const void* data, std::size_t size);
  // Cuts or extends the file to length bytes.
  void Truncate(std::uint64_t length);
  // Pushes what was written to the disk.
  void Sync();

  // DOS byte-range lock: exclusive, on [offset, offset + length). Held by
  // another handle: 70. Unlock must name a range that this handle locked.
  void Lock(std::uint64_t offset, std::uint64_t length);
  void Unlock(std::uint64_t offset, std::uint64_t length);

  // The append position chosen at open (Mode::Append), else 0.
  std::uint64_t AppendOffset() const { return appendOffset_; }

  const std::string& hostPath() const { return hostPath_; }

 private:
  int fd_ = -1;
  Access access_ = Access::Read;
  std::uint64_t appendOffset_ = 0;
  std::string hostPath_;
};

// Deletes a file: missing 53, held open by any handle 75.
void Delete(std::string_view dosPath, const Environment& env);

// Reads DOS text lines through large buffered reads. A line ends at CR LF, at a
// bare CR or at a bare LF; a Ctrl-Z byte ends the text. Reading past the last
// line is failure 62.
class TextReader {
 public:
  explicit TextReader(File& file, std::size_t bufferBytes = 1 << 20);
  bool AtEnd();
  std::string ReadLine();
  // Reads the next line into line; false at the end (no failure).
  bool Next(std::string& line);

 private:
  bool Fill();
  File* file_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t fileOffset_ = 0;
  bool eof_ = false;
};

// Writes DOS text lines (each ended by CR LF) through a large buffer, starting
// at the file's append offset (or 0). Flush writes what is buffered; the
// destructor does not flush, so a failed run never leaves half a buffer.
class TextWriter {
 public:
  explicit TextWriter(File& file, std::size_t bufferBytes = 1 << 20);
  void WriteLine(std::string_view line);
  void WriteRaw(std::string_view bytes);
  void Flush();
  std::uint64_t offset() const { return offset_ + buffer_.size(); }

 private:
  File* file_;
  std::size_t limit_;
  std::string buffer_;
  std::uint64_t offset_;
};

}  // namespace dos
