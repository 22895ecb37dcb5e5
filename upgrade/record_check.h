// The check that closes quorvane's own records (the journal of a move,
// ANSWER<N>.JNL, and the note of a post, QUORVANE.PST): FNV-1a of 32 bits
// over the bytes before it, so that a record cut short or changed reads as
// none of the program's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gtfiles/little_endian.h"

namespace upgrade {

constexpr std::uint32_t RecordCheck(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

// The check's width in a record: 4 bytes, lowest first.
inline constexpr std::size_t RecordCheckBytes = 4;

// Writes the check of the checkOffset bytes before it at checkOffset; bytes
// has room for it.
inline void PutRecordCheck(std::string& bytes, std::size_t checkOffset) {
  gtfiles::PutLittleEndian(bytes, checkOffset,
                           RecordCheck(std::string_view(bytes).substr(0, checkOffset)),
                           RecordCheckBytes);
}

// Whether the check at checkOffset is that of the bytes before it; bytes
// holds the whole check.
inline bool RecordCheckHolds(std::string_view bytes, std::size_t checkOffset) {
  return gtfiles::GetLittleEndian(bytes, checkOffset, RecordCheckBytes) ==
         RecordCheck(bytes.substr(0, checkOffset));
}

}  // namespace upgrade
