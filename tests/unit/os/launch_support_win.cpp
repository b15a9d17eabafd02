#include <windows.h>

#include "launch_support.hpp"

namespace keso::test {

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace keso::test
