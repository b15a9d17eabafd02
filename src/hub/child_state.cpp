#include "hub/child_state.hpp"

namespace keso {

std::string child_field_value(const ChildState& state) {
  const std::string pid = ";pid=" + std::to_string(state.pid);
  switch (state.phase) {
    case ChildState::Phase::none: return "none";
    case ChildState::Phase::running: return "running" + pid;
    case ChildState::Phase::exited:
      return "exited" + pid + (state.exit.by_signal ? ";signal=" : ";code=") + std::to_string(state.exit.value);
    case ChildState::Phase::stopped: return "stopped" + pid;
    case ChildState::Phase::failed: return "failed";
  }
  return "none";
}

}  // namespace keso
