/*
 * Implements a size-class allocator handed to nghttp2 through an nghttp2_mem table whose callbacks
 * reach this object through their user pointer. Each block carries a 16-byte header with its
 * capacity. Requests up to the largest class are rounded up to a power-of-two class and recycled
 * through per-class free lists, while larger ones go straight to malloc and free.
 */
#include "http/session_memory.hpp"

#include <cstdlib>
#include <cstring>

namespace keso::http::detail {

namespace {

// In front of every block: its capacity, so that it can be filed by size when it is freed.
// Sixteen bytes keep the block itself aligned as malloc's are.
struct alignas(16) Header {
  std::size_t capacity;
};
static_assert(sizeof(Header) == 16);

constexpr std::size_t smallest_class = 64;

std::size_t class_of(std::size_t size) {
  std::size_t index = 0;
  // Counts doublings from 64: sizes 0 to 64 give class 0, 65 gives class 1 (128 bytes), and 4096
  // gives class 6.
  for (std::size_t capacity = smallest_class; capacity < size; capacity <<= 1) ++index;
  return index;
}

Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }

SessionMemory& memory_of(void* user_data) { return *static_cast<SessionMemory*>(user_data); }

}  // namespace

SessionMemory::SessionMemory()
    : allocator_{
          this,
          [](std::size_t size, void* user) { return memory_of(user).allocate(size); },
          [](void* block, void* user) { memory_of(user).release(block); },
          [](std::size_t count, std::size_t size, void* user) -> void* {
            // Returns null when the product of count and size would overflow, so no wrapped,
            // smaller block is handed out.
            if (size != 0 && count > SIZE_MAX / size) return nullptr;
            void* block = memory_of(user).allocate(count * size);
            if (block) std::memset(block, 0, count * size);
            return block;
          },
          [](void* block, std::size_t size, void* user) { return memory_of(user).reallocate(block, size); },
      } {}

SessionMemory::~SessionMemory() {
  for (FreeBlock* head : free_) {
    while (head) {
      FreeBlock* next = head->next;
      std::free(header_of(head));
      head = next;
    }
  }
}

void* SessionMemory::allocate(std::size_t size) {
  if (size > largest_class) {
    if (size > SIZE_MAX - sizeof(Header)) return nullptr;
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!header) return nullptr;
    header->capacity = size;
    return header + 1;
  }
  const std::size_t index = class_of(size);
  if (FreeBlock* block = free_[index]) {
    free_[index] = block->next;
    // kept_bytes_ counts class capacities, matching what release() added.
    kept_bytes_ -= smallest_class << index;
    return block;
  }
  const std::size_t capacity = smallest_class << index;
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
  if (!header) return nullptr;
  header->capacity = capacity;
  return header + 1;
}

void SessionMemory::release(void* block) {
  if (!block) return;
  Header* header = header_of(block);
  const std::size_t capacity = header->capacity;
  // Past kept_limit the block goes back to the system, so the lists never hold more than that.
  if (capacity > largest_class || kept_bytes_ + capacity > kept_limit) {
    std::free(header);
    return;
  }
  // Only class sizes reach here: a large block's capacity is above every class.
  const std::size_t index = class_of(capacity);
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = free_[index];
  free_[index] = freed;
  kept_bytes_ += capacity;
}

void* SessionMemory::reallocate(void* block, std::size_t size) {
  if (!block) return allocate(size);
  const std::size_t capacity = header_of(block)->capacity;
  // A block is reused in place when it is big enough, except that a large block shrunk to a class
  // size moves: an 8000-byte block resized to 100 becomes a pooled 128-byte block, and the large
  // one is freed.
  if (size <= capacity && (capacity <= largest_class || size > largest_class)) return block;
  void* moved = allocate(size);
  if (!moved) return nullptr;
  std::memcpy(moved, block, size < capacity ? size : capacity);
  release(block);
  return moved;
}

}  // namespace keso::http::detail
