#pragma once
// One accepted connection as the sessions see it: its socket's reads and writes, the bytes
// received so far, its output, its one deadline and its place among the server's connections.
// It belongs to the coroutine that serves it; what else refers to it (the deadline's wait, a
// write in flight, the registry's choice of a connection to close) is over before that coroutine
// ends.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "http/answer_budget.hpp"
#include "http/connection_buffers.hpp"
#include "http/deadline.hpp"
#include "http/output.hpp"
#include "http/server.hpp"

namespace keso::http::detail {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

class ConnectionRegistry;

class Connection {
 public:
  // `s` is the serving coroutine's; the connection joins `registry` until it is destroyed. With
  // `descriptor` (an accepted socket, POSIX), `s` is still unopened: the descriptor joins the
  // runtime's reactor only once the connection has to wait (join_reactor()), so that a request
  // answered at once costs no registration.
  Connection(boost::asio::ip::tcp::socket& s, int descriptor, std::shared_ptr<ConnectionRegistry> registry);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection's strand: everything of the connection runs on it.
  boost::asio::any_io_executor executor() const { return socket_.get_executor(); }
  const Limits& limits() const { return limits_; }
  // The bytes received and not yet taken.
  boost::beast::flat_buffer& in() { return in_; }

  // The session's deadline. A nearer one re-arms the timer; a later one costs nothing. The
  // connection's deadline is the nearer of it and the output's.
  void expire_at(Clock::time_point when);
  void expire_after(Clock::duration after) { expire_at(Clock::now() + after); }
  void expire_never() { expire_at(Clock::time_point::max()); }
  // A new connection's idle deadline is only recorded: this arms the timer for it, once the
  // connection has to wait.
  void arm_deadline();
  // What happens when the session's deadline passes: by default the socket is closed (and
  // timed_out() is true from then on). A session may take over: `passed` returns its next
  // deadline (max: none). Empty gives the default back.
  void on_deadline(std::function<Clock::time_point()> passed) { on_expiry_ = std::move(passed); }
  bool timed_out() const { return timed_out_; }
  // Once the session is done with the connection: its deadline does nothing more, and nothing
  // refers to the connection once this completes.
  boost::asio::awaitable<void> finish();

  // Closes the socket, so that every operation on it ends; on the connection's strand. With an
  // answer still waiting on the client, the connection is reset.
  void close();
  // Ends the reads and writes waiting on the socket (operation_aborted), which stays open.
  void cancel();

  // The socket enters the runtime's reactor now, if it has not yet (on POSIX; on Windows it is
  // there from the accept on). Every operation that waits does this first.
  void join_reactor();
  // Waits for what the client sends next and appends it to in(), at most `size` bytes: the one
  // read of every session. Returns what ended it (eof: the client ended its side).
  boost::asio::awaitable<boost::system::error_code> read_some(std::size_t size);
  // Waits until the socket has taken some of `buffers`, and returns how much.
  template <typename Buffers>
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_some(Buffers buffers) {
    join_reactor();
    co_return co_await socket_.async_write_some(buffers, use_nothrow);
  }
  // Without waiting: what the socket takes, and what it has received, now (would_block:
  // nothing).
  std::size_t send_now(const std::vector<boost::asio::const_buffer>& buffers, boost::system::error_code& ec);
  std::size_t receive_now(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
  void shutdown_send(boost::system::error_code& ec);

  // Whether a request is in progress; a connection without one may be closed to free its
  // descriptor for a new client, the longest idle first.
  void mark_idle() { idle_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void mark_busy() { idle_since_.store(0, std::memory_order_relaxed); }
  Clock::rep idle_since() const { return idle_since_.load(std::memory_order_relaxed); }

  // Read size for the next receive, 0 when the buffer is at its limit.
  std::size_t receive_room() const;

  ConnectionBuffers& buffers() { return *buffers_; }
  Output& output() { return output_; }

  // What waits on the client (answer texts, queued output) counts in the server's one budget
  // from hold() to release(); past the budget, the connection that has made the least progress
  // for longest is closed. Only what cannot go out at once is held.
  void hold(std::size_t bytes);
  void release(std::size_t bytes);
  void hold(std::shared_ptr<const std::string> text);
  void release(const std::shared_ptr<const std::string>& text);
  void release_everything();
  // The client took some of what waits.
  void output_moved() { AnswerBudget::progressed(holdings_); }

  // A waiting answer whose request head holds `head_bytes` may begin: false beyond the server's
  // bound on waiting answers. Each admitted one ends with wait_ended(), given the same bytes.
  bool admit_wait(std::size_t head_bytes);
  void wait_ended(std::size_t head_bytes);
  // What ends the connection's waiting answers at once and closes it once they are out, when the
  // server needs its descriptor for a new client; set by the session while it has any.
  void on_end_waits(std::function<void()> end) { on_end_waits_ = std::move(end); }
  void end_waits() {
    if (on_end_waits_) on_end_waits_();
  }

 private:
  friend class ConnectionRegistry;
  friend class Output;
#ifndef _WIN32
  int native_descriptor() const;  // the accepted descriptor, or the socket's once it has it
#endif
  // The output's write in flight: the stalled-write and minimum-rate rules.
  void output_deadline(Clock::time_point when);
  void deadline_passed();

  boost::asio::ip::tcp::socket& socket_;
  int descriptor_;  // the accepted socket, until the reactor has it (-1 then, or from the start)
  const std::shared_ptr<ConnectionRegistry> registry_;  // outlives the accept loop if need be
  std::unique_ptr<ConnectionBuffers> buffers_;  // given back to the registry at the end
  boost::beast::flat_buffer& in_;  // the buffers'
  const Limits& limits_;           // the registry's
  bool timed_out_ = false;
  std::function<Clock::time_point()> on_expiry_;
  std::function<void()> on_end_waits_;

  Deadline deadline_;
  Clock::time_point session_deadline_ = Clock::time_point::max();
  Clock::time_point output_deadline_ = Clock::time_point::max();
  std::atomic<Clock::rep> idle_since_{0};
  Holdings holdings_;
  Output output_;
  std::atomic<bool> reclaiming_{false};  // chosen to be closed for the budget
  // Its place in the registry's lists; guarded by the registry's lock.
  Connection* previous_ = nullptr;
  Connection* next_ = nullptr;
  std::uint64_t serial_ = 0;  // 0: not in the list
  std::size_t slot_ = 0;
  Connection* previous_waiting_ = nullptr;
  Connection* next_waiting_ = nullptr;
  bool waiting_listed_ = false;
  std::size_t waits_ = 0;  // its waiting answers; on its strand
};

}  // namespace keso::http::detail
