// HTTP/2 protocol errors over plain sockets: they end the connection and never reach the handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "h2_frames.hpp"
#include "raw_connection.hpp"
#include "test_server.hpp"
#include "test_support.hpp"

namespace keso::test {
namespace {

using h2::Frame;
using h2::preface;

TEST(RawHttp2, ProtocolErrorsEndTheConnectionWithGoaway) {
  const std::string settings_frame("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  struct Case {
    const char* name;
    std::string after_preface;
  };
  const std::vector<Case> cases = {
      {"text instead of frames", "this is not a frame at all\r\n\r\n"},
      {"DATA on stream 0", settings_frame + std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00" "x", 10)},
      {"HEADERS on an even stream", settings_frame + std::string("\x00\x00\x01\x01\x05\x00\x00\x00\x02\x82", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(std::string(preface) + c.after_preface));
    const Received rest = connection.read_until_close();
    EXPECT_TRUE(rest.eof || rest.reset);
    const std::vector<Frame> frames = h2::frames_in(rest.bytes);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().type, 0x4);  // the server's SETTINGS come first
    const auto goaway = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x7; });
    ASSERT_NE(goaway, frames.end());
    ASSERT_GE(goaway->payload.size(), 8u);
    EXPECT_NE(h2::error_code(*goaway), 0u);
    EXPECT_EQ(server.calls(), 0);
  }
}

// A new stream must be numbered above every stream the client opened: 3 after 5 is refused,
// once 5 has had its answer. Nothing after it is taken in: no stream beyond it is served, and
// no later GOAWAY (here nghttp2's own, for DATA on stream 0) raises its last stream.
TEST(RawHttp2, StreamBelowTheLastOpenedOneEndsTheConnection) {
  TestServer server;
  RawConnection connection(server.port());
  const std::string settings_frame("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  ASSERT_TRUE(connection.send(std::string(preface) + settings_frame + h2::get(5, "/ping") + h2::get(3, "/ping") +
                              h2::get(7, "/ping") + h2::frame(h2::data, 0, 0, "x")));
  const Received rest = connection.read_until_close();
  EXPECT_TRUE(rest.eof || rest.reset);
  const std::vector<Frame> frames = h2::frames_in(rest.bytes);
  const auto answer = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x1; });
  const auto goaway = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x7; });
  ASSERT_NE(answer, frames.end());
  EXPECT_EQ(answer->stream, 5u);
  ASSERT_NE(goaway, frames.end());
  EXPECT_LT(answer, goaway);
  ASSERT_GE(goaway->payload.size(), 8u);
  EXPECT_EQ(h2::error_code(*goaway), 0x1u);  // PROTOCOL_ERROR
  EXPECT_EQ(goaway->payload.substr(0, 4), std::string("\x00\x00\x00\x05", 4));
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x7; }), 1);
  EXPECT_EQ(server.calls(), 1);
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x1; }), 1);
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// Reads until `done` holds for the frames received so far, the connection ends, or 30 s pass.
template <typename Done>
std::vector<Frame> frames_until(RawConnection& connection, Done done) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::vector<Frame> frames = h2::frames_in(bytes);
    if (done(frames) || std::chrono::steady_clock::now() > deadline) return frames;
    const Received got = connection.read_at_least(1, std::chrono::milliseconds(200));
    bytes += got.bytes;
    if (got.eof || got.reset) return h2::frames_in(bytes);
  }
}

std::size_t count_of(const std::vector<Frame>& frames, std::uint8_t type) {
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.type == type; }));
}

// A stream beyond the 100 announced is refused on its own (RFC 9113 5.1.2), and the 100 in
// flight are answered.
TEST(RawHttp2, StreamBeyondTheLimitIsRefusedAndTheOthersAnswered) {
  TestServer server;
  RawConnection connection(server.port());
  std::string requests = std::string(preface) + h2::frame(h2::settings, 0, 0, "") + h2::settings_ack();
  for (std::uint32_t i = 0; i < 100; ++i) requests += h2::get(1 + 2 * i, "/block");
  requests += h2::get(201, "/ping");
  ASSERT_TRUE(connection.send(requests));
  std::vector<Frame> frames = frames_until(connection, [](const std::vector<Frame>& f) { return count_of(f, h2::rst_stream) > 0; });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().type, h2::settings);
  EXPECT_EQ(frames.front().payload, std::string("\x00\x03\x00\x00\x00\x64", 6));  // MAX_CONCURRENT_STREAMS 100
  const auto reset = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == h2::rst_stream; });
  ASSERT_NE(reset, frames.end());
  EXPECT_EQ(reset->stream, 201u);
  EXPECT_EQ(h2::error_code(*reset), 0x7u);  // REFUSED_STREAM
  ASSERT_TRUE(eventually([&] { return server.blocked() == 100; }));
  server.release();
  frames = frames_until(connection, [](const std::vector<Frame>& f) { return count_of(f, h2::headers) == 100; });
  EXPECT_EQ(count_of(frames, h2::headers), 100u);
  EXPECT_EQ(count_of(frames, h2::goaway), 0u);
  // The connection goes on.
  ASSERT_TRUE(connection.send(h2::get(203, "/ping")));
  frames = frames_until(connection, [](const std::vector<Frame>& f) { return count_of(f, h2::headers) == 1; });
  ASSERT_EQ(count_of(frames, h2::headers), 1u);
}

// A client that opens streams to be reset and reads nothing (the reset flood) is not read from
// while the resets wait, so it cannot make the server hold them: each waiting reset used to cost
// about 220 bytes, a few hundred MB within seconds. (Past the reset rate its connection now ends
// first: reset_flood_test.cpp.)
TEST(RawHttp2, ClientThatSendsWithoutReadingIsNotReadFrom) {
  TestServer server;
  RawConnection connection(server.port());
  std::string flood = std::string(preface) + h2::frame(h2::settings, 0, 0, "");
  // HEADERS with :method alone: malformed, so each stream is reset at once.
  for (std::uint32_t id = 1; flood.size() < 64 * 1024 * 1024; id += 2) flood += h2::frame(h2::headers, 0x5, id, "\x82");
  const long before = status_kib("VmRSS");
  EXPECT_FALSE(connection.send(flood, std::chrono::seconds(5)));  // the server stopped taking it
  // Sanitizers keep freed memory aside, which the figure would count.
  if (before >= 0 && !sanitized()) {
    EXPECT_LT(status_kib("VmRSS") - before, 32 * 1024) << "KiB more during the flood";
  }
  EXPECT_EQ(server.calls(), 0);
}

// A client that has sent all it will and shut down its side may still read: an answer still
// being worked out when its input ends goes out before the connection does.
TEST(RawHttp2, AnswerStillComingWhenTheClientStopsSendingIsSent) {
  TestServer server;
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send(std::string(preface) + h2::frame(h2::settings, 0, 0, "") + h2::get(1, "/block")));
  ASSERT_TRUE(eventually([&] { return server.blocked() == 1; }));
  connection.shutdown_send();
  server.release();
  const Received rest = connection.read_until_close();
  EXPECT_TRUE(rest.eof);
  const std::vector<Frame> frames = h2::frames_in(rest.bytes);
  EXPECT_EQ(count_of(frames, h2::headers), 1u);
  EXPECT_EQ(count_of(frames, h2::data), 1u);
}

// A connection that fails ends the handlers still waiting on it, rather than leaving them to run
// on: here nghttp2 fails the session (DATA on stream 0) while /block waits for its release.
TEST(RawHttp2, HandlerStillWaitingWhenTheConnectionFailsIsCancelled) {
  TestServer server;
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send(std::string(preface) + h2::frame(h2::settings, 0, 0, "") + h2::get(1, "/block")));
  ASSERT_TRUE(eventually([&] { return server.blocked() == 1; }));
  ASSERT_TRUE(connection.send(h2::frame(h2::data, 0, 0, "x")));
  const Received rest = connection.read_until_close();
  EXPECT_TRUE(rest.eof || rest.reset);
  EXPECT_TRUE(eventually([&] { return server.blocked() == 0; }));
  for (const Frame& f : h2::frames_in(rest.bytes)) EXPECT_NE(f.type, h2::data) << "answered on stream " << f.stream;
}

// A waiting answer whose stream the client resets can never go out: it ends then, and gives back
// what it holds, rather than at the end of its wait. One whose client ends its side (or goes) is
// given at once, and the connection ends after it.
TEST(RawHttp2, WaitingAnswerEndsWhenItsStreamOrItsClientGoes) {
  TestServer server;
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send(std::string(preface) + h2::frame(h2::settings, 0, 0, "") + h2::get(1, "/wait")));
  ASSERT_TRUE(eventually([&] { return server.waiting() == 1; }));
  ASSERT_TRUE(connection.send(h2::rst_stream_frame(1, 0x8)));
  EXPECT_TRUE(eventually([&] { return server.waiting() == 0; }));
  EXPECT_TRUE(eventually([] { return http::answer_bytes_held() == 0; }));

  ASSERT_TRUE(connection.send(h2::get(3, "/wait")));
  ASSERT_TRUE(eventually([&] { return server.waiting() == 1; }));
  connection.shutdown_send();
  const Received rest = connection.read_until_close();
  EXPECT_TRUE(rest.eof);
  std::string body;
  for (const Frame& f : h2::frames_in(rest.bytes))
    if (f.type == h2::data && f.stream == 3) body += f.payload;
  EXPECT_EQ(body, "ended early");
  EXPECT_EQ(server.waiting(), 0);
}

// Trailers are held to the head's limit: a trailer block of references to one large table
// entry would otherwise have nghttp2 check far more bytes than were sent. They may come with the
// request, before its handler runs, or while the handler reads the body.
TEST(RawHttp2, OversizedTrailersEndTheConnection) {
  const std::string post = std::string("\x83\x86\x04\x05/echo\x01\x09", 11) + "127.0.0.1";
  std::string trailer = h2::hpack_indexed_literal("x-pad", std::string(4000, 'p'));
  for (int i = 0; i < 2000; ++i) trailer += '\xBE';
  const std::string request = std::string(preface) + h2::frame(h2::settings, 0, 0, "") +
                              h2::frame(h2::headers, 0x4, 1, post) + h2::frame(h2::data, 0, 1, "abc");
  for (const bool while_reading : {false, true}) {
    SCOPED_TRACE(while_reading ? "while the handler reads the body" : "with the request");
    TestServer server;
    RawConnection connection(server.port());
    if (while_reading) {
      ASSERT_TRUE(connection.send(request));
      // The handler counts its call and then waits for the body, in the same turn of the
      // connection's strand: the trailers are read after that.
      ASSERT_TRUE(eventually([&] { return server.calls() == 1; }));
      ASSERT_TRUE(connection.send(h2::frame(h2::headers, 0x5, 1, trailer)));
    } else {
      ASSERT_TRUE(connection.send(request + h2::frame(h2::headers, 0x5, 1, trailer)));
    }
    const Received rest = connection.read_until_close();
    EXPECT_TRUE(rest.eof || rest.reset);
    const std::vector<Frame> frames = h2::frames_in(rest.bytes);
    const auto goaway = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == h2::goaway; });
    ASSERT_NE(goaway, frames.end());
    EXPECT_EQ(h2::error_code(*goaway), 0xBu);  // ENHANCE_YOUR_CALM
    for (const Frame& f : frames) EXPECT_NE(f.type, h2::data) << "answered on stream " << f.stream;
  }
}


const Frame* goaway_in(const std::vector<Frame>& frames) {
  const auto goaway = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == h2::goaway; });
  return goaway == frames.end() ? nullptr : &*goaway;
}

// Whether the answer on `stream` is complete.
bool answered(const std::vector<Frame>& frames, std::uint32_t stream) {
  return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) { return f.stream == stream && f.ends_stream(); });
}

const std::string opening = std::string(preface) + h2::frame(h2::settings, 0, 0, "") + h2::settings_ack();

// DATA or HEADERS on a stream the client has closed, by its END_STREAM (the answer's has gone
// out too) or by its own RST_STREAM, ends the connection: GOAWAY (STREAM_CLOSED), RFC 9113 5.1
// and 6.1.
TEST(RawHttp2, FrameOnAStreamTheClientClosedEndsTheConnection) {
  const std::string late_data = h2::frame(h2::data, 0x1, 1, "late");
  const std::string late_headers = h2::frame(h2::headers, 0x5, 1, h2::trailer_block());
  const std::string reset = h2::frame(h2::headers, 0x4, 1, h2::get_block("/ping")) + h2::rst_stream_frame(1, 0x8);
  struct Case {
    const char* name;
    std::string open;
    bool answered_first;  // the answer's END_STREAM is read before the late frame goes
    std::string late;
  };
  const std::vector<Case> cases = {
      {"DATA once both sides ended", h2::get(1, "/ping"), true, late_data},
      {"HEADERS once both sides ended", h2::get(1, "/ping"), true, late_headers},
      {"DATA after the client's reset", reset, false, late_data},
      {"HEADERS after the client's reset", reset, false, late_headers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(opening + c.open));
    std::vector<Frame> frames;
    if (c.answered_first) {
      frames = frames_until(connection, [](const std::vector<Frame>& f) { return answered(f, 1); });
      ASSERT_TRUE(answered(frames, 1));
    }
    ASSERT_TRUE(connection.send(c.late));
    const std::vector<Frame> rest = frames_until(connection, [](const std::vector<Frame>& f) { return goaway_in(f) != nullptr; });
    const Frame* goaway = goaway_in(rest);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(h2::error_code(*goaway), 0x5u);  // STREAM_CLOSED
    const Received end = connection.read_until_close();
    EXPECT_TRUE(end.eof || end.reset);
  }
}

// Frames the client sent before it saw the server's own RST_STREAM may still come: they are
// ignored, and the connection goes on (RFC 9113 5.1). Here nghttp2 resets a malformed request.
TEST(RawHttp2, FramesAfterTheServersOwnResetAreIgnored) {
  TestServer server;
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send(opening + h2::frame(h2::headers, 0x4, 1, "\x82")));  // :method alone
  std::vector<Frame> frames = frames_until(connection, [](const std::vector<Frame>& f) { return count_of(f, h2::rst_stream) > 0; });
  ASSERT_EQ(count_of(frames, h2::rst_stream), 1u);
  ASSERT_TRUE(connection.send(h2::frame(h2::data, 0, 1, "late") + h2::frame(h2::headers, 0x5, 1, h2::trailer_block()) +
                              h2::get(3, "/ping")));
  frames = frames_until(connection, [](const std::vector<Frame>& f) { return answered(f, 3) || goaway_in(f); });
  EXPECT_TRUE(answered(frames, 3));
  EXPECT_EQ(goaway_in(frames), nullptr);
}

// What is kept of closed streams is bounded: a stream closed long ago is forgotten, and a late
// frame on it ignored, while one on a recent stream still ends the connection.
TEST(RawHttp2, StreamClosedLongAgoIsForgotten) {
  TestServer server;
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.send(opening));
  std::uint32_t id = 1;
  for (int batch = 0; batch < 5; ++batch) {  // in batches within the limit on concurrent streams
    std::string requests;
    for (int i = 0; i < 100; ++i, id += 2) requests += h2::get(id, "/ping");
    ASSERT_TRUE(connection.send(requests));
    const auto all_answered = [](const std::vector<Frame>& f) {
      return std::count_if(f.begin(), f.end(), [](const Frame& x) { return x.ends_stream(); }) == 100;
    };
    ASSERT_TRUE(all_answered(frames_until(connection, all_answered)));
  }
  ASSERT_TRUE(connection.send(h2::frame(h2::data, 0x1, 1, "late") + h2::get(id, "/ping")));
  std::vector<Frame> frames = frames_until(connection, [&](const std::vector<Frame>& f) { return answered(f, id) || goaway_in(f); });
  EXPECT_TRUE(answered(frames, id));
  EXPECT_EQ(goaway_in(frames), nullptr);
  ASSERT_TRUE(connection.send(h2::frame(h2::data, 0x1, id - 2, "late")));
  frames = frames_until(connection, [](const std::vector<Frame>& f) { return goaway_in(f) != nullptr; });
  ASSERT_NE(goaway_in(frames), nullptr);
  EXPECT_EQ(h2::error_code(*goaway_in(frames)), 0x5u);  // STREAM_CLOSED
}

}  // namespace
}  // namespace keso::test
