#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <new>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "http/connection.hpp"
#include "http/connection_registry.hpp"
#include "http/listener.hpp"
#include "http/sessions.hpp"
#include "tasks/task_failures.hpp"

namespace keso::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;


namespace {

using detail::Clock;
using detail::Connection;
using detail::ConnectionRegistry;
using detail::use_nothrow;

constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { none, http1, http2 };

struct Chosen {
  Protocol protocol = Protocol::none;
  // When the first bytes came, if the wait for the rest began (max: not yet): an HTTP/1 head's
  // time counts from then.
  Clock::time_point head_began = Clock::time_point::max();
};

// Reads until the bytes either leave the HTTP/2 preface (HTTP/1.x) or complete it (HTTP/2).
asio::awaitable<Chosen> choose_protocol(Connection& c) {
  Chosen chosen;
  for (;;) {
    const auto data = c.in().cdata();
    const std::string_view received(static_cast<const char*>(data.data()), data.size());
    const std::size_t n = std::min(received.size(), http2_preface.size());
    if (received.substr(0, n) != http2_preface.substr(0, n)) {
      chosen.protocol = Protocol::http1;
      co_return chosen;
    }
    if (n == http2_preface.size()) {
      chosen.protocol = Protocol::http2;
      co_return chosen;
    }
    // What has already arrived is taken without arming the timer: a connection answered and
    // closed at once costs none.
    error_code ec;
    const std::size_t got = c.receive_now(c.in().prepare(c.receive_room()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (c.in().size() > 0) {
        if (chosen.head_began == Clock::time_point::max()) {
          chosen.head_began = Clock::now();
          c.mark_busy();
        }
        c.expire_at(chosen.head_began + c.limits().head);
      } else {
        c.arm_deadline();  // the idle one
      }
      ec = co_await c.read_some(c.receive_room());
      if (ec) co_return Chosen{};
      continue;
    }
    if (ec) co_return Chosen{};
    c.in().commit(got);
  }
}

// The connection's frame owns it; whatever escapes a session ends the connection only.
asio::awaitable<void> serve_connection(tcp::socket socket, int descriptor,
                                       std::shared_ptr<ConnectionRegistry> registry,
                                       std::shared_ptr<const Handler> handler) {
  Connection c(socket, descriptor, std::move(registry));
  std::exception_ptr failure;
  try {
    const Chosen chosen = co_await choose_protocol(c);
    if (chosen.protocol == Protocol::http1) co_await detail::serve_http1(c, *handler, chosen.head_began);
    if (chosen.protocol == Protocol::http2) co_await detail::serve_http2(c, std::move(handler));
  } catch (...) {
    failure = std::current_exception();
  }
  c.close();
  co_await c.finish();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<bool> stopped() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

bool is_connection_level(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_refused;
}

// The strands connections run on: a fixed ring, each new connection taking the next, so that a
// connection costs no strand of its own. Connections that share one never run at the same time,
// which costs nothing, as no handler blocks its thread. Over the concrete io_context executor
// when there is one, to spare a second layer of type erasure on every operation.
class StrandRing {
 public:
  explicit StrandRing(const asio::any_io_executor& pool) {
    strands_.reserve(size);
    const auto* io = pool.target<asio::io_context::executor_type>();
    for (std::size_t i = 0; i < size; ++i)
      strands_.push_back(io ? asio::any_io_executor(asio::make_strand(*io)) : asio::any_io_executor(asio::make_strand(pool)));
  }
  const asio::any_io_executor& next() { return strands_[next_++ % size]; }

 private:
  static constexpr std::size_t size = 64;
  std::vector<asio::any_io_executor> strands_;
  std::size_t next_ = 0;
};

}  // namespace

using detail::Clock;

Clock::time_point answer_deadline(Clock::time_point began, Clock::time_point last_moved, std::size_t taken,
                                  std::chrono::milliseconds stall, const Limits& limits) {
  const auto rate = std::max<std::size_t>(limits.min_answer_rate, 1);
  const auto at_rate = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(taken) / double(rate)));
  return std::min(last_moved + stall, began + stall + at_rate);
}

std::size_t answer_bytes_held() { return detail::answer_bytes_held_in_process(); }

std::size_t deadline_wakes() { return detail::deadline_wakes_in_process(); }

asio::awaitable<void> serve_socket(tcp::socket socket, Handler handler, Limits limits) {
  error_code ignored;
  socket.non_blocking(true, ignored);
  co_await serve_connection(std::move(socket), -1, std::make_shared<ConnectionRegistry>(limits),
                            std::make_shared<const Handler>(std::move(handler)));
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler) {
  co_await serve(acceptor, std::move(handler), acceptor.get_executor());
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler, asio::any_io_executor pool, Limits limits) {
  // A stop is a cancellation of this coroutine; it is seen as a value, whichever wait it
  // arrives in, or before the next wait when it arrived in between.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  // Lives as long as the accept loop; the connections leave it as they end.
  const auto registry = std::make_shared<ConnectionRegistry>(limits);
  registry->descriptor_budget = detail::connection_budget();
  registry->return_memory_on(acceptor.get_executor());
  asio::steady_timer pause(acceptor.get_executor());
  StrandRing strands(pool);
  bool accepted = false;
  while (!co_await stopped()) {
    tcp::socket socket(strands.next());
    int descriptor = -1;
    const error_code ec = co_await detail::accept_connection(acceptor, socket, descriptor, accepted);
    accepted = !ec;
    if (ec) {
      if (is_connection_level(ec) || co_await stopped()) continue;
      // Out of descriptors: an idle connection makes room, and the next accept comes as soon as
      // it has closed; with none idle, connections are given time to end.
      const bool freed = detail::out_of_descriptors(ec) && registry->make_room();
      pause.expires_after(freed ? std::chrono::milliseconds(20) : std::chrono::seconds(1));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    const asio::any_io_executor executor = socket.get_executor();
    try {
      asio::co_spawn(executor, serve_connection(std::move(socket), descriptor, registry, shared_handler),
                     RecordFailure{"connection"});
    } catch (const std::bad_alloc&) {
      detail::discard_accepted(descriptor);  // no room for its frame: the client sees it closed
    }
  }
  // Closed here, where every operation on it runs, so that nothing else touches it meanwhile.
  error_code ignored;
  acceptor.close(ignored);
}

}  // namespace keso::http
