// A request from the door's spool, bytes that anyone who can write the
// shared drive may write. Whatever the bytes, the check ends; a request it
// takes holds only words that the checks allow, and written out again as the
// DOS side writes it, it reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "door/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int node = data[0] % 100;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::uint32_t> id;
  const door::Checked c = door::CheckRequest(bytes, node, &id);
  if (c.request.has_value() == !c.reason.empty()) std::abort();
  if (!c.request) return 0;
  if (c.request->node != node || !id || *id != c.request->id) std::abort();
  if (c.request->words.size() > door::MaxWords) std::abort();
  for (const std::string& w : c.request->words) {
    if (w.empty() || w.size() > door::MaxWordBytes) std::abort();
    for (const char ch : w) {
      const bool allowed = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= 'a' && ch <= 'z') || ch == '!' || ch == '+' || ch == '-' ||
                           ch == '$';
      if (!allowed) std::abort();
    }
  }
  const door::Checked again = door::CheckRequest(door::RequestBytes(*c.request), node, nullptr);
  if (!again.request || again.request->words != c.request->words ||
      again.request->program != c.request->program || again.request->id != c.request->id)
    std::abort();
  return 0;
}
