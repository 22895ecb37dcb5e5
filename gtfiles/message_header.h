// One 128-byte record of a message base's header file MESSAGE.CTL, with the
// offset of every field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "gtfiles/little_endian.h"

namespace gtfiles {

inline constexpr const char* HeaderFileName = "MESSAGE.CTL";

// Kept as its bytes. New records start as 128 zero bytes and get their fields
// one by one at their offsets.
struct MessageHeader {
  static constexpr std::size_t Bytes = 128;
  static constexpr std::size_t Spare1Offset = 0;
  static constexpr std::size_t NumberLowOffset = 1;
  static constexpr std::size_t NumberHighOffset = 2;
  static constexpr std::size_t FromNameOffset = 3;
  static constexpr std::size_t ToNameOffset = 34;
  static constexpr std::size_t SubjectOffset = 65;
  static constexpr std::size_t TextFieldBytes = 31;
  static constexpr std::size_t DateTextOffset = 96;
  static constexpr std::size_t DateTextBytes = 8;
  static constexpr std::size_t Spare2Offset = 104;
  static constexpr std::size_t TimeTextOffset = 107;
  static constexpr std::size_t TimeTextBytes = 5;
  static constexpr std::size_t Spare3Offset = 112;
  static constexpr std::size_t WeekdayOffset = 113;
  static constexpr std::size_t Spare4Offset = 114;
  static constexpr std::size_t AddressedFlagOffset = 118;
  static constexpr std::size_t Spare5Offset = 119;
  static constexpr std::size_t Spare6Offset = 126;
  static constexpr std::size_t Spare7Offset = 127;
  static_assert(NumberLowOffset + 1 == NumberHighOffset);
  static_assert(NumberHighOffset + 1 == FromNameOffset);
  static_assert(FromNameOffset + TextFieldBytes == ToNameOffset);
  static_assert(ToNameOffset + TextFieldBytes == SubjectOffset);
  static_assert(SubjectOffset + TextFieldBytes == DateTextOffset);
  static_assert(DateTextOffset + DateTextBytes == Spare2Offset);
  static_assert(Spare2Offset + 3 == TimeTextOffset);
  static_assert(TimeTextOffset + TimeTextBytes == Spare3Offset);
  static_assert(Spare4Offset + 4 == AddressedFlagOffset);
  static_assert(Spare5Offset + 7 == Spare6Offset);
  static_assert(Spare7Offset + 1 == Bytes);

  std::array<unsigned char, Bytes> bytes{};

  // numberHigh * 256 + numberLow.
  int number() const { return static_cast<int>(GetLittleEndian(bytes, NumberLowOffset, 2)); }
  void setNumber(int number) {
    PutLittleEndian(bytes, NumberLowOffset, static_cast<std::uint64_t>(number), 2);
  }
  // The bytes of one field, NULs and padding included.
  std::string field(std::size_t offset, std::size_t size) const {
    return std::string(reinterpret_cast<const char*>(&bytes[offset]), size);
  }
};
static_assert(sizeof(MessageHeader::bytes) == MessageHeader::Bytes);

}  // namespace gtfiles
