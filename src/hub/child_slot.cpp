#include "hub/child_slot.hpp"

#include <new>
#include <thread>

#include "os/system_error.hpp"

namespace keso {

std::string ChildSlot::stop_child() {
  std::optional<os::ChildProcess> child;
  {
    // Out of reach of terminate_held_child before it is reaped and its id may be reused.
    std::lock_guard lock(child_mutex_);
    child.swap(child_);
  }
  if (child) {
    child->terminate();
    if (slow_exit_.count() > 0) std::this_thread::sleep_for(slow_exit_);
    child->wait();
  }
  if (capture_) capture_->drain_and_end();
  capture_.reset();
  return {};
}

void ChildSlot::terminate_held_child() {
  std::lock_guard lock(child_mutex_);
  if (child_) child_->terminate();
}

std::string ChildSlot::start_child(StartParams params) {
  stop_child();
  std::string failure;
  try {
    auto launched = os::launch_child(params.path, params.arg);
    if (auto* child = std::get_if<os::LaunchedChild>(&launched)) {
      capture_.emplace(std::move(child->standard_error), logs_);
      std::lock_guard lock(child_mutex_);
      child_ = std::move(child->process);
      return {};
    }
    failure = std::move(std::get<std::string>(launched));
  } catch (const std::bad_alloc&) {
    stop_child();  // a child launched just before memory ran out is not left unmanaged
    failure = os::os_error_text(os::OUT_OF_MEMORY);
  }
  logs_.push_line(failure);
  return failure;
}

void ChildSlot::release_ended_capture() {
  if (capture_ && capture_->ended()) capture_.reset();
}

std::optional<std::uint64_t> ChildSlot::held_child_id() const {
  if (!child_) return std::nullopt;
  return child_->id();
}

}  // namespace keso
