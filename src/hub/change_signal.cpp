#include "hub/change_signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace keso {

// One waiter. Shared: by its coroutine, and by the list (through `self`) from its link until its
// unlink or its wake, which then holds it until the wake has run on its executor.
struct ChangeSignal::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& executor)
      : timer(executor, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::steady_timer timer;
  std::shared_ptr<Waiter> self;  // the list's reference to it
  Waiter* previous = nullptr;
  Waiter* next = nullptr;
  std::uint64_t generation = 0;
};

boost::asio::awaitable<bool> ChangeSignal::wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  if (version() > seen) co_return true;
  const auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (version_.load(std::memory_order_relaxed) > seen) co_return true;
    waiter->self = waiter;
    waiter->generation = generation_;
    waiter->next = first_;
    if (first_) first_->previous = waiter.get();
    first_ = waiter.get();
    ++count_;
  }
  waiter->timer.expires_at(deadline);
  boost::system::error_code ignored;
  // The wake is posted to this executor, so it cannot come between the link and the wait; a
  // cancellation of the coroutine ends the wait as its deadline would.
  co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  unlink(*waiter);
  co_return version() > seen;
}

void ChangeSignal::unlink(Waiter& waiter) {
  std::shared_ptr<Waiter> released;  // let go after the lock
  std::lock_guard lock(mutex_);
  if (waiter.generation != generation_ || !waiter.self) return;  // a waker has it
  if (waiter.previous) waiter.previous->next = waiter.next;
  else first_ = waiter.next;
  if (waiter.next) waiter.next->previous = waiter.previous;
  waiter.previous = waiter.next = nullptr;
  released = std::move(waiter.self);
  --count_;
}

void ChangeSignal::notify() noexcept {
  Waiter* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    version_.fetch_add(1, std::memory_order_release);
    if (!first_) return;
    woken = std::exchange(first_, nullptr);
    ++generation_;
    count_ = 0;
  }
  // No one else touches these any more: their own unlink sees the older generation.
  while (woken) {
    Waiter* const next = woken->next;
    std::shared_ptr<Waiter> waiter = std::move(woken->self);
    waiter->previous = waiter->next = nullptr;
    try {
      boost::asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    } catch (...) {
    }
    woken = next;
  }
}

std::size_t ChangeSignal::waiting() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace keso
