// Numbers in the bytes of a record, lowest byte first, as the PC writes them:
// the fields of the host's records, the door's spool records and quorvane's
// own records (the journal of a move, the note of a post) all read and write
// their numbers through these two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace gtfiles {

// The unsigned number in the width bytes (1 to 8) at offset.
template <class Bytes>
constexpr std::uint64_t GetLittleEndian(const Bytes& bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= std::uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  return value;
}

// Writes the width (1 to 8) lowest bytes of value at offset; its higher bytes
// are dropped.
template <class Bytes>
constexpr void PutLittleEndian(Bytes& bytes, std::size_t offset, std::uint64_t value,
                               std::size_t width) {
  using Byte = std::remove_reference_t<decltype(bytes[0])>;
  for (std::size_t i = 0; i < width; ++i)
    bytes[offset + i] = static_cast<Byte>((value >> (8 * i)) & 0xFF);
}

}  // namespace gtfiles
