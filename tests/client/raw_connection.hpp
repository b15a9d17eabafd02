#pragma once
// A plain TCP client for byte-exact HTTP checks: connect to 127.0.0.1, send bytes, read with a
// time-out. Every wait is bounded; the defaults are generous for loaded machines and Wine.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keso::test {

inline constexpr std::chrono::milliseconds raw_default_limit{30000};

// What a read collected, and how it ended: the peer closed (eof), reset the connection (reset),
// or neither before the time ran out or the wanted amount arrived.
struct Received {
  std::string bytes;
  bool eof = false;
  bool reset = false;
};

// One HTTP/1 response as received, unmodified.
struct RawResponse {
  std::string head;         // status line and fields, through the blank line
  std::string status_line;  // without its CRLF
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values trimmed
  std::string body;

  // Field lookups ignore ASCII case.
  std::optional<std::string> field(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// Parses one response from the front of `bytes`: the head, then a content-length body (none when
// `head_request`, or for 1xx, 204 and 304). Returns the response and the number of bytes it took,
// or nothing when `bytes` holds no complete response yet.
std::optional<std::pair<RawResponse, std::size_t>> parse_response(std::string_view bytes, bool head_request = false);

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  bool connected() const;

  // Sends all of `bytes`; false when the peer is gone or the time ran out.
  bool send(std::string_view bytes, std::chrono::milliseconds limit = raw_default_limit);
  void shutdown_send();
  void close();

  // Reads until the peer closes or resets the connection or the time runs out.
  Received read_until_close(std::chrono::milliseconds limit = raw_default_limit);
  // Reads until at least `n` bytes have arrived (counting bytes left over from earlier reads).
  Received read_at_least(std::size_t n, std::chrono::milliseconds limit = raw_default_limit);
  // Reads one complete response; nothing when the connection ended or the time ran out first.
  // Bytes after it stay buffered for the next call.
  std::optional<RawResponse> read_response(bool head_request = false,
                                           std::chrono::milliseconds limit = raw_default_limit);

 private:
  // One receive into buffered_, waiting up to `limit`; false on the end of the stream or time-out.
  bool receive(std::chrono::steady_clock::time_point deadline, Received& end);

  std::intptr_t socket_;
  std::string buffered_;
};

}  // namespace keso::test
