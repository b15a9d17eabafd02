#include <windows.h>

#include "launch_support.hpp"

namespace keso::test {

std::size_t handle_count() {
  if (const std::size_t count = open_handle_count(); count > 0) return count;
  // Wine answers GetProcessHandleCount with 0. Handle values there, as on Windows, are small
  // multiples of 4 handed out from the lowest free one, so probing each value counts them all.
  constexpr std::uintptr_t gap = 4 * 4096;
  std::size_t count = 0;
  for (std::uintptr_t value = 4, last = 0; value <= last + gap; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      last = value;
    }
  }
  return count;
}

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace keso::test
