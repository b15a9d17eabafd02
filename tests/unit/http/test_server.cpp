#include "test_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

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

struct TestServer::State {
  explicit State(asio::io_context& on)
      : acceptor(on), strand(asio::make_strand(on)), released(release.get_future().share()) {}

  asio::ip::tcp::acceptor acceptor;
  // The accept loop's: the stop reaches it there as a cancellation, as the service's does.
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal stop;
  std::atomic<int> calls{0};
  std::atomic<int> blocked{0};
  std::atomic<int> waiting{0};
  std::promise<void> release;
  std::shared_future<void> released;
  std::atomic<bool> released_once{false};
};

namespace {

using State = TestServer::State;

// Ends when the last copy of the handler goes: the accept loop and every connection have let go.
struct HandlerInUse {
  std::promise<void> gone;
  ~HandlerInUse() { gone.set_value(); }
};

// A server that did not end in time is left as it is, rather than freed under what still runs.
void keep_forever(std::shared_ptr<State> state) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::shared_ptr<State>>;
  const std::lock_guard lock(mutex);
  kept->push_back(std::move(state));
}

// Generous: the tests run on loaded two-core machines and under Wine.
constexpr std::chrono::seconds end_limit{30};

asio::awaitable<http::Response> wait(std::shared_ptr<State> state, std::chrono::milliseconds time) {
  ++state->calls;
  ++state->waiting;
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  --state->waiting;
  co_return text(200, ec ? "ended early" : "waited");
}

asio::awaitable<http::Response> handle(std::shared_ptr<State> state, http::Request& request);

}  // namespace

TestServer::TestServer(http::Limits limits, asio::io_context& on) : state_(std::make_shared<State>(on)) {
  http::ListenFailure failure;
  if (!http::open_listener(state_->acceptor, 0, failure)) {
    ADD_FAILURE() << "open_listener failed with " << failure.os_code;
    return;
  }
  port_ = state_->acceptor.local_endpoint().port();
  auto in_use = std::make_shared<HandlerInUse>();
  handler_gone_ = in_use->gone.get_future();
  const auto route = [state = state_, in_use = std::move(in_use)](http::Request& r) -> http::Answer {
    if (r.target.rfind("/wait", 0) == 0) {
      const std::chrono::milliseconds time(number_after(r.target, "ms=", 60'000));
      return http::WaitingAnswer{text(200, "at once"), wait(state, time)};
    }
    return handle(state, r);
  };
  auto accepting = std::make_shared<std::promise<std::exception_ptr>>();
  accepting_ended_ = accepting->get_future();
  // Told in a turn of the strand after the loop's own: by then its coroutine is gone, and the
  // cancellation signal it was bound to may go too.
  asio::co_spawn(state_->strand, http::serve(state_->acceptor, route, on.get_executor(), limits),
                 asio::bind_cancellation_slot(state_->stop.slot(), [accepting, strand = state_->strand](std::exception_ptr failure) {
                   asio::post(strand, [accepting, failure] { accepting->set_value(failure); });
                 }));
}

TestServer::~TestServer() {
  if (!accepting_ended_.valid()) return;  // never served
  release();
  asio::post(state_->strand, [state = state_] { state->stop.emit(asio::cancellation_type::terminal); });
  if (accepting_ended_.wait_for(end_limit) != std::future_status::ready) {
    ADD_FAILURE() << "the accept loop did not end within " << end_limit.count() << " s of its stop";
    keep_forever(std::move(state_));
    return;
  }
  if (const std::exception_ptr failure = accepting_ended_.get()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the accept loop failed: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "the accept loop failed";
    }
  }
  // The handler holds the state: what still runs of a connection finds it there.
  state_.reset();
  if (handler_gone_.wait_for(end_limit) != std::future_status::ready)
    ADD_FAILURE() << "connections of this test were still open " << end_limit.count() << " s after its server stopped";
}

int TestServer::calls() const { return state_->calls.load(); }
int TestServer::blocked() const { return state_->blocked.load(); }
int TestServer::waiting() const { return state_->waiting.load(); }

void TestServer::release() {
  if (!state_->released_once.exchange(true)) state_->release.set_value();
}

namespace {

asio::awaitable<http::Response> handle(std::shared_ptr<State> state, http::Request& request) {
  ++state->calls;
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
    ++state->blocked;
    // Counted while it waits, however the wait ends: the end of the connection cancels it.
    struct Unblock {
      std::atomic<int>& blocked;
      ~Unblock() { --blocked; }
    } unblock{state->blocked};
    // Waits as a stop waits for its child: the connection's strand is free meanwhile.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (state->released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_return text(200, "released");
  }
  if (path == "/throw") throw std::runtime_error("handler failure");
  co_return text(200, "ok");
}

}  // namespace

}  // namespace keso::test
