#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "http/listener.hpp"
#include "http/sessions.hpp"
#include "http/transport.hpp"
#include "tasks/task_failures.hpp"

namespace keso::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace detail {

namespace {

// Buffers of ended connections kept for new ones.
constexpr std::size_t kept_buffers = 64;

// A quarter of the shortest limit the watchdog keeps (linger is set as an earlier deadline).
Clock::duration longest_sleep_for(const Limits& l) {
  const auto shortest = std::min({l.idle, l.head, l.body, l.stalled_write, l.stalled_stream});
  return std::max<Clock::duration>(shortest / 4, std::chrono::milliseconds(1));
}

}  // namespace

Transport::Transport(tcp::socket s, const Limits& l, std::shared_ptr<Connections> connections)
    : socket(std::move(s)),
      buffers_(connections ? connections->take_buffers() : std::make_unique<ConnectionBuffers>()),
      in(buffers_->in),
      limits(l),
      timer_(socket.get_executor()),
      longest_sleep_(longest_sleep_for(l)),
      connections_(std::move(connections)) {
  waiting_for_request();
}

void Transport::waiting_for_request() {
  head_began_ = Clock::time_point::max();
  mark_idle();
  expire_after(limits.idle);
}

void Transport::head_arriving() {
  if (head_began_ != Clock::time_point::max() || in.size() == 0) return;
  head_began_ = Clock::now();
  mark_busy();
  expire_at(head_deadline());
}

Transport::~Transport() {
  if (!connections_) return;
  release_everything();
  connections_->remove(*this);
  connections_->give_back(std::move(buffers_));
}

void Transport::hold(std::size_t bytes) {
  if (!connections_ || bytes == 0) return;
  connections_->budget().add(holdings_, bytes);
  connections_->reclaim_if_over();
}

void Transport::hold(std::shared_ptr<const std::string> text) {
  if (!connections_ || !text) return;
  connections_->budget().hold(holdings_, std::move(text));
  connections_->reclaim_if_over();
}

void Transport::release(std::size_t bytes) {
  if (!connections_ || bytes == 0) return;
  connections_->budget().remove(holdings_, bytes);
  if (holdings_.empty()) connections_->let_go(*this);
}

void Transport::release(const std::shared_ptr<const std::string>& text) {
  if (!connections_ || !text) return;
  connections_->budget().release(holdings_, text);
  if (holdings_.empty()) connections_->let_go(*this);
}

void Transport::release_everything() {
  if (!connections_) return;
  connections_->budget().release_all(holdings_);
  connections_->let_go(*this);
}

void Transport::expire_at(Clock::time_point when) {
  deadline_ = when;
  if (!watching_ || when >= armed_for_) return;  // the pending wait comes first and looks again
  if (waiting_) {
    timer_.cancel();  // its completion arms for the nearer deadline
  } else {
    arm();
  }
}

void Transport::close() {
  error_code ignored;
  // An answer still waiting on the client is given up: reset rather than closed, or the system
  // would keep what the client never took (megabytes a connection) for as long as the client
  // keeps its end open.
  if (!holdings_.empty()) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

std::size_t Transport::receive_room() const {
  const std::size_t room = in.max_size() - in.size();
  return std::min(room, std::max<std::size_t>(in.capacity() - in.size(), 1024));
}

bool Transport::write_now(std::vector<asio::const_buffer>& buffers) {
  error_code ec;
  std::size_t written = socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    written = 0;
  }
  if (ec) return false;
  consume_front(buffers, written);
  return true;
}

void consume_front(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  auto consumed = buffers.begin();
  while (consumed != buffers.end() && n >= consumed->size()) {
    n -= consumed->size();
    ++consumed;
  }
  buffers.erase(buffers.begin(), consumed);
  if (!buffers.empty()) buffers.front() += n;
}

void Transport::start_watchdog() {
  watching_ = true;
  if (!waiting_) arm();
}

void Transport::stop_watchdog() {
  watching_ = false;
  timer_.cancel();
}

void Transport::arm() {
  if (deadline_ == Clock::time_point::max() && !watching_) return;
  armed_for_ = std::min(deadline_, Clock::now() + longest_sleep_);
  waiting_ = true;
  timer_.expires_at(armed_for_);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_wait(ec); });
}

void Transport::on_wait(const error_code&) {
  waiting_ = false;
  armed_for_ = Clock::time_point::max();
  if (!watching_) return;
  if (deadline_ <= Clock::now()) {
    deadline_ = Clock::time_point::max();
    if (on_expiry) {
      deadline_ = on_expiry();
    } else {
      timed_out = true;
      close();
    }
  }
  if (watching_) arm();
}

void Connections::add(Transport& transport) {
  std::lock_guard lock(mutex_);
  transport.next_ = first_;
  if (first_) first_->previous_ = &transport;
  first_ = &transport;
  transport.is_registered_ = true;
  ++count_;
}

void Connections::remove(Transport& transport) {
  std::lock_guard lock(mutex_);
  if (!transport.is_registered_) return;
  if (transport.previous_) transport.previous_->next_ = transport.next_;
  else first_ = transport.next_;
  if (transport.next_) transport.next_->previous_ = transport.previous_;
  transport.is_registered_ = false;
  --count_;
}

std::unique_ptr<ConnectionBuffers> Connections::take_buffers() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      auto buffers = std::move(spare_.back());
      spare_.pop_back();
      return buffers;
    }
  }
  return std::make_unique<ConnectionBuffers>();
}

void Connections::give_back(std::unique_ptr<ConnectionBuffers> buffers) {
  buffers->reset();  // outside the lock: it may release shared bodies
  std::lock_guard lock(mutex_);
  if (spare_.size() < kept_buffers) spare_.push_back(std::move(buffers));
}

void Connections::reclaim_if_over() {
  if (!budget_.over() || reclaiming_.exchange(true)) return;
  std::shared_ptr<Transport> chosen;  // released after the lock: its destructor takes it
  {
    std::lock_guard lock(mutex_);
    Transport* stalled = nullptr;
    for (Transport* transport = first_; transport; transport = transport->next_) {
      const Clock::rep since = transport->holdings_.stalled_since();
      if (since != 0 && !transport->reclaiming_.load() && (!stalled || since < stalled->holdings_.stalled_since()))
        stalled = transport;
    }
    if (stalled) chosen = stalled->weak_from_this().lock();  // empty when it is ending anyway
    if (chosen) chosen->reclaiming_.store(true);
  }
  if (!chosen) {
    reclaiming_.store(false);
    return;
  }
  const auto executor = chosen->socket.get_executor();
  asio::post(executor, [chosen = std::move(chosen)] { chosen->close(); });
}

void Connections::let_go(Transport& transport) {
  if (!transport.reclaiming_.exchange(false)) return;
  reclaiming_.store(false);
  reclaim_if_over();  // the next, if what it let go was not enough
}

std::size_t Connections::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool Connections::close_longest_idle() {
  std::shared_ptr<Transport> oldest;  // released after the lock: its destructor takes it
  {
    std::lock_guard lock(mutex_);
    Transport* chosen = nullptr;
    for (Transport* transport = first_; transport; transport = transport->next_) {
      const Clock::rep idle = transport->idle_since();
      if (idle != 0 && (!chosen || idle < chosen->idle_since())) chosen = transport;
    }
    if (chosen) oldest = chosen->weak_from_this().lock();  // empty when it is ending anyway
  }
  if (!oldest) return false;
  oldest->mark_busy();  // not chosen twice
  const auto executor = oldest->socket.get_executor();
  asio::post(executor, [oldest = std::move(oldest)] { oldest->close(); });
  return true;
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
    t.head_arriving();
    auto [ec, got] = co_await t.socket.async_read_some(t.in.prepare(t.receive_room()), use_nothrow);
    if (ec) co_return Protocol::none;
    t.in.commit(got);
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Transport> t, std::shared_ptr<const Handler> handler) {
  t->start_watchdog();
  const Protocol protocol = co_await choose_protocol(*t);
  if (protocol == Protocol::http1) co_await detail::serve_http1(*t, *handler);
  if (protocol == Protocol::http2) co_await detail::serve_http2(t, std::move(handler));
  t->stop_watchdog();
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

asio::awaitable<void> serve_socket(tcp::socket socket, Handler handler, Limits limits) {
  error_code ignored;
  socket.non_blocking(true, ignored);
  auto transport = std::make_shared<Transport>(std::move(socket), limits,
                                               std::make_shared<detail::Connections>(limits.answer_budget));
  co_await serve_connection(std::move(transport), std::make_shared<const Handler>(std::move(handler)));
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
  const auto connections = std::make_shared<detail::Connections>(limits.answer_budget);
  const std::size_t budget = detail::connection_budget();
  asio::steady_timer pause(acceptor.get_executor());
  StrandRing strands(pool);
  while (!co_await stopped()) {
    tcp::socket socket(strands.next());
    const error_code ec = co_await detail::accept_connection(acceptor, socket);
    if (ec) {
      if (is_connection_level(ec) || co_await stopped()) continue;
      // Out of descriptors: an idle connection makes room, and the next accept comes as soon as
      // it has closed; with none idle, connections are given time to end.
      const bool freed = detail::out_of_descriptors(ec) && connections->close_longest_idle();
      pause.expires_after(freed ? std::chrono::milliseconds(20) : std::chrono::seconds(1));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    // Instead of the runtime doing it at the first read: writes are tried at once (write_now).
    error_code ignored;
    socket.non_blocking(true, ignored);
    const asio::any_io_executor executor = socket.get_executor();
    auto transport = std::make_shared<Transport>(std::move(socket), limits, connections);
    connections->add(*transport);
    // Keeps a descriptor in hand, so that the next client need not wait for an accept to fail.
    if (connections->size() > budget) connections->close_longest_idle();
    // The connection's frame owns the transport; whatever escapes it ends the connection only.
    asio::co_spawn(executor, serve_connection(std::move(transport), shared_handler),
                   RecordFailure{"connection"});
  }
  // Closed here, where every operation on it runs, so that nothing else touches it meanwhile.
  error_code ignored;
  acceptor.close(ignored);
}

}  // namespace keso::http
