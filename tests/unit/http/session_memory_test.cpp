#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>

#include "http/memory_return.hpp"
#include "http/session_memory.hpp"
#include "runtime.hpp"

namespace keso::http::detail {
namespace {

void fill(void* block, std::size_t size, unsigned char seed) {
  auto* bytes = static_cast<unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + i);
}

bool holds(const void* block, std::size_t size, unsigned char seed) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != static_cast<unsigned char>(seed + i)) return false;
  return true;
}

// Blocks of every class and beyond keep their bytes through reallocation up and down, calloc
// zeroes a reused block, and the blocks are aligned as malloc's are.
TEST(SessionMemory, BlocksKeepTheirBytesThroughReuseAndReallocation) {
  SessionMemory memory;
  nghttp2_mem& mem = *memory.allocator();
  struct Case {
    std::size_t size;
    std::size_t resized;
  };
  const Case cases[] = {{1, 63}, {64, 65}, {100, 4096}, {4096, 4097}, {5000, 100}, {20000, 70000}, {300, 10}};
  for (int round = 0; round < 2; ++round) {  // the second round runs on reused blocks
    std::vector<void*> blocks;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.size);
      void* block = mem.malloc(c.size, mem.mem_user_data);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
      fill(block, c.size, static_cast<unsigned char>(c.size));
      void* resized = mem.realloc(block, c.resized, mem.mem_user_data);
      ASSERT_NE(resized, nullptr);
      EXPECT_TRUE(holds(resized, std::min(c.size, c.resized), static_cast<unsigned char>(c.size)));
      fill(resized, c.resized, 7);
      blocks.push_back(resized);
    }
    for (void* block : blocks) mem.free(block, mem.mem_user_data);
    void* zeroed = mem.calloc(10, 30, mem.mem_user_data);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_TRUE(std::all_of(static_cast<unsigned char*>(zeroed), static_cast<unsigned char*>(zeroed) + 300,
                            [](unsigned char b) { return b == 0; }));
    mem.free(zeroed, mem.mem_user_data);
  }
  EXPECT_EQ(mem.calloc(SIZE_MAX / 2, 4, mem.mem_user_data), nullptr);
  mem.free(nullptr, mem.mem_user_data);
}

// Freed blocks are kept for reuse only up to a bound: a burst does not pin its peak.
TEST(SessionMemory, KeepsABoundedAmount) {
  SessionMemory memory;
  std::vector<void*> blocks;
  for (int i = 0; i < 1000; ++i) blocks.push_back(memory.allocate(4000));
  for (void* block : blocks) memory.release(block);
  const std::size_t kept = memory.kept_bytes();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 256u * 1024);
  void* again = memory.allocate(3000);  // served from what was kept: a 4096-byte block
  EXPECT_EQ(memory.kept_bytes(), kept - 4096);
  memory.release(again);
}

// Memory goes back to the system once, a moment after what is held falls well below the most held
// since the last return; small falls and rises do nothing.
TEST(MemoryReturn, GivesBackOnceAfterALargeFall) {
  boost::asio::io_context& io = keso::test::own_thread_context();
  const auto memory = std::make_shared<MemoryReturn>(io.get_executor());
  memory->held(MemoryReturn::threshold / 2);
  memory->held(0);
  io.run_for(MemoryReturn::delay * 2);
  EXPECT_EQ(memory->returns(), 0u);
  memory->held(3 * MemoryReturn::threshold);
  for (std::size_t left = 3 * MemoryReturn::threshold; left > 0; left -= MemoryReturn::threshold / 4) memory->held(left);
  memory->held(0);
  io.restart();
  io.run_for(MemoryReturn::delay * 3);
  EXPECT_EQ(memory->returns(), 1u);
}

}  // namespace
}  // namespace keso::http::detail
