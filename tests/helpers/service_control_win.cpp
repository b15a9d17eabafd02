// Asks the service control manager about a service, or sends it a control code, and prints the
// outcome on one line. Wine's sc.exe cannot send INTERROGATE or user-defined codes, nor show a
// service's configuration.
//   service_control NAME CODE     "ok state=N" or "error=N"
//   service_control NAME status   "state=N exit=N pid=N" or "error=N"
//   service_control NAME config   "type=N start=N error=N account=TEXT path=TEXT" or "error=N"
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace {

int print_status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    std::printf("error=%lu\n", GetLastError());
    return 1;
  }
  std::printf("state=%lu exit=%lu pid=%lu\n", status.dwCurrentState, status.dwWin32ExitCode, status.dwProcessId);
  return 0;
}

int print_config(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed ? needed : 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
    std::printf("error=%lu\n", GetLastError());
    return 1;
  }
  std::printf("type=%lu start=%lu error=%lu account=%ls path=%ls\n", config->dwServiceType, config->dwStartType,
              config->dwErrorControl, config->lpServiceStartName ? config->lpServiceStartName : L"",
              config->lpBinaryPathName ? config->lpBinaryPathName : L"");
  return 0;
}

int send_control(SC_HANDLE service, const wchar_t* code_text) {
  SERVICE_STATUS status{};
  const DWORD code = static_cast<DWORD>(std::wcstoul(code_text, nullptr, 10));
  if (ControlService(service, code, &status)) {
    std::printf("ok state=%lu\n", status.dwCurrentState);
  } else {
    std::printf("error=%lu\n", GetLastError());
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service_control NAME CODE|status|config\n");
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    std::printf("error=%lu\n", GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceW(manager, argv[1], SERVICE_ALL_ACCESS);
  if (!service) {
    std::printf("error=%lu\n", GetLastError());
    CloseServiceHandle(manager);
    return 1;
  }
  int result;
  if (std::wcscmp(argv[2], L"status") == 0)
    result = print_status(service);
  else if (std::wcscmp(argv[2], L"config") == 0)
    result = print_config(service);
  else
    result = send_control(service, argv[2]);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}
