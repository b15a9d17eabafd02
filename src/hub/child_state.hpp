#pragma once
// What the answers say of the child: whether it runs, and how it ended.
#include <cstdint>
#include <string>

#include "os/process.hpp"

namespace keso {

struct ChildState {
  enum class Phase {
    none,     // nothing started yet
    running,  // launched, and not seen to end
    exited,   // it ended by itself, or by a signal the service did not send
    stopped,  // the termination of a stop or of the next start ended it
    failed,   // the last start did not launch
  };
  Phase phase = Phase::none;
  std::uint64_t pid = 0;   // running, exited, stopped
  os::ExitStatus exit;     // exited

  friend bool operator==(const ChildState&, const ChildState&) = default;
};

// The keso-child field's value, an RFC 8941 Item: "none", "running;pid=N",
// "exited;pid=N;code=C" (or ";signal=S"), "stopped;pid=N", "failed".
std::string child_field_value(const ChildState& state);

}  // namespace keso
