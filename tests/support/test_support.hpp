#pragma once
// Small utilities shared by the tests.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace keso::test {

// Full path of a program from tests/helpers, which sit next to every test executable.
std::string helper_program(std::string_view name);

// Lower-case hex of the bytes; the helpers take binary data in this form.
std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

inline std::string repeated(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Polls `done` until it holds or the time runs out; true when it held. Generous by default:
// the tests run on loaded two-core machines and under Wine.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether the process with this id still exists and has not ended (a zombie counts as ended).
bool process_alive(std::uint64_t id);

// Number of open descriptors (POSIX) or handles (Windows) of this process.
std::size_t open_handle_count();

// Each open descriptor or handle of this process, with what it is (a failure message's detail).
std::set<std::string> open_handle_names();

// Number of threads of this process.
std::size_t thread_count();

// Linux: kibibytes of a field of /proc/self/status ("VmRSS", "VmHWM"); -1 when it is missing
// (always on Windows).
long status_kib(std::string_view field);

}  // namespace keso::test
