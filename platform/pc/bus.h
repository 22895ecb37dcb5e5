// The PC's I/O port bus: devices answer on ranges of ports; a read of a port
// that no device decodes finds the data lines floating and answers 0xFF, a
// write to it goes nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pc {

// Receives a mode that a program asked a device for and that its model does
// not have: the offset and the value written, and a few words naming the mode.
using UnmodelledReport =
    std::function<void(std::uint16_t offset, std::uint8_t value, const std::string& what)>;

// A device on the bus sees its own ports as offsets from its base.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual std::uint8_t Read(std::uint16_t offset) = 0;
  virtual void Write(std::uint16_t offset, std::uint8_t value) = 0;

  // Where the device says so instead of going on as if the mode were there.
  void ReportUnmodelledTo(UnmodelledReport report) { unmodelled_ = std::move(report); }

 protected:
  void Unmodelled(std::uint16_t offset, std::uint8_t value, const std::string& what) const {
    if (unmodelled_) unmodelled_(offset, value, what);
  }

 private:
  UnmodelledReport unmodelled_;
};

class PortBus {
 public:
  // The device answers on ports base to base + portCount - 1; it must outlive
  // the bus.
  void Attach(std::uint16_t base, std::uint16_t portCount, PortDevice& device);

  std::uint8_t In(std::uint16_t port);
  void Out(std::uint16_t port, std::uint8_t value);

 private:
  struct Range {
    std::uint16_t base;
    std::uint16_t portCount;
    PortDevice* device;
  };
  const Range* Find(std::uint16_t port) const;

  std::vector<Range> ranges_;
};

}  // namespace pc
