#pragma once
// The real server on an ephemeral loopback port, on the test program's runtime (or on a context
// given to it), with a handler whose routes exercise the facility:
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

#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include "http/server.hpp"
#include "runtime.hpp"

namespace keso::test {

inline constexpr const char* text_plain = "text/plain; charset=utf-8";

// The 300 KiB body of /big.
std::string big_body();

// Stopped as the service stops serving: its accept loop is cancelled on its strand. Its
// connections end with their clients (a test's clients go before its server); the destructor
// waits until every one has ended, so that nothing of a test runs on into the next, and fails
// the test if that takes long.
class TestServer {
 public:
  explicit TestServer(http::Limits limits = {}, boost::asio::io_context& on = runtime());
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Requests that reached the handler.
  int calls() const;
  // Handlers waiting in /block, and answers waiting in /wait.
  int blocked() const;
  int waiting() const;
  void release();

  // What the server's handler and accept loop share; the handler holds it, so it lasts as long
  // as the last connection, however long that is.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::future<std::exception_ptr> accepting_ended_;
  std::future<void> handler_gone_;
};

}  // namespace keso::test
