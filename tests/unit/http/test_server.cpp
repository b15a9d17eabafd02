#include "test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

namespace keso::test {

namespace asio = boost::asio;

namespace {

const char* version_text(http::Version v) {
  switch (v) {
    case http::Version::http10: return "1.0";
    case http::Version::http11: return "1.1";
    case http::Version::http2: return "2";
  }
  return "?";
}

std::size_t number_after(std::string_view text, std::string_view key, std::size_t fallback) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return fallback;
  std::size_t value = fallback;
  const char* begin = text.data() + at + key.size();
  std::from_chars(begin, text.data() + text.size(), value);
  return value;
}

http::Response text(unsigned status, std::string body) {
  http::Response r;
  r.status = status;
  r.content_type = text_plain;
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string big_body() {
  std::string body;
  body.reserve(300 * 1024);
  for (std::size_t i = 0; body.size() < 300 * 1024; ++i) body += static_cast<char>('a' + i % 26);
  return body;
}

TestServer::TestServer(http::Limits limits) : acceptor_(io_), released_(release_.get_future().share()) {
  http::ListenFailure failure;
  if (!http::open_listener(acceptor_, 0, failure)) {
    ADD_FAILURE() << "open_listener failed with " << failure.os_code;
    return;
  }
  port_ = acceptor_.local_endpoint().port();
  const auto route = [this](http::Request& r) -> http::Answer {
    if (r.target.rfind("/wait", 0) == 0) {
      const std::chrono::milliseconds time(number_after(r.target, "ms=", 60'000));
      return http::WaitingAnswer{text(200, "at once"), wait(time)};
    }
    return handle(r);
  };
  asio::co_spawn(io_, http::serve(acceptor_, route, io_.get_executor(), limits), asio::detached);
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestServer::~TestServer() {
  release();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void TestServer::release() {
  if (!released_once_.exchange(true)) release_.set_value();
}

asio::awaitable<http::Response> TestServer::wait(std::chrono::milliseconds time) {
  ++calls_;
  ++waiting_;
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  --waiting_;
  co_return text(200, ec ? "ended early" : "waited");
}

asio::awaitable<http::Response> TestServer::handle(http::Request& request) {
  ++calls_;
  std::string_view path = request.target;
  std::string_view query;
  if (const std::size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q);
    path = path.substr(0, q);
  }
  if (path == "/info" || path.rfind("/info/", 0) == 0 || path == "/read-info") {
    // After the body: trailers and body bytes arrive while the request is still being viewed.
    if (path == "/read-info") (void)co_await request.body->read_all(1024 * 1024);
    std::string body = "version=" + std::string(version_text(request.version)) + "\nmethod=" +
                       std::string(request.method) + "\ntarget=" + std::string(request.target) + "\nauthority=" +
                       std::string(request.authority.value_or("-")) + "\nx-probe=" +
                       std::string(request.field("X-Probe").value_or("-")) +
                       "\nfields=" + std::to_string(request.fields.size()) + "\n";
    co_return text(200, std::move(body));
  }
  if (path == "/echo") {
    const http::BodyResult body = co_await request.body->read_all(number_after(query, "limit=", 1024 * 1024));
    if (const auto* bytes = std::get_if<std::string>(&body)) co_return text(200, *bytes);
    if (std::holds_alternative<http::BodyTooLarge>(body)) {
      http::Response r = text(413, "too large");
      r.close_connection = true;
      co_return r;
    }
    co_return text(400, std::get<http::BodyError>(body).text);
  }
  if (path == "/noread") co_return text(415, "not read");
  if (path.rfind("/status/", 0) == 0) co_return text(static_cast<unsigned>(number_after(path, "/status/", 500)), "status");
  if (path == "/big") {
    if (query.find("kib=") == std::string_view::npos) co_return text(200, big_body());
    co_return text(200, std::string(number_after(query, "kib=", 0) * 1024, 'b'));
  }
  if (path == "/block") {
    // Reads the body first, so that blocking also follows a body read.
    const http::BodyResult body = co_await request.body->read_all(1024 * 1024);
    if (!std::holds_alternative<std::string>(body)) co_return text(400, "body");
    ++blocked_;
    // Counted while it waits, however the wait ends: the end of the connection cancels it.
    struct Unblock {
      std::atomic<int>& blocked;
      ~Unblock() { --blocked; }
    } unblock{blocked_};
    // Waits as a stop waits for its child: the connection's strand is free meanwhile.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (released_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_return text(200, "released");
  }
  if (path == "/throw") throw std::runtime_error("handler failure");
  co_return text(200, "ok");
}

}  // namespace keso::test
