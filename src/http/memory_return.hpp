#pragma once
// Gives the memory that clients made the server hold back to the system once they have gone.
// glibc keeps freed memory in its arenas: after 20,000 waiting reads left, the process kept
// 95 MiB it no longer used. When what the server holds falls well below the most it held since
// memory last went back, the free memory goes back a moment later (once, however many falls come
// meanwhile, so that a burst of leaving clients costs one return).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace keso::http::detail {

// Hands the allocator's free memory back to the system (Linux: malloc_trim); nothing where the
// allocator does it by itself (Windows' heap).
void give_free_memory_back();

class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
 public:
  // A fall of at least this much from the most held triggers a return.
  static constexpr std::size_t threshold = 32 * 1024 * 1024;
  static constexpr std::chrono::milliseconds delay{1000};

  // `executor`: where the return runs (a strand or a context of the server's). Owned shared:
  // a return under way holds it.
  explicit MemoryReturn(boost::asio::any_io_executor executor);

  // What the server holds now, as an estimate in bytes; from any thread.
  void held(std::size_t bytes);
  // Returns done so far, for tests.
  std::size_t returns() const { return returns_.load(std::memory_order_relaxed); }

 private:
  void give_back();

  boost::asio::steady_timer timer_;
  std::atomic<std::size_t> most_{0};
  std::atomic<std::size_t> now_{0};
  std::atomic<bool> scheduled_{false};
  std::atomic<std::size_t> returns_{0};
};

}  // namespace keso::http::detail
