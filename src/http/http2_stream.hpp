#pragma once
// One HTTP/2 stream as the session keeps it: its phase, what its incoming DATA does, the request
// its handler sees and the answer going out; and the table of a session's streams, which owns
// them and recycles their allocations.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/request_head.hpp"

namespace keso::http::detail::h2 {

using Clock = std::chrono::steady_clock;

class Session;

// Where a stream is in its life; it only moves down this list (refused streams go from head to
// refused, then closed; a stream may close in any phase).
enum class StreamPhase {
  head,       // its request head is arriving
  refused,    // opened beyond the concurrency limit: reset; its head is decoded and counted, never served
  handler,    // its head is complete: the handler has the request (or is about to)
  body,       // the handler reads the request body
  answering,  // the answer is submitted and going out
  answered,   // the answer's END_STREAM is out
  closed,     // nghttp2 closed it, or the connection ended
};

// What the stream's incoming DATA does.
enum class BodyPolicy {
  keep,   // kept, unconsumed, until the handler reads: its flow-control window is not given back
  take,   // taken into the body for the handler that reads it
  drop,   // nobody wants it (answered, refused, or over the handler's limit): consumed and
          // dropped, up to the discard limit
  reset,  // past the discard limit: no longer consumed, and the stream is reset once its answer is out
};

// A stream's request body, for the handler; only a waiting answer can read it. It names the
// stream by id, which its session looks up.
class StreamBody final : public BodySource {
 public:
  StreamBody() = default;
  StreamBody(Session& session, std::int32_t stream_id) : session_(&session), id_(stream_id) {}
  boost::asio::awaitable<BodyResult> read_all(std::size_t limit) override;

 private:
  Session* session_ = nullptr;
  std::int32_t id_ = 0;
};

struct Stream {
  explicit Stream(std::int32_t stream_id) : id(stream_id) {}

  // Wakes the handler waiting for its body, if one is.
  void wake() {
    if (waiter) waiter->cancel();
  }
  // Makes a finished stream new for `stream_id`, keeping the buffers it grew unless they are large.
  void reuse_for(std::int32_t stream_id);

  bool open() const { return phase != StreamPhase::closed; }

  std::int32_t id;
  StreamPhase phase = StreamPhase::head;
  BodyPolicy policy = BodyPolicy::keep;
  // Facts beside the phase:
  bool remote_closed = false;  // END_STREAM received: the request is complete, whatever our side does
  bool answer_due = false;     // the handler has the request and has not answered: counted among
                               // the session's running handlers, in any phase, closed included
  bool task_running = false;   // a waiting answer's task has the request: not recycled until it ends
  bool timed_out = false;      // its body or its answer overran a limit: its deadlines are done
  bool body_counted = false;   // its answer's body waits on the client, counted in the budget
  std::size_t wait_bytes = 0;  // its answer waits: its head as counted among the waiting answers (never 0)

  // Written by the callbacks until the head is complete, read-only once the handler runs.
  RequestHead head;
  std::size_t head_bytes = 0;
  std::size_t trailer_bytes = 0;

  std::string body;              // received DATA not yet handed over
  std::size_t unconsumed = 0;    // received before the handler asked: flow-control window not given back
  std::size_t limit = 0;         // the handler's body limit, once it reads
  std::size_t discarded = 0;     // DATA dropped, against the discard limit

  Clock::time_point head_done;     // the request head is complete
  Clock::time_point answer_began;  // when the answer was submitted
  Clock::time_point last_sent;     // of its answer, or when the answer was submitted

  std::optional<boost::asio::steady_timer> waiter;  // the handler waiting for its body
  // Cancels its task when the connection ends; kept with the stream's other allocations.
  std::unique_ptr<boost::asio::cancellation_signal> cancel;

  // What the handler sees; valid while the handler's answer is awaited.
  StreamBody body_source;
  Request request;

  Body response_body;
  std::size_t sent = 0;
};

// The streams of one session, owned here: the open ones, the closed ones whose handler still
// has the request (in use), and finished ones kept so that their allocations serve the next streams.
class StreamTable {
 public:
  // A stream for `id`, kept or new, among the open ones.
  Stream& open(std::int32_t id);
  // nghttp2 is done with it (or the connection is): it leaves the open streams, and is kept
  // while its handler has it.
  void close(Stream& stream);
  // Its handler let go of it: a closed stream is finished.
  void let_go(Stream& stream);
  // A closed stream whose handler still has it.
  Stream* find_in_use(std::int32_t id);

  std::span<const std::unique_ptr<Stream>> open_streams() const { return open_; }
  std::span<const std::unique_ptr<Stream>> in_use_streams() const { return in_use_; }
  bool none_open() const { return open_.empty(); }

 private:
  void finish(std::unique_ptr<Stream> stream);

  std::vector<std::unique_ptr<Stream>> open_;
  std::vector<std::unique_ptr<Stream>> in_use_;
  std::vector<std::unique_ptr<Stream>> kept_;
};

}  // namespace keso::http::detail::h2
