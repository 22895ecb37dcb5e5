// A request from the door's spool, bytes that anyone who can write the
// shared drive may write. Whatever the bytes, the check ends; a request it
// takes holds only a tail that the checks allow, and written out again as the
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
  // The tail: at most MaxTailBytes of allowed bytes, blanks and tabs
  // between words of at most MaxWordBytes, at most MaxWords of them.
  const std::string& tail = c.request->tail;
  if (tail.size() > door::MaxTailBytes) std::abort();
  std::size_t words = 0;
  std::size_t length = 0;
  for (const char ch : tail) {
    if (ch == ' ' || ch == '\t') {
      length = 0;
      continue;
    }
    const bool allowed = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
                         (ch >= 'a' && ch <= 'z') || ch == '!' || ch == '+' || ch == '-' ||
                         ch == '$';
    if (!allowed) std::abort();
    if (length++ == 0) ++words;
    if (length > door::MaxWordBytes) std::abort();
  }
  if (words > door::MaxWords) std::abort();
  const door::Checked again = door::CheckRequest(door::RequestBytes(*c.request), node, nullptr);
  if (!again.request || again.request->tail != c.request->tail ||
      again.request->program != c.request->program || again.request->id != c.request->id)
    std::abort();
  return 0;
}
