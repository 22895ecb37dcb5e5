// One 176-byte record of the host's user file USER.CTL, with the offsets of
// the fields that the programs read or write.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace gtfiles {

// Kept as the bytes read from the file; only the access level byte is ever
// changed.
struct UserRecord {
  static constexpr std::size_t Bytes = 176;
  static constexpr std::size_t StatusOffset = 0;  // 0 for a record in use
  static constexpr std::size_t UserNameOffset = 1;
  static constexpr std::size_t UserNameBytes = 30;
  static constexpr std::size_t Reserved1Offset = 31;
  static constexpr std::size_t CityOffset = 71;
  static constexpr std::size_t CityBytes = 31;
  static constexpr std::size_t Reserved2Offset = 102;
  static constexpr std::size_t Reserved3Offset = 113;
  static constexpr std::size_t AccessLevelOffset = 134;
  static constexpr std::size_t Reserved4Offset = 135;
  static_assert(Reserved4Offset + 41 == Bytes);
  static_assert(AccessLevelOffset + 1 == Reserved4Offset);
  static_assert(CityOffset + CityBytes == Reserved2Offset);
  static_assert(UserNameOffset + UserNameBytes == Reserved1Offset);

  std::array<unsigned char, Bytes> bytes{};

  // The bytes of one field, NULs and padding included.
  std::string field(std::size_t offset, std::size_t size) const {
    return std::string(reinterpret_cast<const char*>(&bytes[offset]), size);
  }
  std::string cityField() const { return field(CityOffset, CityBytes); }
  char accessLevel() const { return static_cast<char>(bytes[AccessLevelOffset]); }
  void setAccessLevel(char level) { bytes[AccessLevelOffset] = static_cast<unsigned char>(level); }
};
static_assert(sizeof(UserRecord::bytes) == UserRecord::Bytes);

}  // namespace gtfiles
