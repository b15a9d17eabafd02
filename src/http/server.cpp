#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "http/listener.hpp"
#include "http/sessions.hpp"
#include "http/transport.hpp"

namespace keso::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace detail {

Transport::Transport(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {
  in.reserve(initial_receive_capacity);
  expire_after_inactivity();
}

void Transport::expire_soon(Clock::duration after) {
  deadline = Clock::now() + after;
  if (watching_ && timer.cancel() > 0) rearm_ = true;
}

std::size_t Transport::receive_room() const {
  const std::size_t room = in.max_size() - in.size();
  return std::min(room, std::max<std::size_t>(in.capacity() - in.size(), 1024));
}

void Transport::start_watchdog() {
  watching_ = true;
  arm();
}

void Transport::stop_watchdog() {
  watching_ = false;
  timer.cancel();
}

void Transport::arm() {
  timer.expires_at(std::min(deadline, Clock::now() + inactivity_timeout));
  timer.async_wait([self = shared_from_this()](const error_code& ec) { self->on_wait(ec); });
}

void Transport::on_wait(const error_code& ec) {
  if (!watching_) return;
  if (ec) {
    if (std::exchange(rearm_, false)) arm();
    return;
  }
  if (deadline <= Clock::now()) {
    timed_out = true;
    deadline = Clock::time_point::max();
    error_code ignored;
    socket.close(ignored);
  }
  arm();
}

}  // namespace detail

namespace {

using detail::Transport;
using detail::use_nothrow;

constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { none, http1, http2 };

// Reads until the bytes either leave the HTTP/2 preface (HTTP/1.x) or complete it (HTTP/2).
asio::awaitable<Protocol> choose_protocol(Transport& t) {
  for (;;) {
    const auto data = t.in.cdata();
    const std::string_view received(static_cast<const char*>(data.data()), data.size());
    const std::size_t n = std::min(received.size(), http2_preface.size());
    if (received.substr(0, n) != http2_preface.substr(0, n)) co_return Protocol::http1;
    if (n == http2_preface.size()) co_return Protocol::http2;
    t.expire_after_inactivity();
    auto [ec, got] = co_await t.socket.async_read_some(t.in.prepare(t.receive_room()), use_nothrow);
    if (ec) co_return Protocol::none;
    t.in.commit(got);
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                       asio::any_io_executor pool) {
  const auto t = std::make_shared<Transport>(std::move(socket));
  t->start_watchdog();
  const Protocol protocol = co_await choose_protocol(*t);
  if (protocol == Protocol::http1) co_await detail::serve_http1(*t, *handler);
  t->stop_watchdog();
  if (protocol == Protocol::http2)
    co_await detail::serve_http2(std::move(t->socket), std::move(t->in), std::move(handler), std::move(pool));
}

bool is_connection_level(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_refused;
}

// A strand over the concrete io_context executor when there is one, to spare a second layer of
// type erasure on every operation of the connection.
asio::any_io_executor connection_executor(const asio::any_io_executor& pool) {
  if (const auto* io = pool.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(pool);
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler) {
  co_await serve(acceptor, std::move(handler), acceptor.get_executor());
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler, asio::any_io_executor pool) {
  const auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    tcp::socket socket(connection_executor(pool));
    const error_code ec = co_await detail::accept_connection(acceptor, socket);
    if (ec) {
      if (is_connection_level(ec)) continue;
      // Typically out of descriptors: give connections time to end.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const asio::any_io_executor executor = socket.get_executor();
    // The connection's frame owns the socket; whatever escapes it ends the connection only.
    asio::co_spawn(executor, serve_connection(std::move(socket), shared_handler, pool),
                   [](const std::exception_ptr&) {});
  }
}

}  // namespace keso::http
