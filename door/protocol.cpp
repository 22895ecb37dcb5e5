/*
 * Reads and writes the records that pass between the door and its DOS side: the request as lines
 * of text, the status and the keys as binary records of fixed size. CheckRequest splits the bytes
 * into lines, tries to save the id for the answer, then applies one rule after another and stops
 * at the first that fails. The writer and the reader of a record share the same offsets, so a
 * change to one must be made to the other. Nothing here opens a file or keeps state between calls.
 */
#include "door/protocol.h"

#include <algorithm>
#include <cstdio>

#include "gtfiles/little_endian.h"

namespace door {

namespace {

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  const char u = Upper(c);
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

bool IsWordChar(char c) {
  return IsDigit(c) || (Upper(c) >= 'A' && Upper(c) <= 'Z') || c == '!' || c == '+' || c == '-' ||
         c == '$';
}

bool IsPathChar(char c) {
  return c == '\\' || c == '/' || c == ':' || c == '.';
}

void Put16(std::string& out, std::size_t at, unsigned value) {
  gtfiles::PutLittleEndian(out, at, value, 2);
}

unsigned Get16(std::string_view in, std::size_t at) {
  return static_cast<unsigned>(gtfiles::GetLittleEndian(in, at, 2));
}

}  // namespace

std::string NodeFileName(int node, std::string_view extension) {
  // Node 7 with REQ gives NODE07.REQ, the ten characters that RequestNode looks for.
  char name[16];
  std::snprintf(name, sizeof name, "NODE%02d.", node);
  return name + std::string(extension);
}

std::optional<int> RequestNode(std::string_view fileName) {
  if (fileName.size() != 10) return std::nullopt;
  std::string upper;
  for (const char c : fileName) upper += Upper(c);
  // Case is ignored, so node07.req gives 7. NODE00.REQ gives 0, which Intake::Judge refuses.
  if (upper.compare(0, 4, "NODE") != 0 || upper.compare(6, 4, ".REQ") != 0) return std::nullopt;
  if (!IsDigit(upper[4]) || !IsDigit(upper[5])) return std::nullopt;
  return (upper[4] - '0') * 10 + (upper[5] - '0');
}

std::string_view ProgramWord(Program program) {
  return program == Program::Quorvane ? "QUORVANE" : "LINEDROP";
}

namespace {

// The request's lines, each ended by LF (a CR before it dropped); false when
// the last one has no end.
bool SplitLines(std::string_view bytes, std::vector<std::string_view>* lines) {
  // The lines are views into bytes and live no longer than it does. Empty input yields no lines
  // and true, as nothing is left without an end.
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    std::size_t end = i;
    // One CR at most is dropped; any other stays in the line, for CheckRequest to refuse.
    if (end > start && bytes[end - 1] == '\r') --end;
    lines->push_back(bytes.substr(start, end - start));
    start = i + 1;
  }
  return start == bytes.size();
}

std::optional<int> NodeOf(std::string_view text) {
  if (text.empty() || text.size() > 2) return std::nullopt;
  int node = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    node = node * 10 + (c - '0');
  }
  return node;
}

std::optional<std::uint32_t> IdOf(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  std::uint32_t id = 0;
  for (const char c : text) {
    const int v = HexValue(c);
    if (v < 0) return std::nullopt;
    // Eight digits of four bits fill the 32 exactly: 0000001F gives 31.
    id = id << 4 | static_cast<std::uint32_t>(v);
  }
  return id;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

Checked CheckRequest(std::string_view bytes, int fileNode, std::optional<std::uint32_t>* idOut) {
  Checked out;
  auto refuse = [&out](std::string reason) {
    out.reason = std::move(reason);
    return out;
  };
  // The id first, from as much of the file as was read: every refusal of a
  // request whose first three lines are whole can be told to its DOS side.
  std::vector<std::string_view> lines;
  // One byte past the limit is enough: an oversized file is still searched for its id but never
  // split as a whole.
  const bool ended =
      SplitLines(bytes.substr(0, std::min(bytes.size(), MaxRequestBytes + 1)), &lines);
  std::optional<std::uint32_t> id;
  // The id counts only when the node in the text is that of the file name, so a refusal is not
  // answered with an id meant for another node.
  if (lines.size() >= 3 && lines[0] == RequestMagic && NodeOf(lines[1]) == fileNode)
    id = IdOf(lines[2]);
  if (idOut != nullptr && id) *idOut = *id;

  if (bytes.size() > MaxRequestBytes) return refuse("oversized request");
  // Lines ended by CR LF (a bare LF is taken too); no control byte but the
  // tail's tabs, no byte outside ASCII.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      if (i + 1 >= bytes.size() || bytes[i + 1] != '\n')
        return refuse("malformed request: a bare CR");
    } else if (c == 0) {
      return refuse("malformed request: a NUL byte");
    } else if (c >= 0x7F) {
      return refuse("malformed request: a non-ASCII byte");
    }
  }
  if (!ended) return refuse("malformed request: the last line has no end");
  // Magic, node, id, program and tail. A program without arguments still needs its empty fifth
  // line.
  if (lines.size() != 5)
    return refuse("malformed request: " + std::to_string(lines.size()) + " lines, not 5");
  if (lines[0] != RequestMagic) return refuse("malformed request: not a door request");
  const std::optional<int> node = NodeOf(lines[1]);
  if (!node) return refuse("malformed request: bad node");
  if (*node != fileNode)
    return refuse("malformed request: node " + std::to_string(*node) + " in the file of node " +
                  std::to_string(fileNode));
  if (!id) return refuse("malformed request: bad id");
  // The tail is left out because tabs are allowed there; IsWordChar refuses its other control
  // bytes.
  for (std::size_t l = 0; l < 4; ++l)
    for (const char c : lines[l])
      if (static_cast<unsigned char>(c) < 0x20) return refuse("malformed request: a control byte");
  std::string program;
  for (const char c : lines[3]) program += Upper(c);
  Request request;
  request.node = *node;
  request.id = *id;
  if (program == "QUORVANE") {
    request.program = Program::Quorvane;
  } else if (program == "LINEDROP") {
    request.program = Program::Linedrop;
  } else {
    return refuse("not a program of the door: only QUORVANE and LINEDROP");
  }
  const std::string_view tail = lines[4];
  if (tail.size() > MaxTailBytes)
    return refuse("a command tail longer than " + std::to_string(MaxTailBytes) + " characters");
  std::size_t words = 0;
  // Each pass either steps over one blank or takes a whole word, from i up to end, and leaves i at
  // end. For "AB C" the words are 0 to 2 and 3 to 4, so words ends at 2; a tail of blanks alone
  // has none and passes.
  for (std::size_t i = 0; i < tail.size();) {
    if (IsBlank(tail[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < tail.size() && !IsBlank(tail[end])) ++end;
    if (++words > MaxWords) return refuse("more than " + std::to_string(MaxWords) + " words");
    if (end - i > MaxWordBytes)
      return refuse("a word longer than " + std::to_string(MaxWordBytes) + " characters");
    for (; i < end; ++i) {
      // Tested before IsWordChar, which would refuse these too, so that the reason names the path
      // characters.
      if (IsPathChar(tail[i])) return refuse("path characters in a word");
      if (!IsWordChar(tail[i])) return refuse("a character that a word may not hold");
    }
  }
  request.tail = std::string(tail);
  out.request = std::move(request);
  return out;
}

// The inverse of CheckRequest, without its checks: id 31 is written as 0000001F and node 7 as 07.
std::string RequestBytes(const Request& request) {
  char id[16];
  std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(request.id));
  char node[8];
  std::snprintf(node, sizeof node, "%02d", request.node);
  return std::string(RequestMagic) + "\r\n" + node + "\r\n" + id + "\r\n" +
         std::string(ProgramWord(request.program)) + "\r\n" + request.tail + "\r\n";
}

std::string StatusRecord(const Status& status) {
  std::string out(StatusBytes, '\0');
  out.replace(0, StatusMagic.size(), StatusMagic);
  // The id goes in as two halves, the low one first: 0x12345678 puts 0x5678 at the offset and
  // 0x1234 two bytes on. ParseStatus joins them in the same order.
  Put16(out, StatusIdOffset, status.id & 0xFFFF);
  Put16(out, StatusIdOffset + 2, status.id >> 16);
  out[StatusStateOffset] = static_cast<char>(status.state);
  out[StatusExitOffset] = static_cast<char>(status.exitStatus);
  Put16(out, StatusHeartbeatOffset, status.heartbeat);
  Put16(out, StatusStartOffset, status.startTime & 0xFFFF);
  Put16(out, StatusStartOffset + 2, status.startTime >> 16);
  // Stops one byte short of the field, so that a zero ends the text; longer text is cut.
  for (std::size_t i = 0; i < status.text.size() && i + 1 < StatusTextBytes; ++i) {
    const char c = status.text[i];
    out[StatusTextOffset + i] = c >= 0x20 && c < 0x7F ? c : '?';
  }
  return out;
}

std::optional<Status> ParseStatus(std::string_view bytes) {
  if (bytes.size() != StatusBytes || bytes.substr(0, StatusMagic.size()) != StatusMagic)
    return std::nullopt;
  Status s;
  s.id = Get16(bytes, StatusIdOffset) | static_cast<std::uint32_t>(Get16(bytes, StatusIdOffset + 2))
                                            << 16;
  s.state = static_cast<StatusState>(bytes[StatusStateOffset]);
  // By way of uint8_t, since char may be signed and 200 would otherwise come out as -56.
  s.exitStatus = static_cast<std::uint8_t>(bytes[StatusExitOffset]);
  s.heartbeat = static_cast<std::uint16_t>(Get16(bytes, StatusHeartbeatOffset));
  s.startTime = Get16(bytes, StatusStartOffset) |
                static_cast<std::uint32_t>(Get16(bytes, StatusStartOffset + 2)) << 16;
  const std::string_view text = bytes.substr(StatusTextOffset, StatusTextBytes);
  // Without a NUL, find gives npos and the whole field is the text.
  s.text = std::string(text.substr(0, text.find('\0')));
  return s;
}

std::optional<Keys> ParseKeys(std::string_view bytes) {
  // A record of any other length, such as one caught half written, yields nothing.
  if (bytes.size() != KeyBytes) return std::nullopt;
  Keys k;
  k.count = static_cast<std::uint16_t>(Get16(bytes, KeyCountOffset));
  k.ascii = static_cast<std::uint8_t>(bytes[KeyAsciiOffset]);
  k.scan = static_cast<std::uint8_t>(bytes[KeyScanOffset]);
  return k;
}

std::string KeyRecord(const Keys& keys) {
  std::string out(KeyBytes, '\0');
  Put16(out, KeyCountOffset, keys.count);
  out[KeyAsciiOffset] = static_cast<char>(keys.ascii);
  out[KeyScanOffset] = static_cast<char>(keys.scan);
  return out;
}

}  // namespace door
