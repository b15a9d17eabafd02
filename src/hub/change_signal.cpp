#include "hub/change_signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace keso {

boost::asio::awaitable<bool> ChangeSignal::Watch::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (changed_.load()) co_return true;
  timer_.expires_at(deadline);
  boost::system::error_code ignored;
  // The wake is posted to this executor, so it cannot come between the check and the wait.
  co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  co_return changed_.load();
}

std::shared_ptr<ChangeSignal::Watch> ChangeSignal::watch(const boost::asio::any_io_executor& executor) {
  auto made = std::make_shared<Watch>(executor);
  std::lock_guard lock(mutex_);
  // Watches that ended without a change are dropped as new ones come.
  std::erase_if(watches_, [](const std::weak_ptr<Watch>& w) { return w.expired(); });
  watches_.push_back(made);
  return made;
}

void ChangeSignal::notify() noexcept {
  std::vector<std::weak_ptr<Watch>> woken;
  {
    std::lock_guard lock(mutex_);
    if (watches_.empty()) return;
    woken.swap(watches_);
  }
  for (const auto& weak : woken) {
    const auto watch = weak.lock();
    if (!watch) continue;
    watch->changed_.store(true);
    try {
      boost::asio::post(watch->timer_.get_executor(), [watch] { watch->timer_.cancel(); });
    } catch (...) {
    }
  }
}

}  // namespace keso
