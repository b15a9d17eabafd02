/*
 * Converts bytes to lower-case hex text and back, and polls a condition until it holds or a time
 * limit passes. The tests use the polling to wait on work that runs on other threads.
 */
#include "test_support.hpp"

#include <thread>

namespace keso::test {

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high nibble first: byte 0xA5 gives "a5".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  // Letters are accepted in either case by setting the ASCII lower-case bit before subtracting
  // 'a'.
  auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  // Digits are taken in pairs, so a trailing odd digit is dropped: "a5b" gives the one byte 0xA5.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // `done` is checked before any sleep, so a condition that already holds returns true at once
  // without reading the clock.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace keso::test
