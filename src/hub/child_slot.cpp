#include "hub/child_slot.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <new>

#include "os/system_error.hpp"

namespace keso {

boost::asio::awaitable<std::string> ChildSlot::stop_child() {
  if (child_) {
    child_->terminate();
    if (slow_exit_.count() > 0) {
      boost::asio::steady_timer delay(strand_, slow_exit_);
      boost::system::error_code ignored;
      co_await delay.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    co_await child_->ended(strand_);
    child_->wait();
    child_.reset();
  }
  if (capture_) {
    co_await capture_->drain_and_end();
    capture_.reset();
  }
  co_return std::string();
}

boost::asio::awaitable<std::string> ChildSlot::start_child(StartParams params) {
  co_await stop_child();
  std::string failure;
  try {
    auto launched = os::launch_child(params.path, params.arg);
    if (auto* child = std::get_if<os::LaunchedChild>(&launched)) {
      child_ = std::move(child->process);
      auto capture = std::make_shared<OutputCapture>(strand_, std::move(child->standard_error), logs_);
      OutputCapture::start(capture);
      capture_ = std::move(capture);
      co_return std::string();
    }
    failure = std::move(std::get<std::string>(launched));
  } catch (const std::bad_alloc&) {
    failure = os::os_error_text(os::OUT_OF_MEMORY);
  } catch (const boost::system::system_error& error) {  // the pipe could not join the runtime
    failure = os::os_error_text(static_cast<std::uint32_t>(error.code().value()));
  }
  if (child_ && !capture_) {
    // The launch succeeded but its capture could not start: the child is not left unmanaged.
    child_->terminate();
    child_->wait();
    child_.reset();
  }
  logs_.push_line(failure);
  co_return failure;
}

std::optional<std::uint64_t> ChildSlot::held_child_id() const {
  if (!child_) return std::nullopt;
  return child_->id();
}

}  // namespace keso
