/*
 * Turns machine events into text lines and gets them into a file without letting a bad file stop
 * the program. TraceFile gathers formatted lines in memory and passes them on in blocks to
 * DiagnosticFile, which owns the descriptor. That descriptor doubles as the state: once it is -1,
 * later writes do nothing.
 */
#include "platform/pc/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pc {

namespace {
constexpr std::size_t TraceBufferBytes = 1 << 16;
}  // namespace

std::string FormatTraceLine(const TraceEvent& event) {
  // The longest prefix, an unmodelled line with a 20-digit ms, takes 44 characters and the NUL;
  // event.what is appended outside the buffer, so its length is not limited here.
  char buffer[64];
  const auto ms = static_cast<unsigned long long>(event.ms);
  switch (event.kind) {
    case TraceEvent::Kind::In:
    case TraceEvent::Kind::Out:
      std::snprintf(buffer, sizeof buffer, "%llu %s 0x%x 0x%02x", ms,
                    event.kind == TraceEvent::Kind::In ? "in" : "out", event.number, event.value);
      return buffer;
    case TraceEvent::Kind::Vector:
      std::snprintf(buffer, sizeof buffer, "%llu vector 0x%02x ", ms, event.number);
      return buffer + event.what;
    case TraceEvent::Kind::Unmodelled:
      std::snprintf(buffer, sizeof buffer, "%llu unmodelled 0x%x 0x%02x ", ms, event.number,
                    event.value);
      return buffer + event.what;
  }
  return {};
}

DiagnosticFile::DiagnosticFile(std::string setting, const std::string& path,
                               std::shared_ptr<Notices> notices)
    : setting_(std::move(setting)), path_(path), notices_(std::move(notices)) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    Fail(S_ISLNK(st.st_mode)    ? "a symbolic link, which is not written through"
         : S_ISDIR(st.st_mode)  ? "a directory"
         : S_ISFIFO(st.st_mode) ? "a FIFO, not a regular file"
                                : "not a regular file");
    return;
  }
  // O_NONBLOCK keeps a FIFO put there after the lstat from blocking the open. O_TRUNC is left out
  // so that nothing is emptied until fstat has confirmed a regular file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0666);
  if (fd_ < 0) {
    Fail(errno == ELOOP ? "a symbolic link, which is not written through"
                        : std::string(std::strerror(errno)));
    return;
  }
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    Fail("not a regular file");
    return;
  }
  if (::ftruncate(fd_, 0) != 0) Fail(std::strerror(errno));
}

DiagnosticFile::~DiagnosticFile() {
  if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) Fail(std::strerror(errno));
}

void DiagnosticFile::Fail(const std::string& why) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (notices_)
    notices_->push_back(setting_ + path_ + ": not written (" + why + "); the drop goes on");
}

void DiagnosticFile::Write(std::string_view bytes) {
  // A short write goes round again with the rest: 4096 of 65536 bytes taken leaves 61440. EINTR
  // retries; Fail ends the loop by setting fd_ to -1.
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (wrote < 0 && errno != EINTR) {
      Fail(std::strerror(errno));
    }
  }
}

TraceFile::TraceFile(const std::string& path, std::shared_ptr<Notices> notices)
    : file_("LINEDROP_TRACE=", path, std::move(notices)) {}

TraceFile::~TraceFile() {
  // Runs before file_ is destroyed, so the last partial block goes out ahead of the close.
  file_.Write(buffer_);
}

void TraceFile::Write(const TraceEvent& event) {
  buffer_ += FormatTraceLine(event);
  buffer_ += '\n';
  if (buffer_.size() >= TraceBufferBytes) {
    file_.Write(buffer_);
    buffer_.clear();
  }
}

}  // namespace pc
