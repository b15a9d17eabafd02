// The connection limits, made short: clients that trickle, stall or flood are cut off however
// they keep the connection busy. Plain sockets, so it also runs under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "raw_connection.hpp"
#include "test_server.hpp"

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

// ---- HTTP/2, frame by frame

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) f += static_cast<char>((n >> shift) & 0xFF);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xFF);
  return f + payload;
}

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

std::uint32_t error_code_of(const Frame& f, std::size_t offset) {
  std::uint32_t code = 0;
  for (std::size_t i = offset; i < offset + 4 && i < f.payload.size(); ++i)
    code = (code << 8) | static_cast<std::uint8_t>(f.payload[i]);
  return code;
}

// :method GET, :scheme http, :path as given (a literal), :authority 127.0.0.1 (a literal).
std::string request_block(const std::string& path) {
  return std::string("\x82\x86\x04", 3) + static_cast<char>(path.size()) + path + std::string("\x01\x09", 2) +
         "127.0.0.1";
}

const std::string ping_frame = frame(0x6, 0, 0, std::string(8, 'p'));

TEST(Limits, StreamHeldByAZeroWindowIsResetAndItsConnectionClosedDespitePings) {
  TestServer server(short_limits());
  RawConnection connection(server.port());
  const std::string no_window = frame(0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));  // INITIAL_WINDOW_SIZE 0
  ASSERT_TRUE(connection.send(std::string(preface) + no_window + frame(0x1, 0x5, 1, request_block("/big"))));
  std::string received;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {  // a PING every 100 ms, for up to 10 s
    const Received got = connection.read_until_close(100ms);
    received += got.bytes;
    ended = got.eof || got.reset || !connection.send(ping_frame);
  }
  EXPECT_TRUE(ended) << "still open after 10 s of PINGs";
  const auto frames = frames_in(received);
  const auto reset = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x3; });
  ASSERT_NE(reset, frames.end());
  EXPECT_EQ(reset->stream, 1u);
  EXPECT_EQ(error_code_of(*reset, 0), 0x8u);  // CANCEL
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x0; }), 0);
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
  std::string sent = std::string(preface) + frame(0x4, 0, 0, "");
  for (std::uint32_t stream : {1u, 3u, 5u})
    sent += frame(0x1, 0x5, stream, request_block("/ping") + (stream == 1 ? insert : "") + references);
  ASSERT_TRUE(connection.send(sent));
  const Received rest = connection.read_until_close(20s);
  EXPECT_TRUE(rest.eof || rest.reset);
  const auto frames = frames_in(rest.bytes);
  const auto answer = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x1; });
  ASSERT_NE(answer, frames.end());
  EXPECT_EQ(answer->stream, 1u);
  // The status as a literal, plain or Huffman-coded.
  EXPECT_TRUE(answer->payload.find("431") != std::string::npos ||
              answer->payload.find(huffman_digits("431")) != std::string::npos);
  const auto goaway = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 0x7; });
  ASSERT_NE(goaway, frames.end());
  EXPECT_EQ(error_code_of(*goaway, 4), 0xbu);  // ENHANCE_YOUR_CALM
  EXPECT_EQ(server.calls(), 0);
}

}  // namespace
}  // namespace keso::test
