// The shipped executable as Windows reads it: its version resource, its manifest, the Event
// Log's message table and the absence of symbols; and the Event Log reporter itself. Wine's
// event log keeps nothing, so what can be shown here is that the event is accepted and that
// the message table renders the service's line exactly.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/control_api.hpp"
#include "messages.h"
#include "service/service_error.hpp"
#include "service/windows/event_log.hpp"

namespace keso {
namespace {

// The service executable, one directory above the tests'.
std::wstring service_executable() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  path.resize(path.find_last_of(L'\\'));
  path.resize(path.find_last_of(L'\\'));
  return path + L"\\keso-helper-service.exe";
}

struct Module {
  HMODULE handle = LoadLibraryExW(service_executable().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Module() {
    if (handle) FreeLibrary(handle);
  }
};

std::wstring version_string(const std::vector<BYTE>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return L"<none>";
  return value;
}

TEST(ShippedExecutable, VersionResourceCarriesTheProjectVersion) {
  const std::wstring exe = service_executable();
  DWORD ignored = 0;
  std::vector<BYTE> info(GetFileVersionInfoSizeW(exe.c_str(), &ignored));
  ASSERT_FALSE(info.empty()) << "no version resource, error " << GetLastError();
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  const DWORD high = MAKELONG(KESO_VERSION_MINOR, KESO_VERSION_MAJOR), low = MAKELONG(0, KESO_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);

  const std::string version = KESO_VERSION;
  const std::wstring wide_version(version.begin(), version.end());
  EXPECT_EQ(version_string(info, L"FileVersion"), wide_version);
  EXPECT_EQ(version_string(info, L"ProductVersion"), wide_version);
  EXPECT_EQ(version_string(info, L"ProductName"), L"KESOHelperService");
  EXPECT_EQ(version_string(info, L"OriginalFilename"), L"keso-helper-service.exe");
  EXPECT_NE(version_string(info, L"FileDescription").find(L"KESOHelperService"), std::wstring::npos);
}

TEST(ShippedExecutable, ManifestRunsAsInvokerOnWindows10AndLater) {
  const Module module;
  ASSERT_TRUE(module.handle);
  const HRSRC resource = FindResourceW(module.handle, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_TRUE(resource);
  const HGLOBAL loaded = LoadResource(module.handle, resource);
  const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(module.handle, resource));
  EXPECT_NE(manifest.find(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"), std::string::npos);
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);  // Windows 10 and 11
  EXPECT_NE(manifest.find(std::string(R"(version=")") + KESO_VERSION + R"(.0")"), std::string::npos);
}

TEST(ShippedExecutable, MessageTableShowsTheServiceLineAsItIs) {
  const Module module;
  ASSERT_TRUE(module.handle);
  // The bind-failure line, and characters that a message text would otherwise interpret.
  const std::wstring lines[] = {
      L"error binding to 127.0.0.1:47890: error creating server listener: Only one usage of each socket address "
      L"(protocol/network address/port) is normally permitted. (os error 10048)",
      L"100% %1 %n \"quoted\" \\ \x00e9\x4e2d",
  };
  for (const auto& line : lines) {
    const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(line.c_str())};
    wchar_t buffer[1024];
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module.handle,
                                        MSG_SERVICE_FAILURE, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer,
                                        1024, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
    ASSERT_NE(length, 0u) << "error " << GetLastError();
    EXPECT_EQ(std::wstring(buffer, length), line);
  }
}

// Without symbols or debug sections; those are in the file beside it. (A string table remains,
// for the long name of the section that links to that file.)
TEST(ShippedExecutable, CarriesNoSymbolsAndHasItsDebugFileBeside) {
  std::ifstream file(std::filesystem::path(service_executable()), std::ios::binary);
  ASSERT_TRUE(file);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), sizeof(IMAGE_DOS_HEADER));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
  EXPECT_EQ(nt->FileHeader.NumberOfSymbols, 0u);
  const auto* sections = IMAGE_FIRST_SECTION(nt);
  for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
    const auto* raw = reinterpret_cast<const char*>(sections[i].Name);
    const std::string name(raw, strnlen(raw, IMAGE_SIZEOF_SHORT_NAME));
    EXPECT_NE(name.rfind(".debug", 0), 0u) << name;
  }
  EXPECT_NE(GetFileAttributesW((service_executable() + L".debug").c_str()), INVALID_FILE_ATTRIBUTES);
}

// The service's bind-failure line for a taken port. Wine's ReportEventW writes the text of an
// error event to its own debug output (channel eventlog), which a second run of this case
// checks from outside (tests/unit/service/CMakeLists.txt).
TEST(EventLog, ReportsTheBindFailureLine) {
  const std::string line = bind_error_text(http::ListenFailure{10048});
  EXPECT_TRUE(event_log::report_error(SERVICE_NAME, line)) << "error " << GetLastError();
}

}  // namespace
}  // namespace keso
