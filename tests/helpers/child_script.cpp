// A child program for the tests. Its one argument is a script of space-separated commands:
//   e:HEX        write the bytes to standard error (one write)
//   o:HEX        write the bytes to standard output
//   n:COUNT:LEN  write COUNT lines of LEN bytes (LF included) to standard error, fast
//   p:HEX        write this process's id to the file named by the bytes
//   s:MS         sleep MS milliseconds
//   w            sleep until killed
//   x:N          exit with code N at once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
static void write_all(bool to_stderr, std::string_view data) {
  HANDLE h = GetStdHandle(to_stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  while (!data.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
      if (to_stderr) std::exit(3);
      return;  // a service may have no standard output to pass on; the script goes on
    }
    data.remove_prefix(written);
  }
}
static unsigned long own_id() { return GetCurrentProcessId(); }
#else
#include <unistd.h>
static void write_all(bool to_stderr, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(to_stderr ? 2 : 1, data.data(), data.size());
    if (n < 0) {
      if (to_stderr) std::exit(3);
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}
static unsigned long own_id() { return static_cast<unsigned long>(getpid()); }
#endif

static std::string from_hex(std::string_view hex) {
  auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
  return out;
}

int main(int argc, char** argv) {
  std::string_view script = argc > 1 ? argv[1] : "";
  while (!script.empty()) {
    const auto space = script.find(' ');
    const std::string_view command = script.substr(0, space);
    script = space == std::string_view::npos ? std::string_view() : script.substr(space + 1);
    if (command.empty()) continue;
    const std::string_view value = command.size() > 2 ? command.substr(2) : std::string_view();
    switch (command[0]) {
      case 'e': write_all(true, from_hex(value)); break;
      case 'o': write_all(false, from_hex(value)); break;
      case 'n': {
        const auto colon = value.find(':');
        const long count = std::atol(std::string(value.substr(0, colon)).c_str());
        const long length = std::atol(std::string(value.substr(colon + 1)).c_str());
        std::string line(static_cast<std::size_t>(length > 0 ? length - 1 : 0), 'x');
        line.push_back('\n');
        std::string block;
        for (long i = 0; i < count; ++i) {
          block += line;
          if (block.size() >= 65536) { write_all(true, block); block.clear(); }
        }
        write_all(true, block);
        break;
      }
      case 'p': {
        std::ofstream(from_hex(value)) << own_id() << '\n';
        break;
      }
      case 's': std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(std::string(value).c_str()))); break;
      case 'w': for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      case 'x': return std::atoi(std::string(value).c_str());
      default: return 2;
    }
  }
  return 0;
}
