/*
 * Turns the command tail into a port number in three steps: FirstWord isolates the word,
 * ReadNumber checks and converts it, and PortFromTail keeps the low 16 bits.
 */
#include "linedrop/argument.h"

namespace linedrop {

std::string_view FirstWord(std::string_view tail) {
  // Unsigned, so that bytes from 128 up count as word characters even where char is signed.
  const auto isSeparator = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  std::size_t start = 0;
  while (start < tail.size() && isSeparator(tail[start])) ++start;
  std::size_t end = start;
  while (end < tail.size() && !isSeparator(tail[end])) ++end;
  return tail.substr(start, end - start);
}

namespace {

int DigitValue(char c, int base) {
  // 99 exceeds both bases, so a character that is no digit ends as -1.
  int value = 99;
  if (c >= '0' && c <= '9') value = c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

}  // namespace

std::optional<std::int32_t> ReadNumber(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  int base = 10;
  if (!word.empty() && word[0] == '$') {
    base = 16;
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  int significantHexDigits = 0;
  for (const char c : word) {
    const int digit = DigitValue(c, base);
    if (digit < 0) return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Leading zeros are not counted, so $000000001 is still 1.
    if (base == 16 && (magnitude != 0)) ++significantHexDigits;
    if (base == 16 && significantHexDigits > 8) return std::nullopt;
    // Checked at each digit, before the magnitude can overflow. The sign is not considered, so
    // -2147483648 is refused.
    if (base == 10 && magnitude > 0x7FFFFFFF) return std::nullopt;
  }
  auto value = static_cast<std::uint32_t>(magnitude);
  // Negated unsigned to avoid signed overflow: -$FFFFFFFF gives 1.
  if (negative) value = ~value + 1u;
  return static_cast<std::int32_t>(value);
}

std::optional<std::uint16_t> PortFromTail(std::string_view tail) {
  const auto number = ReadNumber(FirstWord(tail));
  if (!number) return std::nullopt;
  // 65537 becomes port 1 and -1 becomes 65535.
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(*number) & 0xFFFF);
}

}  // namespace linedrop
