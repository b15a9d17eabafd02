#pragma once
// One accepted connection as the sessions see it: the socket, the bytes received so far, and a
// deadline that a watchdog enforces by closing the socket.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace keso::http::detail {

using Clock = std::chrono::steady_clock;

// Quiet keep-alive clients, stalled writes and stalled bodies are all given this long.
inline constexpr auto inactivity_timeout = std::chrono::seconds(120);
// After the server decides to close: how long it keeps draining what the client still sends.
inline constexpr auto linger_timeout = std::chrono::seconds(2);
// Largest request head (request line and fields), on both protocol versions.
inline constexpr std::size_t head_limit = 16 * 1024;
// Receive buffer: small while idle; never beyond what the largest head needs.
inline constexpr std::size_t initial_receive_capacity = 1024;
inline constexpr std::size_t receive_limit = head_limit + 4096;

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Shared by the session and the watchdog's pending wait, so that a wait completing after the
// session has ended finds it intact. Everything runs on the connection's strand.
struct Transport : std::enable_shared_from_this<Transport> {
  explicit Transport(boost::asio::ip::tcp::socket s);

  // The watchdog is a chain of timer waits, not a coroutine: an idle connection keeps only the
  // pending wait. stop_watchdog() must come before the session gives up the socket.
  void start_watchdog();
  void stop_watchdog();

  // Every wait is bounded by the inactivity time-out from now. The watchdog never needs waking
  // for this: it always sleeps at most that long.
  void expire_after_inactivity() { deadline = Clock::now() + inactivity_timeout; }
  // No deadline while the handler runs: it may take as long as it needs.
  void expire_never() { deadline = Clock::time_point::max(); }
  // A deadline nearer than the watchdog may be sleeping for: wake it to re-arm.
  void expire_soon(Clock::duration after);

  // Read size for the next receive, 0 when the buffer is at its limit.
  std::size_t receive_room() const;

 private:
  void arm();
  void on_wait(const boost::system::error_code& ec);

 public:
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer in{receive_limit};
  boost::asio::steady_timer timer;
  Clock::time_point deadline;
  bool timed_out = false;

 private:
  bool watching_ = false;
  bool rearm_ = false;  // the wait was cancelled to pick up a nearer deadline
};

}  // namespace keso::http::detail
