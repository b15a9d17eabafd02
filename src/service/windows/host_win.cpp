#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <memory>

#include "http/socket_library.hpp"
#include "os/system_error.hpp"
#include "service/host.hpp"
#include "service/windows/event_log.hpp"

namespace keso {
namespace {

std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) { return handle_control(control); }

void WINAPI service_main(DWORD, LPWSTR*) { run_service_main(); }

bool set_status(DWORD state, DWORD accepted, DWORD exit_code) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = exit_code;
  return SetServiceStatus(status_handle.load(), &status) != 0;
}

// Reported for a failure that has no system error code of its own: "The process terminated
// unexpectedly.", the manager's own word for a service that ended without saying why.
constexpr std::uint32_t PROCESS_ABORTED = 1067;

}  // namespace

std::string service_error_message(std::uint32_t code) { return os::system_message(code); }

namespace platform {

std::optional<ServiceError> register_control_handler() {
  const auto name = to_wide_string(SERVICE_NAME);
  if (!name) return ServiceError{ServiceError::ArgumentHasNulByte{"service name"}};
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(reinterpret_cast<LPCWSTR>(name->c_str()), control_handler, nullptr);
  if (!handle) return ServiceError::os(GetLastError());
  status_handle.store(handle);
  return std::nullopt;
}

std::optional<ServiceError> report_running() {
  if (!set_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR)) return ServiceError::os(GetLastError());
  return std::nullopt;
}

void report_stop_pending() {
  if (status_handle.load()) set_status(SERVICE_STOP_PENDING, 0, NO_ERROR);
}

// Without a handle (the registration failed) there is nothing to report with: the manager
// learns of the end when the process exits.
void report_stopped(std::uint32_t exit_code) {
  if (status_handle.load()) set_status(SERVICE_STOPPED, 0, exit_code);
}

unsigned processor_count() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

// CreateThread rather than the C++ library's threads, which report a failure as an errno and
// lose the system's own code.
std::optional<ServiceError> start_thread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  const auto run = [](LPVOID argument) -> DWORD {
    const std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
    (*task)();
    return 0;
  };
  const HANDLE thread = CreateThread(nullptr, 0, run, owned.get(), 0, nullptr);
  if (!thread) return ServiceError::os(GetLastError());
  owned.release();
  CloseHandle(thread);
  return std::nullopt;
}

void write_standard_error(std::string_view text) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void report_failure_event(std::string_view text) { event_log::report_error(SERVICE_NAME, text); }

// The C runtime here offers no way to try its stream lock, and the service never writes to
// standard output, so there is never anything to flush.
void flush_standard_output_if_free() {}

void release_socket_library() {
  if (http::socket_library_started()) WSACleanup();
}

std::uint32_t unexpected_end_code() { return PROCESS_ABORTED; }

void exit_process(int code) { ExitProcess(static_cast<UINT>(code)); }

}  // namespace platform

int service_entry() {
  const auto name = to_wide_string(SERVICE_NAME);
  if (!name) {
    platform::write_standard_error(error_line(ServiceError{ServiceError::ArgumentHasNulByte{"service name"}}));
    return 1;
  }
  SERVICE_TABLE_ENTRYW table[] = {
      {const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(name->c_str())), service_main},
      {nullptr, nullptr},
  };
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD code = GetLastError();
    platform::write_standard_error(error_line(ServiceError::os(code)));
    return 1;
  }
  // The dispatcher returns once the service has reported itself stopped, while the service-main
  // thread is ending the process with the same code. Returning from main instead would run the
  // C runtime's exit handlers under the threads that are still serving.
  platform::exit_process(exit_code_after_stopped());
}

}  // namespace keso
