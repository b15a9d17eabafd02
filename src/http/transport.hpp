#pragma once
// One accepted connection as the sessions see it: the socket, the bytes received so far, and the
// connection's one deadline, which a watchdog enforces.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "http/answer_budget.hpp"
#include "http/connection_buffers.hpp"
#include "http/server.hpp"

namespace keso::http::detail {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

class Connections;

// Drops the first `n` bytes of `buffers`.
void consume_front(std::vector<boost::asio::const_buffer>& buffers, std::size_t n);

// Shared by the session and the watchdog's pending wait, so that a wait completing after the
// session has ended finds it intact. Everything runs on the connection's strand, but for the
// idle mark, which the accept loop reads when it must free a descriptor.
struct Transport : std::enable_shared_from_this<Transport> {
  Transport(boost::asio::ip::tcp::socket s, const Limits& limits, std::shared_ptr<Connections> connections);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The watchdog is a chain of timer waits, not a coroutine: an idle connection keeps only the
  // pending wait. stop_watchdog() must come before the session gives up the socket.
  void start_watchdog();
  void stop_watchdog();

  // The connection's one deadline. Setting a later one costs nothing (the watchdog sleeps at
  // most a quarter of the shortest limit and looks again); an earlier one wakes it.
  void expire_at(Clock::time_point when);
  void expire_after(Clock::duration after) { expire_at(Clock::now() + after); }
  void expire_never() { deadline_ = Clock::time_point::max(); }
  // What happens when the deadline passes: by default the socket is closed. A session may take
  // over: it returns the next deadline (max: none).
  std::function<Clock::time_point()> on_expiry;
  // How long the watchdog sleeps at most: a quarter of the shortest limit.
  Clock::duration longest_sleep() const { return longest_sleep_; }
  // Closes the socket, so that every operation on it ends; on the connection's strand. With an
  // answer still waiting on the client, the connection is reset.
  void close();

  // Between requests: the idle limit, and the connection may be closed to make room.
  void waiting_for_request();
  // Once bytes of a request head (or the HTTP/2 preface) are in `in`: the head limit, counted
  // from the first of them and not renewed by later reads.
  void head_arriving();
  Clock::time_point head_deadline() const {
    return head_began_ == Clock::time_point::max() ? head_began_ : head_began_ + limits.head;
  }
  void head_complete() { head_began_ = Clock::time_point::max(); }

  // Whether a request is in progress; a connection without one may be closed to free its
  // descriptor for a new client, the longest idle first.
  void mark_idle() { idle_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void mark_busy() { idle_since_.store(0, std::memory_order_relaxed); }
  Clock::rep idle_since() const { return idle_since_.load(std::memory_order_relaxed); }

  // Read size for the next receive, 0 when the buffer is at its limit.
  std::size_t receive_room() const;

  ConnectionBuffers& buffers() { return *buffers_; }

  // Writes what the socket takes now, without waiting (the socket is non-blocking), and drops
  // the written bytes from the front of `buffers`: an answer that fits goes out without a trip
  // through the runtime. False when the connection failed.
  bool write_now(std::vector<boost::asio::const_buffer>& buffers);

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
  bool holds_nothing() const { return holdings_.empty(); }

  boost::asio::ip::tcp::socket socket;
 private:
  std::unique_ptr<ConnectionBuffers> buffers_;  // given back to the server at the end

 public:
  boost::beast::flat_buffer& in;  // the bytes received and not yet taken
  const Limits limits;
  bool timed_out = false;

 private:
  void arm();
  void on_wait(const boost::system::error_code& ec);

  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point head_began_ = Clock::time_point::max();
  Clock::time_point armed_for_ = Clock::time_point::max();  // when the pending wait ends
  const Clock::duration longest_sleep_;
  bool watching_ = false;
  bool waiting_ = false;
  std::atomic<Clock::rep> idle_since_{0};
  const std::shared_ptr<Connections> connections_;  // outlives the accept loop if need be
  Holdings holdings_;
  std::atomic<bool> reclaiming_{false};  // chosen to be closed for the budget
  // Its place in the list of open connections; guarded by that list's lock.
  Transport* previous_ = nullptr;
  Transport* next_ = nullptr;
  bool is_registered_ = false;
  friend class Connections;
};

// The open connections of one server, so that the longest idle can make room when descriptors
// run out, and the one stalled longest when the answer budget is passed.
class Connections {
 public:
  explicit Connections(std::size_t answer_budget = Limits{}.answer_budget) : budget_(answer_budget) {}

  void add(Transport& transport);
  void remove(Transport& transport);
  std::size_t size() const;
  // Closes the connection idle for longest; false when every connection has a request in progress.
  bool close_longest_idle();

  AnswerBudget& budget() { return budget_; }
  // Past the budget, closes the connection holding answers that has made the least progress for
  // longest; one at a time, the next once the one before has let go of what it held.
  void reclaim_if_over();
  // The transport holds nothing any more.
  void let_go(Transport& transport);

  // Buffers of an ended connection, or new ones; and back again when a connection ends.
  std::unique_ptr<ConnectionBuffers> take_buffers();
  void give_back(std::unique_ptr<ConnectionBuffers> buffers);

 private:
  // A transport leaves the list in its destructor, under the lock: every one in it is intact.
  // The list runs through the transports themselves, so a connection costs it no allocation.
  mutable std::mutex mutex_;
  Transport* first_ = nullptr;
  std::size_t count_ = 0;
  std::vector<std::unique_ptr<ConnectionBuffers>> spare_;
  AnswerBudget budget_;
  std::atomic<bool> reclaiming_{false};  // a connection is being closed for the budget
};

}  // namespace keso::http::detail
