// DOS text lines: TextReader and TextWriter over large buffered reads and
// writes of a File.
#include <algorithm>
#include <cstring>

#include "platform/dos/dos.h"

namespace dos {

namespace {

namespace code = process::code;

constexpr std::size_t ReadBufferAlignBytes = 4096;

}  // namespace

void ReadBuffer::Allocate(std::size_t bytes) {
  bytes_.reset();
  size_ = 0;
  bytes = std::max<std::size_t>(bytes, 1);
  bytes_.reset(static_cast<char*>(::operator new[](bytes, std::align_val_t{ReadBufferAlignBytes})));
  size_ = bytes;
}

void ReadBuffer::Free::operator()(char* bytes) const {
  ::operator delete[](bytes, std::align_val_t{ReadBufferAlignBytes});
}

TextReader::TextReader(File& file, std::size_t bufferBytes, TextEnd textEnd,
                       std::optional<std::size_t> cutLinesAt)
    : file_(&file),
      bufferLimit_(std::max<std::size_t>(bufferBytes, 1)),
      stopAtCtrlZ_(textEnd == TextEnd::CtrlZ),
      lineCapBytes_(cutLinesAt.value_or(LineLimitBytes)),
      failLong_(!cutLinesAt) {}

void TextReader::Spill(const char* bytes, std::size_t length) {
  const std::size_t room = lineCapBytes_ - std::min(lineCapBytes_, spill_.size());
  if (length > room && failLong_) throw Failure(code::OutOfStringSpace);
  if (length > room) cut_ = true;
  spill_.append(bytes, std::min(length, room));
}

void TextReader::Seek(std::uint64_t offset) {
  fileOffset_ = offset;
  bufferStart_ = offset;
  lineStart_ = offset;
  pos_ = end_ = 0;
  eof_ = spilling_ = crPending_ = cut_ = false;
  spill_.clear();
}

void TextReader::SizeBuffer(std::uint64_t length) {
  const std::uint64_t left = length > fileOffset_ ? length - fileOffset_ : 0;
  buffer_.Allocate(static_cast<std::size_t>(
      std::clamp<std::uint64_t>(left + 1, 1, static_cast<std::uint64_t>(bufferLimit_))));
}

bool TextReader::Fill() {
  if (eof_) return false;
  if (buffer_.empty()) {
    // Sized at the first read to what the file held from here when it was
    // opened and one byte more, never more than bufferBytes: a line file of
    // 32 bytes takes 33 bytes, not a megabyte, and its one read comes back
    // short, which says that the file ends there (a regular file reads
    // short only at its end), so no read is made to find the end. A file
    // that grew since is read in more fills until one comes back short, so
    // the length at the open is only the size of the buffer, never where
    // the text ends.
    SizeBuffer(file_->LengthAtOpen());
  } else if (end_ == buffer_.size() && buffer_.size() < bufferLimit_) {
    // The last read filled a buffer smaller than the limit: the file grew
    // since it was opened, and the next buffer is sized to what it holds now.
    SizeBuffer(file_->Length());
  }
  const std::size_t got = file_->ReadAt(fileOffset_, buffer_.data(), buffer_.size());
  bufferStart_ = fileOffset_;
  fileOffset_ += got;
  pos_ = 0;
  end_ = got;
  if (got < buffer_.size()) eof_ = true;
  return got != 0;
}

bool TextReader::AtEndSlow() {
  if (spilling_ || crPending_) return false;  // a line is half read
  if (pos_ == end_ && !Fill()) return true;
  if (buffer_[pos_] != CtrlZ) return false;
  if (stopAtCtrlZ_) {
    eof_ = true;  // nothing after a Ctrl-Z is read
    end_ = pos_;
    return true;
  }
  // A Ctrl-Z at the start of a line is no part of any line: passed over.
  for (;;) {
    while (pos_ < end_ && buffer_[pos_] == CtrlZ) ++pos_;
    if (pos_ < end_) return false;
    if (!Fill()) return true;
  }
}

bool TextReader::NextView(std::string_view& line) {
  if (crPending_) {
    // The line ended at a CR that was the buffer's last byte: an LF at the
    // start of the next buffer belongs to the same line end.
    if (Fill() && buffer_[pos_] == '\n') ++pos_;
    crPending_ = false;
    line = spill_;
    return true;
  }
  if (AtEnd()) return false;
  if (!spilling_) {
    lineStart_ = Offset();
    cut_ = false;
  }
  for (;;) {
    if (pos_ == end_ && !Fill()) {
      spilling_ = false;
      line = spill_;  // the last line, without a line end
      return true;
    }
    const char* begin = buffer_.data() + pos_;
    const char* stop = buffer_.data() + end_;
    const char* found = FindLineEnd(begin, stop);
    const std::size_t length = static_cast<std::size_t>(found - begin);
    if (found == stop) {
      // The line goes on in the next buffer. Kept in members, so that a read
      // that fails (a lock, 70) and is tried again goes on where it stopped.
      if (!spilling_) spill_.clear();
      Spill(begin, length);
      spilling_ = true;
      pos_ = end_;
      continue;
    }
    const bool inSpill = spilling_;
    if (inSpill) {
      Spill(begin, length);
      spilling_ = false;
      line = spill_;
    } else {
      if (length > lineCapBytes_ && failLong_) throw Failure(code::OutOfStringSpace);
      line = std::string_view(begin, std::min(length, lineCapBytes_));
      cut_ = length > lineCapBytes_;
    }
    pos_ += length;
    const char ending = *found;
    if (ending == CtrlZ) {
      if (!stopAtCtrlZ_) ++pos_;  // it ends this line
      return true;                // else AtEnd() stops at it from now on
    }
    ++pos_;
    if (ending == '\r') {
      if (pos_ == end_ && !eof_) {
        // Filling the buffer overwrites the line's bytes: keep them first.
        if (!inSpill) spill_.assign(line.data(), line.size());
        line = spill_;
        crPending_ = true;
        if (Fill() && buffer_[pos_] == '\n') ++pos_;
        crPending_ = false;
      } else if (pos_ < end_ && buffer_[pos_] == '\n') {
        ++pos_;
      }
    }
    return true;
  }
}

bool TextReader::SkipPast(std::string_view wanted) {
  std::string_view line;
  while (!AtEnd()) {
    if (wanted.empty() || spilling_ || crPending_ || !stopAtCtrlZ_) {
      if (NextView(line) && line == wanted) return true;
      continue;
    }
    // pos_ is at the start of a line. Look for the text itself in the buffer
    // and check that it stands alone on its line; a Ctrl-Z ends the search.
    const char* base = buffer_.data();
    const char* from = base + pos_;
    const char* stop = base + end_;
    const auto* ctrlZ = static_cast<const char*>(std::memchr(from, CtrlZ, end_ - pos_));
    const char* limit = ctrlZ ? ctrlZ : stop;
    const char* candidate = nullptr;
    for (const char* at = from; at < limit;) {
      const std::size_t offset =
          FindText(std::string_view(at, static_cast<std::size_t>(limit - at)), wanted);
      if (offset == std::string_view::npos) break;
      const char* found = at + offset;
      const char* after = found + wanted.size();
      const bool startsLine = found == from || found[-1] == '\r' || found[-1] == '\n';
      const bool mayEndLine = after == limit || *after == '\r' || *after == '\n';
      if (startsLine && mayEndLine) {
        candidate = found;
        break;
      }
      at = found + 1;
    }
    if (candidate) {
      pos_ = static_cast<std::size_t>(candidate - base);
      if (NextView(line) && line == wanted) return true;
      continue;
    }
    if (ctrlZ) {
      pos_ = static_cast<std::size_t>(ctrlZ - base);  // the text ends here
      return false;
    }
    // Not in this buffer: go on from the start of its last line, which may
    // go on in the next buffer. (A CR LF cut in two reads as an extra empty
    // line here, which can never be the text.)
    const char* lastStart = stop;
    while (lastStart != from && lastStart[-1] != '\r' && lastStart[-1] != '\n') --lastStart;
    if (lastStart == from) {
      if (NextView(line) && line == wanted) return true;  // one line fills the buffer
      continue;
    }
    pos_ = static_cast<std::size_t>(lastStart - base);
    if (pos_ < end_ && NextView(line) && line == wanted) return true;
  }
  return false;
}

void TextReader::CopyRest(TextWriter& out) {
  std::string_view line;
  if ((spilling_ || crPending_) && NextView(line)) out.WriteLine(line);
  while (!AtEnd()) {
    // Lines that already end in CR LF within this buffer go over as they are.
    const char* begin = buffer_.data() + pos_;
    const char* stop = buffer_.data() + end_;
    const char* at = begin;
    for (;;) {
      const char* end = FindLineEnd(at, stop);
      if (end == stop || *end != '\r' || end + 1 == stop || end[1] != '\n') break;
      at = end + 2;
    }
    if (at != begin) {
      // The position moves first: a write that fails (and is tried again)
      // keeps what it was given in the writer's buffer.
      pos_ += static_cast<std::size_t>(at - begin);
      out.WriteRaw(std::string_view(begin, static_cast<std::size_t>(at - begin)));
      continue;
    }
    // Any other line end, or a line that crosses the buffer's end.
    if (!NextView(line)) break;
    out.WriteLine(line);
  }
}

std::string TextReader::ReadLine() {
  std::string_view line;
  if (!NextView(line)) throw Failure(code::InputPastEnd);
  return std::string(line);
}

bool TextReader::Next(std::string& line) {
  std::string_view view;
  if (!NextView(view)) return false;
  line.assign(view.data(), view.size());
  return true;
}

TextWriter::TextWriter(File& file, std::size_t bufferBytes)
    : file_(&file), limit_(bufferBytes), offset_(file.AppendOffset()) {}

void TextWriter::WriteLine(std::string_view line) {
  buffer_.append(line);
  buffer_.append("\r\n");
  if (buffer_.size() >= limit_) Flush();
}

void TextWriter::WriteRaw(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= limit_) Flush();
}

void TextWriter::Flush() {
  if (buffer_.empty()) return;
  if (file_->Appending())
    offset_ = file_->Append(buffer_.data(), buffer_.size());
  else
    file_->WriteAt(offset_, buffer_.data(), buffer_.size());
  offset_ += buffer_.size();
  buffer_.clear();
}

}  // namespace dos
