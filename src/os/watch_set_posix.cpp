// The child slot's watch set on POSIX, shared by the real process layer and the fuzzers' fake.
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <exception>
#include <utility>
#include <vector>

#include "os/process.hpp"

namespace keso::os {

struct WatchSet::State : std::enable_shared_from_this<State> {
  explicit State(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}

  struct Waiter {
    std::uint64_t id;
    std::function<void(bool)> handler;
  };

  bool open() {
    if (set) return true;
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return false;
    try {
      set = std::make_unique<boost::asio::posix::stream_descriptor>(executor, fd);
    } catch (const std::exception&) {
      ::close(fd);
      return false;
    }
    return true;
  }

  // One wait of the runtime's at a time, for every waiter; queued once the waiters of a wake have
  // all looked, so that one still holding what woke it (unread output) is not woken again.
  void arm() {
    if (!set || waiting || waking || waiters.empty()) return;
    waiting = true;
    set->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& ec) { self->woke(ec); });
  }

  // The last waiter is gone: the runtime's wait goes too, so that a set nobody waits on holds no
  // work of the runtime's (an empty set would never wake it).
  void disarm() {
    if (!waiting || !waiters.empty() || disarming) return;
    disarming = true;
    boost::system::error_code ignored;
    set->cancel(ignored);
  }

  void woke(const boost::system::error_code& ec) {
    waiting = false;
    if (std::exchange(disarming, false) && ec == boost::asio::error::operation_aborted) {
      arm();  // for whoever began to wait since
      return;
    }
    const bool ok = !ec;
    waking = true;
    current = std::move(waiters);
    waiters.clear();
    // By index: a handler may cancel a later one of this wake (its handler is then emptied).
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (auto handler = std::exchange(current[i].handler, {})) handler(ok);
    }
    current.clear();
    waking = false;
    arm();
  }

  boost::asio::any_io_executor executor;
  std::unique_ptr<boost::asio::posix::stream_descriptor> set;  // made at the first join
  std::vector<Waiter> waiters;
  std::vector<Waiter> current;  // the waiters of the wake that runs now
  std::uint64_t next_id = 1;
  bool waiting = false;
  bool waking = false;
  bool disarming = false;  // its wait was cancelled as nobody waits any more
};

WatchSet::WatchSet(boost::asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

const boost::asio::any_io_executor& WatchSet::executor() const { return state_->executor; }

bool WatchSet::join_descriptor(NativeHandle handle) {
  if (!state_->open()) return false;
  // Level-triggered in the set: the runtime looks at the set again each time its wait is queued,
  // so what became ready before that is still reported.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = handle;
  return ::epoll_ctl(state_->set->native_handle(), EPOLL_CTL_ADD, handle, &event) == 0;
}

bool WatchSet::join(const PipeReader& pipe) { return pipe.is_open() && join_descriptor(pipe.get()); }

void WatchSet::leave(const PipeReader& pipe) {
  if (state_->set && pipe.is_open()) ::epoll_ctl(state_->set->native_handle(), EPOLL_CTL_DEL, pipe.get(), nullptr);
}

std::uint64_t WatchSet::on_wake(std::function<void(bool)> handler) {
  const std::uint64_t id = state_->next_id++;
  state_->waiters.push_back({id, std::move(handler)});
  state_->arm();
  return id;
}

bool WatchSet::cancel(std::uint64_t id) {
  auto& waiters = state_->waiters;
  if (std::erase_if(waiters, [id](const State::Waiter& waiter) { return waiter.id == id; }) > 0) {
    state_->disarm();
    return true;
  }
  for (State::Waiter& waiter : state_->current) {
    if (waiter.id == id) return std::exchange(waiter.handler, {}) != nullptr;
  }
  return false;
}

}  // namespace keso::os
