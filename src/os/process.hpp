#pragma once
// The operating-system half of the process hub: launching a child with its standard error on a
// pipe, terminating and waiting for it, and reading the pipe. One implementation per platform.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// The service's (read) end of a child's standard-error pipe. It is read by one thread, the one
// that waits for it with a Waiter: a read is begun, and its outcome comes from Waiter::wait.
class PipeReader {
 public:
  struct Result {
    enum Status { data, end, error, pending } status;
    std::size_t bytes = 0;   // with data: at least 1
    std::uint32_t code = 0;  // with error: the system's code
  };

  PipeReader();
  explicit PipeReader(NativeHandle handle);
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  // Ends a read still in progress first, so its buffer is never written afterwards.
  ~PipeReader();

  bool is_open() const;
  // Begins a read of up to buffer.size() bytes into `buffer`, which must stay valid until the
  // outcome is known. Usually `pending`; an outcome already known is returned at once. Every
  // writer having closed the pipe counts as the end of the stream.
  Result begin_read(std::span<char> buffer);
  // Ends the read begun, if any: its outcome when it had already taken data, else `pending`.
  Result cancel_read();
  // What the pipe holds now, read without waiting (after cancel_read), up to buffer.size()
  // bytes at a time; `pending` when it holds nothing.
  Result read_now(std::span<char> buffer);
  // Bytes the pipe holds now; 0 when unknown.
  std::size_t available() const;

#ifdef _WIN32
  struct ReadState;  // named by the completion routine
#endif

 private:
  friend class Waiter;
  void close();
#ifndef _WIN32
  Result take_read();  // the read begun, now that the pipe is ready
#endif

  NativeHandle handle_ = invalid();
  static NativeHandle invalid();
#ifdef _WIN32
  std::unique_ptr<ReadState> read_;  // stays put while the system writes into it
#else
  std::span<char> buffer_;  // of the read begun; the read itself happens in Waiter::wait
  bool filled_last_ = false;  // the last read filled its buffer: the pipe likely holds more
#endif
};

// Where one thread waits: until another thread calls wake(), or the read begun on a pipe has
// an outcome.
class Waiter {
 public:
  struct Event {
    bool woken = false;
    PipeReader::Result read{PipeReader::Result::pending};
  };

  // The system's error code when the waiter cannot be made.
  static std::variant<std::unique_ptr<Waiter>, std::uint32_t> create();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // From any thread: the next (or current) wait returns with `woken`. Wake-ups do not queue.
  void wake() noexcept;
  // Blocks until woken or until the read begun on `reader` (when not null) has an outcome.
  Event wait(PipeReader* reader);

 private:
  Waiter() = default;
#ifdef _WIN32
  void* event_ = nullptr;
#else
  int event_fd_ = -1;
  std::atomic<bool> signalled_{false};
#endif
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
  // Ends the child with exit code 1 (POSIX: SIGKILL). Failure (already ended) is ignored.
  void terminate();
  // Waits without a time limit until the child has ended, and reaps it.
  void wait();

 private:
  friend struct Launcher;
#ifdef _WIN32
  void* process_ = nullptr;
  void* thread_ = nullptr;
  std::uint32_t pid_ = 0;
#else
  int pid_ = -1;
  bool reaped_ = false;
#endif
};

struct LaunchedChild {
  ChildProcess process;
  PipeReader standard_error;
};

// Launches `path` with exactly one argument `arg`, standard input and output inherited, the
// service's environment and current directory, and standard error on a new pipe. On failure,
// the launch error text that the start request answers with.
std::variant<LaunchedChild, std::string> launch_child(std::string_view path, std::string_view arg);

}  // namespace keso::os
