// The HTTP/2 deadline policy on its own: what is due at an instant, and the exact next deadline,
// from the phases of a session and its streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "http/http2_deadlines.hpp"

namespace keso::http::detail::h2 {
namespace {

using namespace std::chrono_literals;

// Every time in the cases is an offset from this fixed instant, so results do not depend on the
// real clock.
const Clock::time_point t0 = Clock::time_point() + 1000h;

Clock::time_point at(std::chrono::milliseconds offset) { return t0 + offset; }

// With these limits: idle 120 s, a body 30 s after its head, a stalled stream or answer 30 s, and
// answers at least 1000 bytes per second.
Limits limits() {
  Limits l;
  l.idle = 120s;
  l.body = 30s;
  l.stalled_stream = 30s;
  l.min_answer_rate = 1000;  // bytes per second
  return l;
}

// By default a session has streams open, may still send GOAWAY, and last made progress at t0.
SessionClock quiet(std::size_t running_handlers = 0, bool streams_open = true) {
  SessionClock s;
  s.running_handlers = running_handlers;
  s.streams_open = streams_open;
  s.may_goaway = true;
  s.last_progress = t0;
  return s;
}

// The head ended and the answer began and last moved at t0, so each deadline counts from offset 0.
StreamClock stream(StreamPhase phase, BodyPolicy policy = BodyPolicy::keep) {
  StreamClock s;
  s.phase = phase;
  s.policy = policy;
  s.head_done = s.answer_began = s.last_sent = t0;
  return s;
}

StreamClock reading_body() { return stream(StreamPhase::body, BodyPolicy::take); }

// An answer that has sent `sent` bytes and last moved at offset `last_sent`.
StreamClock answering(std::chrono::milliseconds last_sent, std::size_t sent) {
  StreamClock s = stream(StreamPhase::answering, BodyPolicy::drop);
  s.last_sent = at(last_sent);
  s.sent = sent;
  return s;
}

// Returns a changed copy, so a case can alter one field of a preset inline.
template <typename T, typename F>
T with(T s, F change) {
  change(s);
  return s;
}

TEST(Http2Deadlines, DueAndTheExactNextDeadline) {
  struct Case {
    const char* name;
    SessionClock session;
    std::vector<StreamClock> streams;
    std::chrono::milliseconds now;
    bool close;
    bool goaway;
    std::vector<StreamDue> due;
    std::optional<std::chrono::milliseconds> next;  // none: no deadline
  };
  using enum StreamDue;
  // Worked numbers: idle gives 0 + 120 s = 120 s; a body whose head ended at 12 s is due at 42 s;
  // an answer that last moved at 5 s stalls at 35 s. An answer that last moved at 25 s would stall
  // at 55 s, yet it is expected at 35 s, because 5000 bytes is behind the 1000 bytes per second
  // rate. Once the late answer at 30 s is reset, still streams are judged from then: 30 s + 30 s =
  // 60 s.
  const Case cases[] = {
      {"idle: its limit", quiet(0, false), {}, 5s, false, false, {}, 120s},
      {"idle past its limit: GOAWAY", quiet(0, false), {}, 120s, false, true, {}, std::nullopt},
      {"idle after GOAWAY: nothing", with(quiet(0, false), [](auto& s) { s.may_goaway = false; }), {}, 500s,
       false, false, {}, std::nullopt},
      {"a running handler may take its time", quiet(1), {stream(StreamPhase::handler)}, 500s, false, false,
       {nothing}, std::nullopt},
      {"a body being read: its limit from the head", quiet(1), {reading_body()}, 5s, false, false, {nothing}, 30s},
      {"a late body", quiet(1), {reading_body()}, 30s, false, false, {body_late}, std::nullopt},
      {"a complete body has no deadline", quiet(1),
       {with(reading_body(), [](auto& s) { s.remote_closed = true; })}, 500s, false, false, {nothing},
       std::nullopt},
      {"a body over its limit has no deadline", quiet(1), {stream(StreamPhase::body, BodyPolicy::drop)}, 500s, false,
       false, {nothing}, std::nullopt},
      {"an answer: stalled since its last move", quiet(), {answering(5s, 20000)}, 6s, false, false, {nothing}, 35s},
      {"an answer: its rate once the stall has passed", quiet(), {answering(25s, 5000)}, 26s, false, false,
       {nothing}, 35s},
      {"a late answer is reset, and the streams judged from now", quiet(), {answering(5s, 0)}, 30s, false, false,
       {answer_late}, 60s},
      {"streams that stand still", quiet(), {stream(StreamPhase::answered, BodyPolicy::drop)}, 10s, false, false,
       {nothing}, 30s},
      {"streams that stand still too long", quiet(), {stream(StreamPhase::head)}, 30s, true, false, {nothing},
       std::nullopt},
      {"a refused stream stands still", quiet(), {stream(StreamPhase::refused, BodyPolicy::drop)}, 10s, false,
       false, {nothing}, 30s},
      {"a timed out answer is judged with the rest", quiet(),
       {with(answering(0s, 0), [](auto& s) { s.timed_out = true; })}, 10s, false, false, {nothing}, 30s},
      {"the earliest of several", quiet(2),
       {with(reading_body(), [](auto& s) { s.head_done = at(12s); }), answering(3s, 10000)}, 26s, false, false,
       {nothing, nothing}, 33s},
      {"one stream late, the next deadline from the others", quiet(2),
       {reading_body(), with(reading_body(), [](auto& s) { s.head_done = at(12s); })}, 30s, false, false,
       {body_late, nothing}, 42s},
  };
  for (const Case& c : cases) {
    // Pre-filled with answer_late, so an entry that deadlines_due leaves unwritten cannot pass as
    // nothing.
    std::vector<StreamDue> due(c.streams.size(), StreamDue::answer_late);
    const DeadlinesDue got = deadlines_due(c.session, c.streams, due, limits(), at(c.now));
    EXPECT_EQ(got.close, c.close) << c.name;
    EXPECT_EQ(got.goaway, c.goaway) << c.name;
    EXPECT_EQ(due, c.due) << c.name;
    const bool some_stream = std::any_of(due.begin(), due.end(), [](StreamDue d) { return d != StreamDue::nothing; });
    // `any` must hold exactly when something is due: a close, a GOAWAY or some stream.
    EXPECT_EQ(got.any, c.close || c.goaway || some_stream) << c.name;
    // No deadline is reported as time_point::max().
    EXPECT_EQ(got.next, c.next ? at(*c.next) : Clock::time_point::max()) << c.name;
  }
}

}  // namespace
}  // namespace keso::http::detail::h2
