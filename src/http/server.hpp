#pragma once
// The HTTP server facility: a loopback listener serving HTTP/1.0, HTTP/1.1 and HTTP/2 (prior
// knowledge) and handing each well-formed request to one handler.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <system_error>
#include <variant>

#include "http/message.hpp"

namespace keso::http {

// An answer that would rather wait (for a change of state, say) than answer now. What a waiting
// answer holds, its request and its task, is something a client makes the server keep: the
// server lets it wait only within its bound, and otherwise sends `at_once`. A waiting answer
// whose coroutine is cancelled ends its wait and answers at once: the server does so when it
// needs the connection back.
struct WaitingAnswer {
  Response at_once;
  boost::asio::awaitable<Response> wait;
};

// A handler's answer: the response itself when it needs no waiting, an awaitable that yields it,
// or one that may wait (the request stays valid until the answer is complete).
using Answer = std::variant<Response, boost::asio::awaitable<Response>, WaitingAnswer>;

// Called once per request, on the strand of the request's connection, which the awaitable of a
// waiting answer runs on too. A handler must not block its thread: every request of the
// connection (every stream of an HTTP/2 connection) waits for it. Every request gets the
// response it answers.
using Handler = std::function<Answer(Request&)>;

// How long a connection may take for each part of its work. When one passes, the connection is
// closed (HTTP/2: the stream that overran is reset, or the connection closed).
struct Limits {
  std::chrono::milliseconds idle{120'000};           // no request in progress
  std::chrono::milliseconds head{30'000};            // a request head, from its first byte
  std::chrono::milliseconds body{30'000};            // a request body, from the end of its head
  std::chrono::milliseconds stalled_write{30'000};   // a write the client does not take
  std::chrono::milliseconds stalled_stream{30'000};  // HTTP/2: a stream the client's flow control
                                                     // stops, or streams that all stand still
  std::chrono::milliseconds linger{2'000};           // draining what the client sends after the
                                                     // last answer, before closing
  // Once an answer has waited `stalled_write` (HTTP/2: `stalled_stream`), the client must take
  // it at this rate on average, or it is cut off: a byte now and then is no progress.
  std::size_t min_answer_rate = 64 * 1024;           // bytes per second
  // The bytes that answers waiting on their clients may hold over all connections (answer
  // texts, queued frames, output buffers; a text shared by several answers counted once). When
  // it would be passed, the connection that has made the least progress for longest is closed.
  std::size_t answer_budget = 64 * 1024 * 1024;
  // Waiting answers held at once over all connections; together with their bytes (request
  // heads, and `waiting_answer_cost` each for its task), which may take three quarters of the
  // answer budget. Beyond either, an answer that would wait is given at once.
  std::size_t waiting_answers = 32 * 1024;
};

// What a waiting answer holds besides its request head, as the budget counts it: its stream or
// request state, its task's frames, its wait for a change and its timer (3.6 KB measured for a
// waiting logs read over HTTP/2, with nghttp2's share of the stream).
inline constexpr std::size_t waiting_answer_cost = 4096;

// When an answer that began at `began`, last moved at `last_moved` and has `taken` bytes taken
// is late: `stall` without progress, or below the minimum rate once `stall` has passed.
std::chrono::steady_clock::time_point answer_deadline(std::chrono::steady_clock::time_point began,
                                                      std::chrono::steady_clock::time_point last_moved,
                                                      std::size_t taken, std::chrono::milliseconds stall,
                                                      const Limits& limits);

// Bytes held for answers waiting on their clients, over every server of this process; for tests
// and fuzzers.
std::size_t answer_bytes_held();

// Times a connection's deadline timer woke, over every server of this process; for tests.
std::size_t deadline_wakes();

struct ListenFailure {
  std::uint32_t os_code = 0;  // errno, or the Windows Sockets error code
};

// Opens the listener on 127.0.0.1:port (0: any free port): a socket children cannot inherit,
// backlog 128, non-blocking. On failure returns false and fills `failure`.
bool open_listener(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port, ListenFailure& failure);

// Accepts connections until cancelled, one task per connection on `pool` (the executor of a
// multi-threaded io_context, which may be another than the acceptor's); never ends on an accept
// error. When descriptors run out, the connection idle for longest is closed to make room.
// Cancelled (a cancellation slot bound to its completion, emitted on the executor it runs on,
// which must be a strand or a one-thread context), it closes the acceptor and ends; connections
// already accepted go on.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler handler,
                                   boost::asio::any_io_executor pool, Limits limits = {});
// The same with the connections on the acceptor's own executor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler handler);

// Serves one connected socket as an accepted connection is served, until it ends; for tests and
// fuzzers, which feed it through a socket pair. The socket's executor must be a strand or a
// context run by one thread.
boost::asio::awaitable<void> serve_socket(boost::asio::ip::tcp::socket socket, Handler handler, Limits limits = {});

}  // namespace keso::http
