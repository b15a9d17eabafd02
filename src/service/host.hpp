#pragma once
// The service host shared by both platforms: the control decision table, service_main's body
// and run_service. The platform files supply the status reports and the process exit.
#include <cstdint>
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
  bool stop;            // end the process
  std::uint32_t result; // otherwise, the handler's answer
};

// Only the stop control does anything; interrogate answers NO_ERROR, everything else 120.
ControlDecision decide_control(std::uint32_t control);

// Runs the control decision; on stop: report stopped, flush, release sockets, exit 0.
std::uint32_t handle_control(std::uint32_t control);

// service_main's body: build the runtime and run the service; returns only when it fails.
void run_service_main();

namespace platform {
// Registers the control handler with the service manager.
std::optional<ServiceError> register_control_handler();
// SERVICE_RUNNING (Linux: READY=1).
std::optional<ServiceError> report_running();
// SERVICE_STOPPED with this exit code (Linux: STOPPING=1); best effort.
void report_stopped(std::uint32_t exit_code);
unsigned processor_count();
// Writes the bytes to standard error as they are (no line-end translation).
void write_standard_error(std::string_view text);
// Flushes buffered standard output unless another thread holds its lock.
void flush_standard_output_if_free();
// WSACleanup when binding the listener started the socket library (nothing on POSIX).
void release_socket_library();
[[noreturn]] void exit_process(int code);
}  // namespace platform

}  // namespace keso
