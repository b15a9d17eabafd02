#include "hub/child_slot.hpp"

#include <thread>

#include "hub/capture.hpp"

namespace keso {

void ChildSlot::release_held_child() {
  if (!child_) return;
  child_->terminate();
  child_->wait();
  child_.reset();
}

std::string ChildSlot::start_child(StartParams params) noexcept {
  std::lock_guard lock(mutex_);
  release_held_child();
  auto launched = os::launch_child(params.path, params.arg);
  if (auto* error = std::get_if<std::string>(&launched)) {
    logs_.push_line(*error);
    return std::move(*error);
  }
  auto& child = std::get<os::LaunchedChild>(launched);
  child_ = std::move(child.process);
  // Not joined and not tracked: it ends when every writer of the pipe has closed it. A thread
  // that cannot be created throws here, which ends the process (noexcept).
  std::thread(capture_output, std::move(child.standard_error), std::ref(logs_)).detach();
  return {};
}

std::string ChildSlot::stop_child() noexcept {
  std::lock_guard lock(mutex_);
  release_held_child();
  return {};
}

std::optional<std::uint64_t> ChildSlot::held_child_id() const {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->id();
}

ChildSlot& child_slot() noexcept {
  static ChildSlot* const slot = new ChildSlot(log_buffer());
  return *slot;
}

}  // namespace keso
