// A child program for the tests. Its one argument is a script of space-separated commands:
//   e:HEX        write the bytes to standard error (one write)
//   o:HEX        write the bytes to standard output
//   n:COUNT:LEN  write COUNT lines of LEN bytes (LF included) to standard error, fast
//   b:TOTAL:HEX  write TOTAL bytes to standard error, the bytes repeated (nothing else added)
//   l:MS:HEX     for ever: write the bytes to standard error, sleep MS milliseconds
//   r:MS:LEN     for ever: write a line of LEN bytes (LF included) to standard error, sleep MS
//                milliseconds (lines too long to pass as l:'s hex)
//   g:HEX        start this program with the bytes as its script, sharing standard error; go on
//   v:NAME       write "NAME=value" or "NAME unset" and LF to standard error
//   p:HEX        write this process's id to the file named by the bytes
//   i            write this process's id and LF to standard error
//   k:N          POSIX: end by signal N (Windows: exit with code N)
//   s:MS         sleep MS milliseconds
//   w            sleep until killed
//   x:N          exit with code N at once (an unsigned 32-bit number on Windows)
#include <algorithm>
#include <csignal>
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
static void start_copy(const std::string& script) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" \"" + std::wstring(script.begin(), script.end()) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) std::exit(4);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}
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
#include <spawn.h>
extern char** environ;
static void start_copy(const std::string& script) {
  std::string self = "/proc/self/exe", argument = script;
  char* argv[] = {self.data(), argument.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) std::exit(4);
}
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
      case 'b': {
        const auto colon = value.find(':');
        long left = std::atol(std::string(value.substr(0, colon)).c_str());
        const std::string pattern = from_hex(value.substr(colon + 1));
        std::string block;
        while (block.size() < 65536) block += pattern;
        while (left > 0) {
          const std::size_t n = std::min<std::size_t>(block.size(), static_cast<std::size_t>(left));
          write_all(true, std::string_view(block).substr(0, n));
          left -= static_cast<long>(n);
        }
        break;
      }
      case 'l': {
        const auto colon = value.find(':');
        const auto pause = std::chrono::milliseconds(std::atol(std::string(value.substr(0, colon)).c_str()));
        const std::string bytes = from_hex(value.substr(colon + 1));
        for (;;) {
          write_all(true, bytes);
          std::this_thread::sleep_for(pause);
        }
      }
      case 'r': {
        const auto colon = value.find(':');
        const auto pause = std::chrono::milliseconds(std::atol(std::string(value.substr(0, colon)).c_str()));
        const long length = std::atol(std::string(value.substr(colon + 1)).c_str());
        std::string line(static_cast<std::size_t>(length > 0 ? length - 1 : 0), 'x');
        line.push_back('\n');
        for (;;) {
          write_all(true, line);
          std::this_thread::sleep_for(pause);
        }
      }
      case 'g': start_copy(from_hex(value)); break;
      case 'v': {
        const std::string name(value);
        const char* found = std::getenv(name.c_str());
        write_all(true, found ? name + "=" + found + "\n" : name + " unset\n");
        break;
      }
      case 'p': {
        std::ofstream(from_hex(value)) << own_id() << '\n';
        break;
      }
      case 's': std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(std::string(value).c_str()))); break;
      case 'w': for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      case 'i': write_all(true, std::to_string(own_id()) + "\n"); break;
      case 'k': {
        const int number = std::atoi(std::string(value).c_str());
#ifdef _WIN32
        return number;
#else
        std::signal(number, SIG_DFL);
        std::raise(number);
        return 2;
#endif
      }
      case 'x': return static_cast<int>(std::strtoul(std::string(value).c_str(), nullptr, 10));
      default: return 2;
    }
  }
  return 0;
}
