// The connection limits, made short: clients that trickle, stall or flood are cut off however
// they keep the connection busy. Plain sockets, so it also runs under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "h2_frames.hpp"
#include "raw_connection.hpp"
#include "test_server.hpp"
#include "test_support.hpp"

namespace keso::test {
namespace {

using namespace std::chrono_literals;

http::Limits short_limits() {
  http::Limits limits;
  limits.idle = limits.head = limits.body = limits.stalled_write = limits.stalled_stream = 400ms;
  limits.linger = 100ms;
  return limits;
}

// Sends `piece` every 100 ms after `start`; true once the server has ended the connection,
// false if it is still open after 10 s (a hundred pieces, each well within every limit).
bool cut_off_while_trickling(RawConnection& c, const std::string& start, const std::string& piece) {
  if (!c.send(start)) return true;
  for (int i = 0; i < 100; ++i) {
    const Received got = c.read_until_close(100ms);
    if (got.eof || got.reset || !c.send(piece)) return true;
  }
  return false;
}

TEST(Limits, TricklingNeverRenewsTheHeadOrBodyTime) {
  struct Case {
    const char* name;
    std::string start;
    std::string piece;
  };
  const Case cases[] = {
      {"head, a field at a time", "GET /ping HTTP/1.1\r\nHost: t\r\n", "X-More: yes\r\n"},
      {"body, a byte at a time", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n", "x"},
      {"chunked body, a chunk at a time",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n", "\r"},
  };
  TestServer server(short_limits());
  for (const Case& c : cases) {
    RawConnection connection(server.port());
    EXPECT_TRUE(cut_off_while_trickling(connection, c.start, c.piece)) << c.name;
  }
}

// A connection between requests sleeps until its idle limit, however short its other limits:
// keep-alive HTTP/1.1 and HTTP/2 connections that have been answered wake nothing meanwhile.
TEST(Limits, IdleConnectionsWakeNothingBeforeTheirIdleLimit) {
  http::Limits limits = short_limits();
  limits.idle = 60s;
  TestServer server(limits);
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 8; ++i) {
    auto& c = *connections.emplace_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(c.send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.read_response().has_value());
  }
  for (int i = 0; i < 4; ++i) {
    auto& c = *connections.emplace_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(c.send(std::string(h2::preface) + h2::frame(h2::settings, 0, 0, "") + h2::get(1, "/ping")));
    std::string received;
    for (int reads = 0; reads < 50; ++reads) {
      const auto frames = h2::frames_in(received);
      if (std::any_of(frames.begin(), frames.end(), [](const h2::Frame& f) { return f.type == h2::data; })) break;
      received += c.read_at_least(1, 2s).bytes;
    }
    ASSERT_TRUE(c.send(h2::settings_ack()));
  }
  std::this_thread::sleep_for(200ms);  // the last answers settle
  const std::size_t before = http::deadline_wakes();
  std::this_thread::sleep_for(1500ms);  // over three times every other limit
  EXPECT_EQ(http::deadline_wakes(), before);
  for (auto& c : connections) {
    const Received got = c->read_until_close(0ms);
    EXPECT_FALSE(got.eof || got.reset) << "closed while idle";
  }
}

TEST(Limits, IdleKeepAliveConnectionIsClosedAfterItsAnswer) {
  TestServer server(short_limits());
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto response = connection.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  const Received rest = connection.read_until_close(10s);
  EXPECT_TRUE(rest.eof || rest.reset);
}

TEST(Limits, ClientThatNeverReadsIsCutOff) {
  TestServer server(short_limits());
  RawConnection connection(server.port());
  std::string requests;
  constexpr int count = 64;  // 19 MB of answers, far more than the socket buffers hold
  for (int i = 0; i < count; ++i) requests += "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(connection.send(requests));
  std::this_thread::sleep_for(3s);  // no reading meanwhile: the server's writes stall
  const Received rest = connection.read_until_close(20s);
  EXPECT_TRUE(rest.eof || rest.reset);
  EXPECT_LT(rest.bytes.size(), count * big_body().size());
}

// Past the stall limit an answer must keep the minimum rate, not merely move: a reader well above
// it gets an answer that takes longer than the stall limit.
TEST(Limits, SteadyReaderAboveTheMinimumRateGetsAWholeLargeAnswer) {
  http::Limits limits;
  limits.stalled_write = 2s;
  TestServer server(limits);
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send("GET /big?kib=32768 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  std::size_t received = 0;
  Received got;
  while (!got.eof && !got.reset) {  // 1 MiB every 100 ms: about 10 MB/s, over 3 s
    got = connection.read_at_least(1024 * 1024, 5s);
    received += got.bytes.size();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(got.eof && !got.reset);
  EXPECT_GT(received, 32768u * 1024) << "cut off";
}

// What waits on slow clients is bounded over all connections: past the budget, the connection
// that has made the least progress for longest is closed, and the others go on. The answers are
// larger than the socket buffers can take.
TEST(Limits, AnswerBudgetClosesTheConnectionStalledLongest) {
  constexpr std::size_t answer = 64u * 1024 * 1024;
  http::Limits limits;
  limits.answer_budget = 96 * 1024 * 1024;
  TestServer server(limits);
  const std::string request = "GET /big?kib=65536 HTTP/1.1\r\nHost: t\r\n\r\n";
  RawConnection first(server.port());
  ASSERT_TRUE(first.send(request));
  ASSERT_TRUE(eventually([] { return http::answer_bytes_held() >= answer; }));
  RawConnection second(server.port());
  ASSERT_TRUE(second.send(request));
  // The second answer has begun to go out, so it is held and the budget judged before the first
  // client reads: once that one reads, it has made progress (on a slow machine the second
  // answer could otherwise come only after that, and be the one stalled longest).
  std::string second_bytes = second.read_at_least(1).bytes;
  ASSERT_FALSE(second_bytes.empty());
  const Received cut = first.read_until_close(20s);
  EXPECT_TRUE(cut.eof || cut.reset);
  EXPECT_LT(cut.bytes.size(), answer);
  EXPECT_TRUE(eventually([&] { return http::answer_bytes_held() <= limits.answer_budget; }));
  auto whole = parse_response(second_bytes);
  while (!whole) {
    const Received more = second.read_at_least(1);
    if (more.bytes.empty()) break;
    second_bytes += more.bytes;
    whole = parse_response(second_bytes);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first.body.size(), answer);
  second.close();
  EXPECT_TRUE(eventually([] { return http::answer_bytes_held() == 0; }));
}

// ---- HTTP/2

using h2::Frame;

const std::string ping_frame = h2::frame(h2::ping, 0, 0, std::string(8, 'p'));

// Several at once, so that their resets are due in the same look at the deadlines.
TEST(Limits, StreamsHeldByAZeroWindowAreResetAndTheirConnectionClosedDespitePings) {
  TestServer server(short_limits());
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send(std::string(h2::preface) + h2::zero_window_settings() + h2::get(1, "/big") +
                              h2::get(3, "/big") + h2::get(5, "/big")));
  std::string received;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {  // a PING every 100 ms, for up to 10 s
    const Received got = connection.read_until_close(100ms);
    received += got.bytes;
    ended = got.eof || got.reset || !connection.send(ping_frame);
  }
  EXPECT_TRUE(ended) << "still open after 10 s of PINGs";
  const auto frames = h2::frames_in(received);
  for (const std::uint32_t stream : {1u, 3u, 5u}) {
    const auto reset = std::find_if(frames.begin(), frames.end(),
                                    [&](const Frame& f) { return f.type == h2::rst_stream && f.stream == stream; });
    ASSERT_NE(reset, frames.end()) << "stream " << stream;
    EXPECT_EQ(h2::error_code(*reset), 0x8u) << "stream " << stream;  // CANCEL
  }
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == h2::data; }), 0);
}

// A window opened a few bytes at a time moves the answer, but far below the minimum rate: the
// stream is reset once the stall limit has passed.
TEST(Limits, StreamTakenAFewBytesAtATimeIsReset) {
  TestServer server(short_limits());
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send(std::string(h2::preface) + h2::zero_window_settings() + h2::get(1, "/big")));
  std::string received;
  std::vector<Frame> frames;
  const auto reset_at = [&] {
    return std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == h2::rst_stream; });
  };
  for (int i = 0; i < 100 && reset_at() == frames.end(); ++i) {  // 16 bytes every 100 ms, for up to 10 s
    const Received got = connection.read_until_close(100ms);
    received += got.bytes;
    frames = h2::frames_in(received);
    if (got.eof || got.reset || !connection.send(h2::window_update_frame(1, 16))) break;
  }
  const auto reset = reset_at();
  ASSERT_NE(reset, frames.end()) << "not reset after 10 s";
  EXPECT_EQ(reset->stream, 1u);
  EXPECT_EQ(h2::error_code(*reset), 0x8u);  // CANCEL
  EXPECT_GT(std::count_if(frames.begin(), frames.end(), [](const h2::Frame& f) { return f.type == h2::data; }), 0);
  connection.close();
  EXPECT_TRUE(eventually([] { return http::answer_bytes_held() == 0; }));
}

// Answers held by HTTP/2 flow control count in the same budget.
TEST(Limits, AnswerBudgetCountsStreamsHeldByTheirWindow) {
  constexpr std::size_t answer = 64u * 1024 * 1024;
  http::Limits limits;
  limits.answer_budget = 96 * 1024 * 1024;
  TestServer server(limits);
  const std::string request = std::string(h2::preface) + h2::zero_window_settings() + h2::get(1, "/big?kib=65536");
  RawConnection first(server.port());
  ASSERT_TRUE(first.send(request));
  ASSERT_TRUE(eventually([] { return http::answer_bytes_held() >= answer; }));
  RawConnection second(server.port());
  ASSERT_TRUE(second.send(request));
  const Received cut = first.read_until_close(20s);
  EXPECT_TRUE(cut.eof || cut.reset);
  EXPECT_TRUE(eventually([&] { return http::answer_bytes_held() <= limits.answer_budget; }));
  EXPECT_GE(http::answer_bytes_held(), answer) << "the second still waits";
  second.close();
  EXPECT_TRUE(eventually([] { return http::answer_bytes_held() == 0; }));
}

// The Huffman code of a text of digits (RFC 7541 appendix B), padded with ones.
std::string huffman_digits(const std::string& digits) {
  static const std::pair<std::uint32_t, int> codes[] = {{0x0, 5},  {0x1, 5},  {0x2, 5},  {0x19, 6}, {0x1a, 6},
                                                        {0x1b, 6}, {0x1c, 6}, {0x1d, 6}, {0x1e, 6}, {0x1f, 6}};
  std::uint64_t bits = 0;
  int count = 0;
  for (char d : digits) {
    const auto [code, length] = codes[d - '0'];
    bits = (bits << length) | code;
    count += length;
  }
  const int padding = (8 - count % 8) % 8;
  bits = (bits << padding) | ((1u << padding) - 1);
  count += padding;
  std::string out;
  for (int shift = count - 8; shift >= 0; shift -= 8) out += static_cast<char>((bits >> shift) & 0xFF);
  return out;
}

// A header block of one-byte references to a large table entry is refused with 431 as soon as it
// passes the head limit, without reaching the handler, and the rest of the connection is not read.
TEST(Limits, OversizedHeaderBlockIsRefusedAndItsSenderToldToCalmDown) {
  TestServer server(short_limits());
  RawConnection connection(server.port());
  // A 4000-byte field entered in the table (literal with incremental indexing, new name), then
  // 60 references to it: 240 KB of header list in a block of about 4 KB.
  const std::string value(4000, 'v');
  const std::string insert = std::string("\x40\x05x-big\x7f\xa1\x1e", 10) + value;
  const std::string references(60, '\xbe');
  std::string sent = std::string(h2::preface) + h2::frame(h2::settings, 0, 0, "");
  for (std::uint32_t stream : {1u, 3u, 5u})
    sent += h2::frame(h2::headers, 0x5, stream, h2::get_block("/ping") + (stream == 1 ? insert : "") + references);
  ASSERT_TRUE(connection.send(sent));
  const Received rest = connection.read_until_close(20s);
  EXPECT_TRUE(rest.eof || rest.reset);
  const auto frames = h2::frames_in(rest.bytes);
  const auto answer = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == h2::headers; });
  ASSERT_NE(answer, frames.end());
  EXPECT_EQ(answer->stream, 1u);
  // The status as a literal, plain or Huffman-coded.
  EXPECT_TRUE(answer->payload.find("431") != std::string::npos ||
              answer->payload.find(huffman_digits("431")) != std::string::npos);
  const auto goaway = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == h2::goaway; });
  ASSERT_NE(goaway, frames.end());
  EXPECT_EQ(h2::error_code(*goaway), 0xbu);  // ENHANCE_YOUR_CALM
  EXPECT_EQ(server.calls(), 0);
}

}  // namespace
}  // namespace keso::test
