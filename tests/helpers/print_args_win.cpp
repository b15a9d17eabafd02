// Reports the arguments it received on standard error: their count, then each one as UTF-8 in
// hex. It splits its command line with CommandLineToArgvW, the convention launches must meet.
#include <windows.h>
#include <shellapi.h>

#include <string>

int main() {
  static constexpr char digits[] = "0123456789abcdef";
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string out = std::to_string(argc - 1) + "\n";
  for (int i = 1; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8.data(), n, nullptr, nullptr);
    for (unsigned char c : utf8) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    out.push_back('\n');
  }
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  return 0;
}
