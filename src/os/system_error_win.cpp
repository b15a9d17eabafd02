#include <windows.h>

#include <string>

#include "os/system_error.hpp"
#include "text/utf.hpp"

namespace keso::os {

const std::uint32_t OUT_OF_MEMORY = ERROR_NOT_ENOUGH_MEMORY;

std::string system_message(std::uint32_t code) {
  constexpr DWORD nt_facility_bit = 0x10000000;
  wchar_t buffer[2048];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  LPCVOID module = nullptr;
  DWORD lookup = code;
  if (code & nt_facility_bit) {
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
    module = GetModuleHandleW(L"ntdll.dll");
    lookup = code & ~nt_facility_bit;
  }
  const DWORD length = FormatMessageW(flags, module, lookup, 0, buffer, 2048, nullptr);
  if (length == 0) {
    const DWORD failure = GetLastError();
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(failure) + ")";
  }
  auto text = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
  if (!text) return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
  while (!text->empty() && (text->back() == ' ' || (text->back() >= '\t' && text->back() <= '\r')))
    text->pop_back();
  return *text;
}

}  // namespace keso::os
