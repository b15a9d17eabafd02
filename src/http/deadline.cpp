#include "http/deadline.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <utility>

namespace keso::http::detail {

namespace asio = boost::asio;

namespace {

std::atomic<std::size_t> wakes_in_process{0};

}  // namespace

std::size_t deadline_wakes_in_process() { return wakes_in_process.load(std::memory_order_relaxed); }

Deadline::Deadline(const asio::any_io_executor& executor, void* owner, Passed passed)
    : timer_(executor), owner_(owner), passed_(passed) {}

void Deadline::set(Clock::time_point when) {
  deadline_ = when;
  if (!stopped_ && when < armed_) arm(when);
}

void Deadline::arm(Clock::time_point when) {
  armed_ = when;
  timer_.expires_at(when);  // completes a pending wait as cancelled
  ++pending_;
  timer_.async_wait([this, generation = ++generation_](const boost::system::error_code&) { on_wait(generation); });
}

void Deadline::on_wait(unsigned generation) {
  --pending_;
  if (stopped_) return;
  if (generation != generation_) return;  // a wait replaced by a nearer one
  ++wakes_;
  wakes_in_process.fetch_add(1, std::memory_order_relaxed);
  armed_ = Clock::time_point::max();
  if (deadline_ <= Clock::now()) {
    deadline_ = Clock::time_point::max();
    passed_(owner_);
  }
  if (!stopped_ && deadline_ < armed_) arm(deadline_);
}

asio::awaitable<void> Deadline::stop() {
  stopped_ = true;
  armed_ = Clock::time_point::max();
  timer_.cancel();
  // The cancelled wait completes soon, on this strand: its turn comes after a few of ours.
  while (pending_ > 0) co_await asio::post(timer_.get_executor(), asio::use_awaitable);
}

}  // namespace keso::http::detail
