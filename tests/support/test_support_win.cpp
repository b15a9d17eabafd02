/*
 * Implements the same process queries with the Win32 API: the directory of this executable,
 * whether a process is still running, and this process's handles and threads; memory fields are
 * never available. Counting and naming handles both probe handle values one by one, with the same
 * stopping rule, because Wine reports a handle count of zero. Type names come from ntdll's
 * NtQueryObject, which is looked up at run time and may be missing.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <set>
#include <string>

#include "text/utf.hpp"
#include "test_support.hpp"

namespace keso::test {

std::string helper_program(std::string_view name) {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  // The UTF-16 path is converted to UTF-8. A failed conversion or a failed GetModuleFileNameW
  // leaves `dir` empty, and the erase below then keeps nothing.
  std::string dir = utf16_to_utf8(std::u16string_view(reinterpret_cast<char16_t*>(self), n)).value_or("");
  dir.erase(dir.find_last_of("\\/") + 1);
  // The helper's name is given without its extension, so ".exe" is added here.
  return dir + std::string(name) + ".exe";
}

bool process_alive(std::uint64_t id) {
  // SYNCHRONIZE is needed for the wait below. A process that cannot be opened, whether it is gone
  // or access is denied, counts as not alive.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (!process) return false;
  // A process object is signalled once the process ends, so a zero-length wait that times out
  // means it is still running.
  const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

std::size_t open_handle_count() {
  DWORD reported = 0;
  // A nonzero count is used as it is; the probe below runs only when the call fails or reports
  // zero.
  if (GetProcessHandleCount(GetCurrentProcess(), &reported) && reported > 0) return reported;
  // Wine answers GetProcessHandleCount with 0. Handle values there, as on Windows, are small
  // multiples of 4 handed out from the lowest free one, so probing each value counts them all.
  constexpr std::uintptr_t gap = 4 * 4096;
  std::size_t count = 0;
  // The scan stops 16384 past the last live handle found: from the start, values 4 to 16384 are
  // tried, and each hit at value v extends the scan to v + 16384, so 4096 unused values in a row
  // end it.
  for (std::uintptr_t value = 4, last = 0; value <= last + gap; value += 4) {
    DWORD flags = 0;
    // The call succeeds only for a value that names an open handle of this process.
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      last = value;
    }
  }
  return count;
}

std::set<std::string> open_handle_names() {
  // NtQueryObject's type information: a UNICODE_STRING, then counts this does not need.
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  // GetProcAddress returns a FARPROC, so the cast goes through void*. A null `query` leaves every
  // type as "?".
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  constexpr int object_type_information = 2;
  std::set<std::string> names;
  constexpr std::uintptr_t gap = 4 * 4096;  // as open_handle_count probes
  for (std::uintptr_t value = 4, last = 0; value <= last + gap; value += 4) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) continue;
    last = value;
    std::string type = "?";
    // Holds the counted string and the type name text that follows it; alignas(8) lets the pointer
    // inside it be read.
    alignas(8) unsigned char info[1024];
    if (query && query(handle, object_type_information, info, sizeof info, nullptr) >= 0) {
      struct Counted { USHORT length, maximum; const wchar_t* text; };
      const auto* name = reinterpret_cast<const Counted*>(info);
      // The length is in bytes, so it is halved to give UTF-16 code units.
      type = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(name->text), name->length / 2)).value_or("?");
    }
    // Each entry is the handle value in decimal, then its type name or "?".
    names.insert(std::to_string(value) + " " + type);
  }
  return names;
}

std::size_t thread_count() {
  // The snapshot holds the threads of every process, so entries are filtered by owner below.
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t count = 0;
  THREADENTRY32 entry{};
  // Thread32First requires dwSize to be set first.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
}

long status_kib(std::string_view) { return -1; }  // no /proc/self/status

}  // namespace keso::test
