#pragma once
// The one child program the service runs for its clients, with the capture of its standard
// error. Used on the hub's thread only, but for terminate_held_child.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "hub/capture.hpp"
#include "hub/log_buffer.hpp"
#include "hub/start_params.hpp"
#include "os/process.hpp"

namespace keso {

class ChildSlot {
 public:
  // `slow_exit`: a test seam, time a terminated child takes to end.
  explicit ChildSlot(LogBuffer& logs, std::chrono::milliseconds slow_exit = {}) : logs_(logs), slow_exit_(slow_exit) {}
  ChildSlot(const ChildSlot&) = delete;
  ChildSlot& operator=(const ChildSlot&) = delete;
  ~ChildSlot() { stop_child(); }

  // Stops the held child, launches the new one and starts capturing its standard error. Returns
  // "" or the launch error text (which is also logged).
  std::string start_child(StartParams params);
  // Terminates the held child, if any, and waits until it has ended; what it wrote before has
  // then been stored and its capture has ended. Always returns "".
  std::string stop_child();

  // From any thread: ends the held child now. Every start and stop begins by ending it, so the
  // caller of one need not leave the child running (and taking the CPU) until the hub gets there.
  void terminate_held_child();

  // The capture still running, if any (the child's output may end before the child does).
  OutputCapture* capture() { return capture_ && !capture_->ended() ? &*capture_ : nullptr; }
  // Frees an ended capture's buffers and pipe at once rather than at the next start or stop.
  void release_ended_capture();

  std::optional<std::uint64_t> held_child_id() const;

 private:
  LogBuffer& logs_;
  const std::chrono::milliseconds slow_exit_;
  mutable std::mutex child_mutex_;  // held_child_id and the hub's own reads need no lock
  std::optional<os::ChildProcess> child_;
  std::optional<OutputCapture> capture_;
};

}  // namespace keso
