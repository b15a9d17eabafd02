#pragma once
// The deadlines of an HTTP/2 connection, as a pure function of its state: a stream whose body is
// late or whose answer the client's flow control stops, streams that all stand still, and an idle
// connection (a write the client does not take is the connection's output's). The session
// applies what is due and sleeps until the next deadline, which is exact: nothing else wakes it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "http/http2_stream.hpp"
#include "http/server.hpp"

namespace keso::http::detail::h2 {

// What the connection's own deadlines depend on.
struct SessionClock {
  std::size_t running_handlers = 0;  // a handler may take as long as it needs
  bool streams_open = false;
  bool may_goaway = false;  // no GOAWAY is submitted yet
  Clock::time_point last_progress;  // of any stream; PINGs and the like do not count
};

// What one open stream's deadlines depend on.
struct StreamClock {
  StreamPhase phase = StreamPhase::head;
  BodyPolicy policy = BodyPolicy::keep;
  bool remote_closed = false;
  bool timed_out = false;
  Clock::time_point head_done;
  Clock::time_point answer_began;
  Clock::time_point last_sent;
  std::size_t sent = 0;
};

enum class StreamDue {
  nothing,
  body_late,    // the handler's read of the body fails
  answer_late,  // the stream is reset
};

struct DeadlinesDue {
  bool any = false;     // something is due: this, or an entry of the streams'
  bool close = false;   // every stream stands still: the connection ends
  bool goaway = false;  // idle: GOAWAY, and the connection ends once it is out
  // The earliest deadline not yet due, once what is due is done (max: none).
  Clock::time_point next = Clock::time_point::max();
};

StreamClock clock_of(const Stream& stream);

// What is due at `now`, one entry of `streams_due` for each of `streams`, and the next deadline
// once what is due is done.
DeadlinesDue deadlines_due(const SessionClock& session, std::span<const StreamClock> streams,
                           std::span<StreamDue> streams_due, const Limits& limits, Clock::time_point now);

}  // namespace keso::http::detail::h2
