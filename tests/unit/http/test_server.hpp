#pragma once
// The real server on an ephemeral loopback port, run by four threads, with a handler whose
// routes exercise the facility:
//   /info            200, text describing the request as the handler saw it
//   /read-info       the same, once the body has been read
//   /echo?limit=N    reads the body (limit N, default 1 MiB): 200 with the body, 413 (closing)
//                    when too large, 400 with the error text when the body stream failed
//   /noread          415 without reading the body
//   /status/NNN      status NNN with a short body
//   /big             200 with a 300 KiB body (/big?kib=N: N KiB)
//   /block           reads the body, then waits (without blocking its thread) until release(), then 200;
//                    a wait the connection's end cancels ends at once
//   /wait?ms=N       a waiting answer: given at once ("at once") beyond the server's bound on
//                    waiting answers, else waits N ms (default 60 s) and answers "waited", or
//                    "ended early" when the server ends the wait
//   /throw           throws
//   anything else    200 "ok"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"

namespace keso::test {

inline constexpr const char* text_plain = "text/plain; charset=utf-8";

// The 300 KiB body of /big.
std::string big_body();

class TestServer {
 public:
  explicit TestServer(http::Limits limits = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Requests that reached the handler.
  int calls() const { return calls_.load(); }
  // Handlers waiting in /block, and answers waiting in /wait.
  int blocked() const { return blocked_.load(); }
  int waiting() const { return waiting_.load(); }
  void release();

 private:
  boost::asio::awaitable<http::Response> handle(http::Request& request);
  boost::asio::awaitable<http::Response> wait(std::chrono::milliseconds time);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> calls_{0};
  std::atomic<int> blocked_{0};
  std::atomic<int> waiting_{0};
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<bool> released_once_{false};
  std::vector<std::thread> threads_;
};

}  // namespace keso::test
