#pragma once
// The platform half of RawConnection: a non-blocking loopback socket with bounded waits.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace keso::test::detail {

inline constexpr std::intptr_t no_socket = -1;

// Connects to 127.0.0.1:port and switches to non-blocking mode; no_socket on failure.
std::intptr_t connect_loopback(std::uint16_t port);
void close_socket(std::intptr_t s);
void shutdown_send(std::intptr_t s);

// Waits until the socket can be read (or written); false when the time ran out.
bool wait_readable(std::intptr_t s, std::chrono::milliseconds limit);
bool wait_writable(std::intptr_t s, std::chrono::milliseconds limit);

enum class IoStatus { data, would_block, eof, reset };
struct IoResult {
  IoStatus status;
  std::size_t size = 0;
};
IoResult receive_some(std::intptr_t s, char* buffer, std::size_t size);
IoResult send_some(std::intptr_t s, const char* data, std::size_t size);

}  // namespace keso::test::detail
