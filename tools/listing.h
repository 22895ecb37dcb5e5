// gtview's two listings (users, base) and what its commands share: the
// error that stops a command with its message, standard output in large
// pieces, the wrapping of a field into the 80 columns of a terminal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/process/failure.h"

namespace tools {

struct ViewError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// gtview's message for a failure of the DOS layer on path.
ViewError ViewErrorOf(const process::Failure& f, const std::string& path,
                      const dos::Environment& env);

inline constexpr std::size_t OutputFlushBytes = 1 << 16;

// Collects standard output and writes it in large pieces.
class Out {
 public:
  explicit Out(console::Charset charset) : charset_(charset) {}
  ~Out() { Flush(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  // Plain ASCII of the program's own.
  Out& operator<<(std::string_view ascii) {
    buffer_ += ascii;
    if (buffer_.size() >= OutputFlushBytes) Flush();
    return *this;
  }
  // Bytes from the host's files, code page 437.
  Out& Text(std::string_view cp437) { return *this << console::Translate(cp437, charset_); }
  void Flush() {
    if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    std::fflush(stdout);
    buffer_.clear();
  }

 private:
  console::Charset charset_;
  std::string buffer_;
};

// Every listing fits the 80 columns of the terminal that quorvane asks for,
// whatever the data: a field that does not fit its column goes on in the
// same column of the next lines.
inline constexpr std::size_t ScreenColumns = 80;

// Bytes cut into pieces of at most width glyphs (every CP437 byte is one
// glyph), as words are wrapped: at the last blank that fits, which starts
// no piece and ends none, else at width; at least one piece.
std::vector<std::string_view> Wrapped(std::string_view bytes, std::size_t width);

// The records of a user file, one line each.
// The directory that a path on the command line names its file in: with the
// directory of `base`, the tree that gtview reads the file in (besides the
// drives and GTPATH), as the command line names it.
std::string DirectoryOf(const std::string& path);

void ShowUsers(const std::string& path, const dos::Environment& env, Out& out);
// The messages of the base in dir: the headers of MESSAGE.CTL, the bodies
// from GTMSGS by the rule of host version version.
void ShowBase(std::string dir, const std::string& version, const dos::Environment& env, Out& out);

}  // namespace tools
