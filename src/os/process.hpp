#pragma once
// The operating-system half of the process hub: launching a child with its standard error on a
// pipe, terminating and waiting for it, and reading the pipe. One implementation per platform.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace keso::os {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
#else
using NativeHandle = int;  // file descriptor
#endif

// The service's (read) end of a child's standard-error pipe, opened for asynchronous reads.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(NativeHandle handle) : handle_(handle) {}
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  ~PipeReader();

  bool is_open() const;
  NativeHandle get() const { return handle_; }
  // Hands the handle over (to the runtime's pipe object), which closes it from then on.
  NativeHandle release();

 private:
  NativeHandle handle_ = invalid();
  static NativeHandle invalid();
};

// The runtime's pipe object for a PipeReader's handle.
#ifdef _WIN32
using CapturePipe = boost::asio::windows::stream_handle;
#else
using CapturePipe = boost::asio::posix::stream_descriptor;
#endif

// Bytes the pipe holds now; 0 when unknown.
std::size_t bytes_waiting(CapturePipe& pipe);
// Reads what the pipe holds now, up to buffer.size() bytes, without waiting: 0 and no error
// when it holds nothing. Windows: always 0, as every read of a handle bound to the completion
// port goes through it.
std::size_t read_now(CapturePipe& pipe, std::span<char> buffer, boost::system::error_code& error);
// Whether a read's error means that every writer has closed the pipe.
bool is_end_of_stream(const boost::system::error_code& error);

// How a child ended: its exit code (Windows: all 32 bits of it), or on POSIX the signal that
// ended it; and whether it was this process's terminate() that ended it.
struct ExitStatus {
  bool by_signal = false;
  std::uint32_t value = 0;
  // Ended by terminate() (POSIX: the SIGKILL it sent; Windows: its TerminateProcess), not by
  // itself or by a signal of someone else's, even where terminate() was called once it had ended.
  bool by_termination = false;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A launched child process; releasing it closes its handles but does not end it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  bool is_valid() const;
  std::uint64_t id() const;
  // Ends the child with exit code 1 (POSIX: SIGKILL). A child that has ended already is left
  // alone, and its status stays its own; once the child is reaped nothing is done, since its id
  // may belong to another process by then.
  void terminate();
  // Waits without a time limit until the child has ended, and reaps it.
  ExitStatus wait();
  // Calls `handler(true)` on `executor` once the child has ended and is reaped (wait() then
  // gives its status), from a wait that begins in this call, so that an end at any time after it
  // is seen. Made right after the launch. `handler(false)`: the wait failed; ended() is left.
  // False when the end cannot be watched so (POSIX: no process descriptor): ended() is left.
  // The process must not be moved while it is watched.
  bool watch_end(const boost::asio::any_io_executor& executor, std::function<void(bool)> handler);
  // Completes once the child has ended, and reaps it, without blocking the thread; the end is
  // looked for every 50 ms.
  boost::asio::awaitable<ExitStatus> ended(boost::asio::any_io_executor executor);

 private:
  friend struct Launcher;
  void wait_for_end();
  // Reaps the child if it has ended, without waiting; false while it runs.
  bool reap_if_ended();
#ifndef _WIN32
  void close_descriptor();
#endif
  std::function<void(bool)> on_end_;
#ifdef _WIN32
  void* process_ = nullptr;
  void* thread_ = nullptr;
  std::uint32_t pid_ = 0;
  bool reaped_ = false;  // its end was seen: nothing terminates it any more
  bool terminated_ = false;  // terminate()'s TerminateProcess took effect
  ExitStatus status_;
  std::unique_ptr<boost::asio::windows::object_handle> end_watch_;
#else
  int pid_ = -1;
  int pidfd_ = -1;  // readable once the child has ended; closed once it is reaped
  bool reaped_ = false;
  bool killed_ = false;  // terminate() sent SIGKILL to the running child
  ExitStatus status_;
  // The process descriptor given to the runtime, while its end is watched.
  std::unique_ptr<boost::asio::posix::stream_descriptor> end_watch_;
#endif
};

struct LaunchedChild {
  ChildProcess process;
  PipeReader standard_error;
};

// Raises this process's soft limit on open descriptors to its hard limit (POSIX; nothing on
// Windows), so that many clients cannot lock others out; launched children get the limit the
// process had before, as programs expect it.
void raise_descriptor_limit();

// Launches `path` with exactly one argument `arg`, standard input and output inherited, the
// service's environment and current directory, and standard error on a new pipe. On failure,
// the launch error text that the start request answers with.
std::variant<LaunchedChild, std::string> launch_child(std::string_view path, std::string_view arg);

}  // namespace keso::os
