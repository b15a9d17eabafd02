// A client that opens streams only to reset them (the rapid reset flood), or to have them
// refused, makes the server start work that the limit on concurrent streams never holds back.
// Past the reset rate its connection ends at once with GOAWAY (ENHANCE_YOUR_CALM), whether it
// reads or not; fewer resets change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "h2_frames.hpp"
#include "http/http2_reset_rate.hpp"
#include "raw_connection.hpp"
#include "test_server.hpp"
#include "test_support.hpp"

namespace keso::test {
namespace {

using h2::Frame;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t cancel = 0x8;
constexpr std::uint32_t enhance_your_calm = 0xB;
// The rate the server allows: this many resets at once, and this many more each second.
constexpr double burst = 1000;
constexpr double per_second = 100;

using http::detail::h2::ResetRate;
static_assert(ResetRate::burst == burst && ResetRate::per_second == per_second);

// The rate itself: resets at given times, and the first one refused.
TEST(ResetFlood, RateAllowsItsBurstAndItsRate) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<std::pair<Clock::duration, std::size_t>> resets;  // at a time from the start, so many
    std::optional<std::size_t> first_refused;                      // counted from 0
  };
  std::vector<std::pair<Clock::duration, std::size_t>> steady;
  for (int i = 0; i < 6000; ++i) steady.emplace_back(milliseconds(10 * i), 1);
  // 1% too fast: each reset spends a tenth of a millisecond of the burst's 10 s.
  std::vector<std::pair<Clock::duration, std::size_t>> too_fast;
  for (int i = 0; i < 200000; ++i) too_fast.emplace_back(Clock::duration(milliseconds(10 * i)) * 99 / 100, 1);
  const std::vector<Case> cases = {
      {"the burst at once", {{seconds(0), 1000}}, std::nullopt},
      {"one more than the burst", {{seconds(0), 1001}}, 1000},
      {"the burst, then a second's worth a second later", {{seconds(0), 1000}, {seconds(1), 100}}, std::nullopt},
      {"the burst, then one more than a second's worth", {{seconds(0), 1000}, {seconds(1), 101}}, 1100},
      {"the burst again once the bucket has filled", {{seconds(0), 1000}, {seconds(10), 1000}}, std::nullopt},
      {"100 a second for a minute", steady, std::nullopt},
      {"101 a second, once that has spent the burst", too_fast, 99901},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRate rate;
    const Clock::time_point start = Clock::now();
    std::optional<std::size_t> refused;
    std::size_t n = 0;
    for (const auto& [at, count] : c.resets)
      for (std::size_t i = 0; i < count; ++i, ++n)
        if (!rate.allow(start + at) && !refused) refused = n;
    EXPECT_EQ(refused, c.first_refused);
  }
}

const std::string opening = std::string(h2::preface) + h2::frame(h2::settings, 0, 0, "") + h2::settings_ack();

std::string opened_and_reset(std::uint32_t id) { return h2::get(id, "/ping") + h2::rst_stream_frame(id, cancel); }

// `count` streams from `first` on, each reset at once.
std::string resets(std::uint32_t first, std::uint32_t count) {
  std::string out;
  for (std::uint32_t i = 0; i < count; ++i) out += opened_and_reset(first + 2 * i);
  return out;
}

const Frame* goaway_in(const std::vector<Frame>& frames) {
  const auto goaway = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == h2::goaway; });
  return goaway == frames.end() ? nullptr : &*goaway;
}

std::uint32_t last_stream(const Frame& goaway) {
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < 4; ++i) id = (id << 8) | static_cast<std::uint8_t>(goaway.payload[i]);
  return id & 0x7FFFFFFF;
}

// The highest stream a flood that began at `began` can have had taken in: the burst, what the
// rate has added since, and a margin for the reads in flight when the limit was passed.
std::uint32_t highest_allowed(Clock::time_point began) {
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return static_cast<std::uint32_t>(2 * (burst + per_second * seconds + 500) + 1);
}

// How the flood ended: GOAWAY (ENHANCE_YOUR_CALM) naming a stream within the rate, then the end
// of the connection.
void expect_stopped(const Received& rest, Clock::time_point began) {
  EXPECT_TRUE(rest.eof || rest.reset);
  const std::vector<Frame> frames = h2::frames_in(rest.bytes);
  const Frame* goaway = goaway_in(frames);
  ASSERT_NE(goaway, nullptr);
  ASSERT_GE(goaway->payload.size(), 8u);
  EXPECT_EQ(h2::error_code(*goaway), enhance_your_calm);
  EXPECT_LE(last_stream(*goaway), highest_allowed(began));
}

// 20,000 streams reset at once, sent while the client reads nothing: the connection ends long
// before the 30 s a write the client does not take is given, and so does what it sends.
TEST(ResetFlood, ClientThatNeverReadsIsStoppedAtOnce) {
  TestServer server;
  RawConnection connection(server.port());
  const Clock::time_point began = Clock::now();
  connection.send(opening + resets(1, 20000), std::chrono::seconds(10));  // fails once the server has closed
  expect_stopped(connection.read_until_close(std::chrono::seconds(10)), began);
}

// The same, 100 at a time, with what comes read between them.
TEST(ResetFlood, ClientThatReadsIsStoppedAtOnce) {
  TestServer server;
  RawConnection connection(server.port());
  const Clock::time_point began = Clock::now();
  ASSERT_TRUE(connection.send(opening));
  Received rest;
  std::uint32_t id = 1;
  for (int batch = 0; batch < 200 && !rest.eof && !rest.reset; ++batch, id += 200) {
    if (!connection.send(resets(id, 100), std::chrono::seconds(10))) break;
    const Received got = connection.read_at_least(1, std::chrono::milliseconds(1));
    rest.bytes += got.bytes;
    rest.eof = got.eof;
    rest.reset = got.reset;
  }
  const Received end = connection.read_until_close(std::chrono::seconds(10));
  rest.bytes += end.bytes;
  rest.eof = rest.eof || end.eof;
  rest.reset = rest.reset || end.reset;
  expect_stopped(rest, began);
}

// Streams refused beyond the 100 in flight count as resets too: the server's own.
TEST(ResetFlood, StreamsRefusedAtOnceAreStopped) {
  TestServer server;
  RawConnection connection(server.port());
  const Clock::time_point began = Clock::now();
  std::string flood = opening;
  for (std::uint32_t i = 0; i < 100; ++i) flood += h2::get(1 + 2 * i, "/block");
  for (std::uint32_t i = 100; i < 20000; ++i) flood += h2::get(1 + 2 * i, "/ping");
  connection.send(flood, std::chrono::seconds(10));
  expect_stopped(connection.read_until_close(std::chrono::seconds(10)), began);
  EXPECT_TRUE(eventually([&] { return server.blocked() == 0; }));
}

// An honest client that resets streams now and then, even a few hundred at once, keeps its
// connection: the streams after them are answered.
TEST(ResetFlood, ResetsWithinTheRateChangeNothing) {
  TestServer server;
  RawConnection connection(server.port());
  constexpr std::uint32_t count = 800;
  ASSERT_TRUE(connection.send(opening + resets(1, count) + h2::get(2 * count + 1, "/ping")));
  std::string bytes;
  const auto answered = [&] {
    const std::vector<Frame> frames = h2::frames_in(bytes);
    return std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.stream == 2 * count + 1 && f.ends_stream(); });
  };
  while (!answered()) {
    const Received got = connection.read_at_least(1, std::chrono::seconds(30));
    bytes += got.bytes;
    if (got.bytes.empty() || got.eof || got.reset) break;
  }
  EXPECT_TRUE(answered());
  EXPECT_EQ(goaway_in(h2::frames_in(bytes)), nullptr);
}

}  // namespace
}  // namespace keso::test
