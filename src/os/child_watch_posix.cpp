// Watching a child's end through its process descriptor in the slot's watch set: the same under
// the real process layer and the hub model's fake one, each of which says how a child is reaped.
#include <utility>

#include "os/process.hpp"

namespace keso::os {

bool ChildProcess::watch_end(WatchSet& set, std::function<void(bool)> handler) {
  if (pid_ <= 0 || reaped_ || pidfd_ < 0 || watched_in_) return false;
  if (!set.join_descriptor(pidfd_)) return false;
  watched_in_.emplace(set);
  on_end_ = std::move(handler);
  wait_for_end();
  return true;
}

void ChildProcess::wait_for_end() {
  watched_in_->on_wake([this](bool woken) {
    if (!woken) return std::exchange(on_end_, {})(false);
    if (reap_if_ended()) return std::exchange(on_end_, {})(true);
    wait_for_end();
  });
}

}  // namespace keso::os
