#include "http/http2_deadlines.hpp"

#include <algorithm>

namespace keso::http::detail::h2 {

StreamClock clock_of(const Stream& stream) {
  return StreamClock{stream.phase,     stream.policy,      stream.remote_closed, stream.timed_out,
                     stream.head_done, stream.answer_began, stream.last_sent,    stream.sent};
}

DeadlinesDue deadlines_due(const SessionClock& session, std::span<const StreamClock> streams,
                           std::span<StreamDue> streams_due, const Limits& limits, Clock::time_point now) {
  DeadlinesDue out;
  const auto due = [&](Clock::time_point when) {
    if (when <= now) return true;
    out.next = std::min(out.next, when);
    return false;
  };
  std::fill(streams_due.begin(), streams_due.end(), StreamDue::nothing);
  bool waiting_on_client = false;  // a stream the client keeps waiting: its body, or its window
  Clock::time_point last_progress = session.last_progress;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const StreamClock& s = streams[i];
    if (s.timed_out || s.phase == StreamPhase::refused || s.phase == StreamPhase::closed) continue;
    const bool wants_body = s.phase == StreamPhase::body && s.policy == BodyPolicy::take && !s.remote_closed;
    const bool sending = s.phase == StreamPhase::answering;
    if (wants_body && due(s.head_done + limits.body)) {
      streams_due[i] = StreamDue::body_late;
      out.any = true;
      continue;
    }
    if (sending && due(answer_deadline(s.answer_began, s.last_sent, s.sent, limits.stalled_stream, limits))) {
      streams_due[i] = StreamDue::answer_late;
      out.any = true;
      last_progress = now;  // the connection is judged again once the reset is out
      continue;
    }
    waiting_on_client = waiting_on_client || wants_body || sending;
  }
  // A running handler may take as long as it needs; a stream the client keeps waiting has a
  // deadline of its own.
  if (session.running_handlers > 0 || waiting_on_client) return out;
  if (session.streams_open) {
    // Streams with nothing to wait for, such as a head that never ends or a request that never
    // ends after its answer: PINGs or not, nothing moves.
    if (due(last_progress + limits.stalled_stream)) {
      out.any = out.close = true;
      out.next = Clock::time_point::max();
    }
  } else if (session.may_goaway && due(last_progress + limits.idle)) {
    out.any = out.goaway = true;
  }
  return out;
}

}  // namespace keso::http::detail::h2
