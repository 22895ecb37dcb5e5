/*
 * Routes a port access to the first attached range that holds the port and hands the device an
 * offset in place of the port number.
 */
#include "platform/pc/bus.h"

namespace pc {

void PortBus::Attach(std::uint16_t base, std::uint16_t portCount, PortDevice& device) {
  ranges_.push_back(Range{base, portCount, &device});
}

const PortBus::Range* PortBus::Find(std::uint16_t port) const {
  for (const Range& r : ranges_) {
    // The first test keeps the difference from going negative. With base 0x3F8 and 8 ports, 0x3FF
    // gives 7 and matches, 0x400 gives 8 and does not.
    if (port >= r.base && port - r.base < r.portCount) return &r;
  }
  return nullptr;
}

std::uint8_t PortBus::In(std::uint16_t port) {
  const Range* r = Find(port);
  if (r == nullptr) return 0xFF;  // nobody drives the data lines: they float high
  return r->device->Read(static_cast<std::uint16_t>(port - r->base));
}

void PortBus::Out(std::uint16_t port, std::uint8_t value) {
  const Range* r = Find(port);
  if (r != nullptr) r->device->Write(static_cast<std::uint16_t>(port - r->base), value);
}

}  // namespace pc
