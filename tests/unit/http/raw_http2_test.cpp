// HTTP/2 protocol errors over plain sockets: they end the connection and never reach the handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "raw_connection.hpp"
#include "test_server.hpp"

namespace keso::test {
namespace {

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Frame {
  std::uint8_t type;
  std::uint32_t stream;
  std::string payload;
};

std::vector<Frame> frames_in(const std::string& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 9) {
    const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    const std::size_t length = (std::size_t{u(0)} << 16) | (std::size_t{u(1)} << 8) | u(2);
    if (bytes.size() - at - 9 < length) break;
    const std::uint32_t stream = ((std::uint32_t{u(5)} & 0x7F) << 24) | (std::uint32_t{u(6)} << 16) |
                                 (std::uint32_t{u(7)} << 8) | u(8);
    frames.push_back(Frame{u(3), stream, bytes.substr(at + 9, length)});
    at += 9 + length;
  }
  return frames;
}

std::uint32_t goaway_error(const Frame& f) {
  std::uint32_t code = 0;
  for (int i = 4; i < 8; ++i) code = (code << 8) | static_cast<std::uint8_t>(f.payload[static_cast<std::size_t>(i)]);
  return code;
}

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
    const std::vector<Frame> frames = frames_in(rest.bytes);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().type, 0x4);  // the server's SETTINGS come first
    const auto goaway = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x7; });
    ASSERT_NE(goaway, frames.end());
    ASSERT_GE(goaway->payload.size(), 8u);
    EXPECT_NE(goaway_error(*goaway), 0u);
    EXPECT_EQ(server.calls(), 0);
  }
}

// HEADERS (END_STREAM, END_HEADERS) for GET /ping on `stream`; literal fields, so that no block
// depends on another.
std::string ping_headers(std::uint8_t stream) {
  // :method GET, :scheme http, :path /ping, :authority 127.0.0.1
  const std::string block = std::string("\x82\x86\x04\x05/ping\x01\x09" "127.0.0.1", 20);
  return std::string("\x00\x00", 2) + static_cast<char>(block.size()) + std::string("\x01\x05\x00\x00\x00", 5) +
         static_cast<char>(stream) + block;
}

// A new stream must be numbered above every stream the client opened: 3 after 5 is refused,
// once 5 has had its answer.
TEST(RawHttp2, StreamBelowTheLastOpenedOneEndsTheConnection) {
  TestServer server;
  RawConnection connection(server.port());
  const std::string settings_frame("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  ASSERT_TRUE(connection.send(std::string(preface) + settings_frame + ping_headers(5) + ping_headers(3)));
  const Received rest = connection.read_until_close();
  EXPECT_TRUE(rest.eof || rest.reset);
  const std::vector<Frame> frames = frames_in(rest.bytes);
  const auto answer = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x1; });
  const auto goaway = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x7; });
  ASSERT_NE(answer, frames.end());
  EXPECT_EQ(answer->stream, 5u);
  ASSERT_NE(goaway, frames.end());
  EXPECT_LT(answer, goaway);
  ASSERT_GE(goaway->payload.size(), 8u);
  EXPECT_EQ(goaway_error(*goaway), 0x1u);  // PROTOCOL_ERROR
  EXPECT_EQ(server.calls(), 1);
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x1; }), 1);
}

}  // namespace
}  // namespace keso::test
