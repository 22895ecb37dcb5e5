// The check that closes quorvane's own records (the journal of a move,
// ANSWER<N>.JNL, and the note of a post, QUORVANE.PST): FNV-1a of 32 bits
// over the bytes before it, so that a record cut short or changed reads as
// none of the program's.
#pragma once

#include <cstdint>
#include <string_view>

namespace upgrade {

constexpr std::uint32_t RecordCheck(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace upgrade
