// Sends one control code to a service through the service control manager and prints the
// outcome: "ok state=N" or "error=N". Wine's sc.exe cannot send INTERROGATE or user-defined codes.
//   service_control NAME CODE
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service_control NAME CODE\n");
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
    return 1;
  }
  SERVICE_STATUS status{};
  const DWORD code = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  if (ControlService(service, code, &status)) {
    std::printf("ok state=%lu\n", status.dwCurrentState);
  } else {
    std::printf("error=%lu\n", GetLastError());
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}
