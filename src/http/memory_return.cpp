/*
 * Tracks the bytes held now and the most held since the last return, using atomics. When a fall of
 * at least 32 MiB from that mark is seen and no return is pending, it posts a one-second timer
 * wait to the timer's executor. give_back then lowers the mark to the current amount and trims.
 */
#include "http/memory_return.hpp"

#include <boost/asio/post.hpp>

namespace keso::http::detail {

MemoryReturn::MemoryReturn(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

void MemoryReturn::held(std::size_t bytes) {
  now_.store(bytes, std::memory_order_relaxed);
  std::size_t most = most_.load(std::memory_order_relaxed);
  while (bytes > most && !most_.compare_exchange_weak(most, bytes, std::memory_order_relaxed)) {
  }
  // With a mark of 100 MiB, 60 MiB schedules a return (100 ≥ 92), but 70 MiB does not.
  if (most < bytes + threshold || scheduled_.exchange(true)) return;
  // The timer is touched on its own executor only.
  boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
    self->timer_.expires_after(delay);
    self->timer_.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->give_back();
      // Cleared even after a cancelled wait, so later falls can schedule a return again.
      self->scheduled_.store(false);
    });
  });
}

void MemoryReturn::give_back() {
  most_.store(now_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  give_free_memory_back();
  returns_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace keso::http::detail
