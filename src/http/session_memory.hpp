#pragma once
// Memory for one nghttp2 session. nghttp2 allocates and frees a handful of small blocks for every
// stream (the stream, its frames, the header copies); freed blocks are kept here by size and
// handed out again, so a session that has warmed up allocates nothing per stream. What is kept is
// bounded, and everything goes back to the system with the session.
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>

namespace keso::http::detail {

class SessionMemory {
 public:
  SessionMemory();
  ~SessionMemory();
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // The allocator to create the session with; valid for as long as this object.
  nghttp2_mem* allocator() { return &allocator_; }

  void* allocate(std::size_t size);
  void release(void* block);
  void* reallocate(void* block, std::size_t size);

  // Bytes kept in the free lists, for tests.
  std::size_t kept_bytes() const { return kept_bytes_; }

 private:
  // Classes of 64 bytes up to 4096 bytes, by powers of two; larger blocks go to the system.
  static constexpr std::size_t class_count = 7;
  static constexpr std::size_t largest_class = std::size_t{64} << (class_count - 1);
  // Freed blocks kept at most; beyond it they go back to the system.
  static constexpr std::size_t kept_limit = 256 * 1024;

  struct FreeBlock {
    FreeBlock* next;
  };

  nghttp2_mem allocator_;
  std::array<FreeBlock*, class_count> free_{};
  std::size_t kept_bytes_ = 0;
};

}  // namespace keso::http::detail
