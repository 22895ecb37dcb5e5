// The copy of an answer file's lines to the master file, and the test that
// the master's tail is the start of such a copy (archive.h).
#include "upgrade/archive.h"
#include "upgrade/archive_parts.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "upgrade/rules/text.h"

namespace upgrade {

namespace {

namespace code = process::code;

// Pieces that stay in the processor's cache from the read to the write.
constexpr std::size_t CopyBufferBytes = 256 * 1024;

// The lines of a file as the move writes them, made from its bytes piece by
// piece: every line ended by CR LF, whatever ended it (CR LF, a bare CR, a
// bare LF, a Ctrl-Z after text), a Ctrl-Z at the start of a line passed over,
// a last line without a line end given one. This is the TextReader's reading
// of the whole file (TextEnd::FileEnd) written line by line; a piece that
// holds only CR LF lines is taken as it is, found so by a bulk scan.
class LineCopier {
 public:
  // The copy of the next piece: in itself when it needs no change, else in
  // scratch.
  std::string_view Copy(std::string_view in, std::string& scratch) {
    if (in.empty()) return in;
    if (Unchanged(in)) {
      crOpen_ = in.back() == '\r';
      atLineStart_ = in.back() == '\n';
      return in;
    }
    scratch.clear();
    scratch.reserve(in.size() + in.size() / 8 + 2);
    for (const char c : in) {
      if (crOpen_) {
        crOpen_ = false;
        scratch.push_back('\n');
        atLineStart_ = true;
        if (c == '\n') continue;
      }
      if (c == '\r') {
        scratch.push_back('\r');
        crOpen_ = true;
      } else if (c == '\n') {
        scratch.append("\r\n");
        atLineStart_ = true;
      } else if (c == dos::CtrlZ) {
        if (!atLineStart_) scratch.append("\r\n");
        atLineStart_ = true;
      } else {
        scratch.push_back(c);
        atLineStart_ = false;
      }
    }
    return scratch;
  }
  // What ends the copy: the line end of a last line that had none.
  std::string_view Finish() {
    const bool cr = crOpen_, open = !atLineStart_;
    crOpen_ = false;
    atLineStart_ = true;
    if (cr) return "\n";
    return open ? "\r\n" : "";
  }

 private:
  // True when the piece is CR LF lines only (a CR LF may be cut by the
  // piece's ends) and holds no Ctrl-Z.
  bool Unchanged(std::string_view in) const { return dos::CrLfOnly(in, crOpen_); }

  bool atLineStart_ = true;
  bool crOpen_ = false;  // a CR was copied; its LF is still to come
};

// The first lines of the copy, up to AnswerLinesKept, taken from its bytes.
class FirstLines {
 public:
  explicit FirstLines(std::vector<std::string>& lines) : lines_(lines) {}
  void Take(std::string_view copy) {
    while (lines_.size() < AnswerLinesKept && !copy.empty()) {
      const std::size_t end = copy.find("\r\n");
      if (end == std::string_view::npos) {
        Keep(copy);
        return;
      }
      Keep(copy.substr(0, end));
      lines_.push_back(std::move(partial_));
      partial_.clear();
      copy.remove_prefix(end + 2);
    }
  }
  // A CR LF that the pieces cut in two leaves the CR in partial_.
  void Settle() {
    if (!partial_.empty() && partial_.back() == '\r' && lines_.size() < AnswerLinesKept) {
      partial_.pop_back();
      lines_.push_back(std::move(partial_));
      partial_.clear();
    }
  }

 private:
  // A line is kept up to the host's string limit (and its CR), so that no
  // line of any length is ever whole in memory.
  void Keep(std::string_view bytes) {
    const std::size_t room =
        dos::LineLimitBytes + 1 - std::min(partial_.size(), dos::LineLimitBytes + 1);
    partial_.append(bytes.substr(0, std::min(bytes.size(), room)));
  }

  std::vector<std::string>& lines_;
  std::string partial_;
};

std::size_t BufferFor(std::uint64_t fileBytes) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fileBytes, 1, CopyBufferBytes));
}

}  // namespace

std::string_view LineEndBefore(dos::File& master, std::uint64_t masterBytes) {
  if (masterBytes == 0) return "";
  char last = 0;
  if (master.ReadAt(masterBytes - 1, &last, 1) != 1) throw Failure(code::InputPastEnd);
  if (last == '\n') return "";
  return last == '\r' ? "\n" : "\r\n";
}

std::uint64_t CopyLines(dos::File& from, std::uint64_t fromBytes, dos::File& master,
                        std::uint64_t& masterAt, std::string_view before,
                        std::vector<std::string>* lines) {
  LineCopier copier;
  std::vector<std::string> none;
  FirstLines first(lines ? *lines : none);
  const std::uint64_t fromLength = from.Length();
  dos::ReadBuffer buffer(BufferFor(fromLength - std::min(fromLength, fromBytes)));
  std::string scratch;
  auto put = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    if (lines) first.Take(bytes);
    master.WriteAt(masterAt, bytes.data(), bytes.size());
    masterAt += bytes.size();
  };
  put(before);
  for (;;) {
    const std::size_t got = from.ReadAt(fromBytes, buffer.data(), buffer.size());
    if (got == 0) break;
    fromBytes += got;
    put(copier.Copy(std::string_view(buffer.data(), got), scratch));
  }
  put(copier.Finish());
  if (lines) first.Settle();
  return fromBytes;
}

MasterFit MasterHolds(dos::File& from, dos::File& master, std::uint64_t masterBytes, bool takeUp,
                      std::uint64_t& fromRead) {
  fromRead = 0;
  const std::uint64_t masterLength = master.Length();
  if (masterLength < masterBytes) return MasterFit::None;
  const std::uint64_t tailBytes = masterLength - masterBytes;
  LineCopier copier;
  dos::ReadBuffer buffer(BufferFor(from.Length()));
  std::string scratch;
  std::string held;
  std::uint64_t compared = 0;  // bytes of the copy found in the master
  // What follows the master's part of the copy: once the master is found to
  // hold a start of the copy, the rest is written on behind it as it comes
  // (a copy cut short by a failure is still a start of the copy), so no more
  // of it is ever in memory than one piece.
  std::uint64_t restAt = masterLength;
  auto check = [&](std::string_view copy) {
    while (!copy.empty() && compared < tailBytes) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(copy.size(), tailBytes - compared));
      held.resize(size);
      if (master.ReadAt(masterBytes + compared, held.data(), size) != size) return false;
      if (std::memcmp(held.data(), copy.data(), size) != 0) return false;
      compared += size;
      copy.remove_prefix(size);
    }
    if (!copy.empty() && takeUp) {
      master.WriteAt(restAt, copy.data(), copy.size());
      restAt += copy.size();
    }
    return true;
  };
  if (!check(LineEndBefore(master, masterBytes))) return MasterFit::None;
  std::uint64_t offset = 0;
  for (;;) {
    const std::size_t got = from.ReadAt(offset, buffer.data(), buffer.size());
    if (got == 0) break;
    offset += got;
    if (!check(copier.Copy(std::string_view(buffer.data(), got), scratch))) return MasterFit::None;
  }
  if (!check(copier.Finish())) return MasterFit::None;
  fromRead = offset;
  // The whole copy is there, and the master goes on beyond it.
  if (compared < tailBytes) return MasterFit::WholeThenMore;
  if (restAt != masterLength) master.Sync();
  return MasterFit::Start;
}

void CopyBytes(dos::File& from, std::uint64_t offset, std::uint64_t size, dos::File& to,
               std::uint64_t toOffset) {
  dos::ReadBuffer buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, CopyBufferBytes)));
  while (size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    const std::size_t got = from.ReadAt(offset, buffer.data(), want);
    if (got == 0) throw Failure(code::InputPastEnd);
    to.WriteAt(toOffset, buffer.data(), got);
    offset += got;
    toOffset += got;
    size -= got;
  }
}

}  // namespace upgrade
