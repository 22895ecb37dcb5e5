// Outside bytes as text for a terminal or standard error (see printable.h).
#include "platform/process/printable.h"

#include <cstdint>
#include <cstdio>

namespace process {

namespace {

// The length of the well-formed UTF-8 sequence at bytes[i] and its code
// point, or 0 when there is none (RFC 3629: no overlong form, no surrogate,
// nothing above U+10FFFF).
std::size_t Utf8Sequence(std::string_view bytes, std::size_t i, std::uint32_t& codePoint) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  // Only the second byte's range depends on the lead: E0 80 would be overlong, ED A0 starts a
  // surrogate, and F4 90 passes U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text must stop here, because at() does no bounds check.
  if (i + length > bytes.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = at(k);
    if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (b & 0x3Fu);
  }
  return length;
}

// The C1 controls and the bidirectional marks, embeddings, overrides and isolates, which could
// reorder the text shown around them.
bool IsControlCodePoint(std::uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string Printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char escape[16];
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::uint32_t codePoint = 0;
    // ASCII controls and DEL skip the decoder and take the \x branch, so a newline becomes \x0A.
    const std::size_t length = b < 0x80 ? 0 : Utf8Sequence(bytes, i, codePoint);
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02X", b);
      out += escape;
      // Advancing one byte only lets decoding resume right after a bad lead, so a valid character
      // behind it survives.
      ++i;
    } else if (IsControlCodePoint(codePoint)) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(codePoint));
      out += escape;
      i += length;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string OneSpelling(std::string_view line) {
  std::string out(line);
  bool inPath = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == ' ') {
      inPath = false;
    } else if (c == '/' && !inPath) {
      const char before = i == 0 ? ' ' : out[i - 1];
      // A slash after any other character, as in and/or, starts no path; once one has started,
      // only a space ends it.
      inPath = before == ' ' || before == '\'' || before == '"' || before == '(' || before == '=';
    } else if (c == '\\' && inPath) {
      out[i] = '/';
    }
  }
  return out;
}

}  // namespace process
