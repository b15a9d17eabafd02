// The installer's last step for the service, run by msiexec right after the service is created
// and before it is started:
//   configure-service NAME
// - Quotes the service's image path. Without quotes, a path with a space can be read by the
//   service manager as a shorter program followed by arguments ("C:\Program.exe").
// - Hands the service manager the settings that the package wrote to the service's registry key
//   (failure actions, the failure flag, the service SID type, the required privileges), so they
//   apply from this start on, not only after the next boot. A manager that refuses a setting's
//   level (ERROR_INVALID_LEVEL: it keeps that setting only in the registry) is left with the
//   registry value; any other refusal fails the step, and with it the installation.
// Exit code 0 on success; otherwise the Windows error code of the step that failed.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct ServiceHandle {
  SC_HANDLE handle;
  ~ServiceHandle() {
    if (handle) CloseServiceHandle(handle);
  }
};

struct KeyHandle {
  HKEY handle = nullptr;
  ~KeyHandle() {
    if (handle) RegCloseKey(handle);
  }
};

bool read_value(HKEY key, const wchar_t* name, DWORD type, std::vector<BYTE>& data) {
  DWORD actual = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &actual, nullptr, &size) != ERROR_SUCCESS || actual != type) return false;
  data.resize(size);
  return RegQueryValueExW(key, name, nullptr, &actual, data.data(), &size) == ERROR_SUCCESS && actual == type;
}

DWORD read_dword(HKEY key, const wchar_t* name, bool& found) {
  std::vector<BYTE> data;
  found = read_value(key, name, REG_DWORD, data) && data.size() == sizeof(DWORD);
  DWORD value = 0;
  if (found) std::memcpy(&value, data.data(), sizeof value);
  return value;
}

// FailureActions as the service manager stores it: SERVICE_FAILURE_ACTIONS with 32-bit fields
// and, in place of pointers, the offset of the SC_ACTION array from the start of the value.
bool parse_failure_actions(const std::vector<BYTE>& data, DWORD& reset_period, std::vector<SC_ACTION>& actions) {
  std::uint32_t header[5];
  if (data.size() < sizeof header) return false;
  std::memcpy(header, data.data(), sizeof header);
  const std::uint32_t count = header[3], offset = header[4];
  if (count > 64 || offset < sizeof header || offset > data.size() || (data.size() - offset) / 8 < count) return false;
  reset_period = header[0];
  actions.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t pair[2];
    std::memcpy(pair, data.data() + offset + 8 * i, sizeof pair);
    actions[i] = SC_ACTION{static_cast<SC_ACTION_TYPE>(pair[0]), pair[1]};
  }
  return true;
}

// 0, or the error that fails the step.
DWORD apply(SC_HANDLE service, DWORD level, void* info) {
  if (ChangeServiceConfig2W(service, level, info)) return 0;
  const DWORD error = GetLastError();
  return error == ERROR_INVALID_LEVEL ? 0 : error;
}

DWORD quote_image_path(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed ? needed : 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) return GetLastError();
  const std::wstring path = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
  if (path.empty() || path.front() == L'"') return 0;
  const std::wstring quoted = L"\"" + path + L"\"";
  if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, quoted.c_str(), nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr))
    return GetLastError();
  return 0;
}

DWORD apply_registry_settings(SC_HANDLE service, const std::wstring& name) {
  KeyHandle key;
  const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
  if (const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key.handle);
      status != ERROR_SUCCESS)
    return static_cast<DWORD>(status);

  // Every setting is the package's: one that is missing means the package and this step disagree.
  std::vector<BYTE> data;
  DWORD reset_period = 0;
  std::vector<SC_ACTION> actions;
  if (!read_value(key.handle, L"FailureActions", REG_BINARY, data) ||
      !parse_failure_actions(data, reset_period, actions))
    return ERROR_INVALID_DATA;
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = reset_period;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (const DWORD error = apply(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return error;

  bool found = false;
  SERVICE_FAILURE_ACTIONS_FLAG flag{read_dword(key.handle, L"FailureActionsOnNonCrashFailures", found) != 0};
  if (!found) return ERROR_INVALID_DATA;
  if (const DWORD error = apply(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) return error;

  SERVICE_SID_INFO sid{read_dword(key.handle, L"ServiceSidType", found)};
  if (!found) return ERROR_INVALID_DATA;
  if (const DWORD error = apply(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid)) return error;

  // A list of NUL-terminated names ending in an empty one, as REG_MULTI_SZ stores it.
  if (!read_value(key.handle, L"RequiredPrivileges", REG_MULTI_SZ, data)) return ERROR_INVALID_DATA;
  data.resize(data.size() + 2 * sizeof(wchar_t), 0);
  SERVICE_REQUIRED_PRIVILEGES_INFOW privileges{reinterpret_cast<LPWSTR>(data.data())};
  return apply(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &privileges);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return ERROR_BAD_ARGUMENTS;
  const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.handle) return static_cast<int>(GetLastError());
  // SERVICE_START: the manager refuses restart actions to a caller that could not start the service.
  const ServiceHandle service{
      OpenServiceW(manager.handle, argv[1], SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START)};
  if (!service.handle) return static_cast<int>(GetLastError());
  if (const DWORD error = quote_image_path(service.handle)) return static_cast<int>(error);
  return static_cast<int>(apply_registry_settings(service.handle, argv[1]));
}
