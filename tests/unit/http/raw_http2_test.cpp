// HTTP/2 protocol errors over plain sockets: they end the connection and never reach the handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "h2_frames.hpp"
#include "raw_connection.hpp"
#include "test_server.hpp"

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
// once 5 has had its answer.
TEST(RawHttp2, StreamBelowTheLastOpenedOneEndsTheConnection) {
  TestServer server;
  RawConnection connection(server.port());
  const std::string settings_frame("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  ASSERT_TRUE(connection.send(std::string(preface) + settings_frame + h2::get(5, "/ping") + h2::get(3, "/ping")));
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
  EXPECT_EQ(server.calls(), 1);
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x1; }), 1);
}

}  // namespace
}  // namespace keso::test
