/*
 * Records only the used blocks, ordered by offset; free space is what lies between them, so a
 * freed block joins its free neighbours without further work.
 */
#include "platform/pc/heap.h"

#include <algorithm>

namespace pc {

Heap::Heap(std::size_t arenaBytes) : arena_(arenaBytes) {}

std::uint8_t* Heap::Allocate(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  std::size_t gapStart = 0;
  for (auto it = used_.begin();; ++it) {
    // The arena's end closes the last gap: in 100 bytes with blocks 0 to 10 and 30 to 50, the gaps
    // are 10 to 30 and 50 to 100.
    const std::size_t gapEnd = it == used_.end() ? arena_.size() : it->first;
    if (gapEnd - gapStart >= bytes) {
      used_.emplace(gapStart, bytes);
      return arena_.data() + gapStart;
    }
    if (it == used_.end()) return nullptr;
    gapStart = it->first + it->second;
  }
}

void Heap::Free(std::uint8_t* block) {
  if (block == nullptr) return;
  used_.erase(static_cast<std::size_t>(block - arena_.data()));
}

std::size_t Heap::LargestFreeBlock() const {
  std::size_t largest = 0;
  std::size_t gapStart = 0;
  for (const auto& [offset, bytes] : used_) {
    largest = std::max(largest, offset - gapStart);
    gapStart = offset + bytes;
  }
  return std::max(largest, arena_.size() - gapStart);
}

}  // namespace pc
