#pragma once
// The service host shared by both platforms: the control decision table, the stop request and
// service_main's body. The platform files supply the status reports and the process exit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "service/service_error.hpp"

namespace keso {

// Control codes as the Windows service control manager numbers them.
inline constexpr std::uint32_t CONTROL_STOP = 1;
inline constexpr std::uint32_t CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t CONTROL_PARAMCHANGE = 6;
inline constexpr std::uint32_t NO_ERROR_RESULT = 0;
inline constexpr std::uint32_t CALL_NOT_IMPLEMENTED = 120;

struct ControlDecision {
  bool stop;            // stop the service
  std::uint32_t result; // the handler's answer
};

// Only the stop control does anything; stop and interrogate answer NO_ERROR, everything else 120.
ControlDecision decide_control(std::uint32_t control);

// The control handler's body. On stop: report stop pending and wake the service-main thread,
// which ends the service; the handler itself returns at once.
std::uint32_t handle_control(std::uint32_t control);

// service_main's body: build the runtime and serve until stopped, then report the service
// stopped and end the process. Never returns.
[[noreturn]] void run_service_main();

// The process's exit code once the service has reported itself stopped: 0 after a stop, 1 after
// a failure. For the dispatcher's caller, which may see the dispatcher return first.
int exit_code_after_stopped();

namespace platform {
// Registers the control handler with the service manager.
std::optional<ServiceError> register_control_handler();
// SERVICE_RUNNING (Linux: READY=1).
std::optional<ServiceError> report_running();
// SERVICE_STOP_PENDING (Linux: STOPPING=1); best effort.
void report_stop_pending();
// SERVICE_STOPPED with this exit code (Linux: ERRNO=N for a failure); best effort.
void report_stopped(std::uint32_t exit_code);
unsigned processor_count();
// Starts a thread that runs `body` and is never joined; the system's error code when the
// thread cannot be made (Linux: pthread_create's, Windows: GetLastError after CreateThread).
std::optional<ServiceError> start_thread(std::function<void()> body);
// Writes the bytes to standard error as they are (no line-end translation).
void write_standard_error(std::string_view text);
// An error event with this text in the Application log, for a failure that ends the service
// (nothing on POSIX, where the journal keeps standard error); best effort.
void report_failure_event(std::string_view text);
// Flushes buffered standard output unless another thread holds its lock.
void flush_standard_output_if_free();
// WSACleanup when binding the listener started the socket library (nothing on POSIX).
void release_socket_library();
// The exit code reported for a failure that carries no system error code (the serving loop
// ending by itself, an impossible name conversion).
std::uint32_t unexpected_end_code();
[[noreturn]] void exit_process(int code);
}  // namespace platform

}  // namespace keso
