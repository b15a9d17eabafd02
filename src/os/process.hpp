#pragma once
// The operating-system half of the process hub: launching a child with its standard error on a
// pipe, terminating and waiting for it, and reading the pipe. One implementation per platform.
#include <cstddef>
#include <cstdint>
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

// The service's (read) end of a child's standard-error pipe.
class PipeReader {
 public:
  struct Result {
    enum Status { data, end, error } status;
    std::size_t bytes = 0;      // with data: at least 1
    std::uint32_t code = 0;     // with error: the system's code
  };

  PipeReader() = default;
  explicit PipeReader(NativeHandle handle) : handle_(handle) {}
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  ~PipeReader();

  bool is_open() const;
  // Blocks until at least one byte, the end of the stream or an error; interruptions are retried.
  // Every writer having closed the pipe counts as the end of the stream.
  Result read(std::span<char> buffer);

 private:
  NativeHandle handle_ = invalid();
  static NativeHandle invalid();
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
