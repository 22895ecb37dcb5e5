// The port word of linedrop's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace linedrop {

// The first word of the command tail; words are separated by characters with
// codes up to 32.
std::string_view FirstWord(std::string_view tail);

// The word as a signed whole number: an optional sign, then decimal digits or
// "$" and hexadecimal digits. A decimal magnitude above 2^31 - 1 or more than
// eight significant hexadecimal digits is invalid; a hexadecimal value of
// eight digits is taken as 32-bit two's complement ($FFFFFFFF is -1).
std::optional<std::int32_t> ReadNumber(std::string_view word);

// The port number of the command tail: the low 16 bits of its first word's
// value; nothing when the word is not a valid number.
std::optional<std::uint16_t> PortFromTail(std::string_view tail);

}  // namespace linedrop
