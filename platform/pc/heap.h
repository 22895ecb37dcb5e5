// The program's heap: an arena of a fixed size from which blocks are taken
// first fit, with the query of the largest free block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace pc {

class Heap {
 public:
  explicit Heap(std::size_t arenaBytes);

  // A block of `bytes` (more than 0), or null when no free block is that large.
  std::uint8_t* Allocate(std::size_t bytes);
  // Gives back a block from Allocate; null is ignored.
  void Free(std::uint8_t* block);
  std::size_t LargestFreeBlock() const;

 private:
  std::vector<std::uint8_t> arena_;
  std::map<std::size_t, std::size_t> used_;  // offset -> bytes
};

}  // namespace pc
