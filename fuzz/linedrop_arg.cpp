// linedrop's command tail: the first word read as a signed number, its low
// 16 bits the port. Whatever the bytes, the reading ends, and a number it
// accepts reads back the same when written out in decimal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "linedrop/argument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view tail(reinterpret_cast<const char*>(data), size);
  const auto port = linedrop::PortFromTail(tail);
  const auto number = linedrop::ReadNumber(linedrop::FirstWord(tail));
  if (port.has_value() != number.has_value()) std::abort();
  if (number) {
    if (static_cast<std::uint16_t>(static_cast<std::uint32_t>(*number) & 0xFFFF) != *port)
      std::abort();
    // A decimal form of the value that the reading itself accepts.
    if (*number != INT32_MIN) {
      const auto again = linedrop::ReadNumber(std::to_string(*number));
      if (!again || *again != *number) std::abort();
    }
  }
  return 0;
}
