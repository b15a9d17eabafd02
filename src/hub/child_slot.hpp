#pragma once
// The one child program the service runs for its clients.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "hub/log_buffer.hpp"
#include "os/process.hpp"
#include "hub/start_params.hpp"

namespace keso {

class ChildSlot {
 public:
  explicit ChildSlot(LogBuffer& logs) : logs_(logs) {}

  // Stops the held child, launches the new one and starts capturing its standard error, all under
  // one hold of the lock, so overlapping starts never leave a child running unmanaged. Returns ""
  // or the launch error text (which is also logged).
  std::string start_child(StartParams params) noexcept;
  // Terminates the held child, if any, and waits until it has ended. Always returns "".
  std::string stop_child() noexcept;

  // The id of the held child, for tests.
  std::optional<std::uint64_t> held_child_id() const;

 private:
  void release_held_child();  // with mutex_ held

  mutable std::mutex mutex_;
  std::optional<os::ChildProcess> child_;
  LogBuffer& logs_;
};

// The process-wide slot, created on first use, feeding the process-wide log buffer.
ChildSlot& child_slot() noexcept;

inline std::string start_child(StartParams params) noexcept { return child_slot().start_child(std::move(params)); }
inline std::string stop_child() noexcept { return child_slot().stop_child(); }

}  // namespace keso
