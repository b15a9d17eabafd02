#pragma once
// HTTP/2 frames by hand, for tests that must send what no well-behaved client sends.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keso::test::h2 {

inline constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum Type : std::uint8_t {
  data = 0x0, headers = 0x1, rst_stream = 0x3, settings = 0x4, ping = 0x6, goaway = 0x7, window_update = 0x8
};

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) f += static_cast<char>((n >> shift) & 0xFF);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xFF);
  f += payload;
  return f;
}

inline std::string window_update_frame(std::uint32_t stream, std::uint32_t increment);

inline std::string settings_ack() { return frame(settings, 0x1, 0, ""); }

// An HPACK integer with an N-bit prefix, the prefix's other bits given in `first`.
inline std::string hpack_integer(unsigned prefix_bits, std::uint8_t first, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  std::string out;
  if (value < max) return out += static_cast<char>(first | value), out;
  out += static_cast<char>(first | max);
  for (value -= max; value >= 128; value >>= 7) out += static_cast<char>((value & 0x7F) | 0x80);
  return out += static_cast<char>(value), out;
}

// A field literal with incremental indexing and a new name: it enters the dynamic table, where
// the one-byte reference 0xBE names it while it is the newest entry.
inline std::string hpack_indexed_literal(std::string_view name, std::string_view value) {
  return std::string(1, '\x40') + hpack_integer(7, 0, name.size()) + std::string(name) +
         hpack_integer(7, 0, value.size()) + std::string(value);
}

// SETTINGS with INITIAL_WINDOW_SIZE 0: no stream may send DATA.
inline std::string zero_window_settings() { return frame(settings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)); }

// A header block of :method GET, :scheme http, :path (a literal, so that no block depends on
// another) and :authority 127.0.0.1.
inline std::string get_block(std::string_view path) {
  return std::string("\x82\x86\x04", 3) + static_cast<char>(path.size()) + std::string(path) +
         std::string("\x01\x09", 2) + "127.0.0.1";
}

// HEADERS with END_STREAM and END_HEADERS.
inline std::string get(std::uint32_t stream, std::string_view path) { return frame(headers, 0x5, stream, get_block(path)); }

struct Frame {
  std::uint8_t type;
  std::uint32_t stream;
  std::string payload;
  std::uint8_t flags = 0;

  bool ends_stream() const { return (type == data || type == headers) && (flags & 0x1); }
};

inline std::string window_update_frame(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  for (int shift : {24, 16, 8, 0}) payload += static_cast<char>((increment >> shift) & 0xFF);
  return frame(window_update, 0, stream, payload);
}

inline std::string rst_stream_frame(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  for (int shift : {24, 16, 8, 0}) payload += static_cast<char>((code >> shift) & 0xFF);
  return frame(rst_stream, 0, stream, payload);
}

// A trailer block of one field, `x: y`, a literal that leaves the header table as it was.
inline std::string trailer_block() { return std::string("\x00\x01x\x01y", 5); }

// The whole frames at the front of `bytes`.
inline std::vector<Frame> frames_in(std::string_view bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 9) {
    const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    const std::size_t length = (std::size_t{u(0)} << 16) | (std::size_t{u(1)} << 8) | u(2);
    if (bytes.size() - at - 9 < length) break;
    const std::uint32_t stream = ((std::uint32_t{u(5)} & 0x7F) << 24) | (std::uint32_t{u(6)} << 16) |
                                 (std::uint32_t{u(7)} << 8) | u(8);
    frames.push_back(Frame{u(3), stream, std::string(bytes.substr(at + 9, length)), u(4)});
    at += 9 + length;
  }
  return frames;
}

// The error code of RST_STREAM (at offset 0) or GOAWAY (at offset 4).
inline std::uint32_t error_code(const Frame& f) {
  const std::size_t offset = f.type == goaway ? 4 : 0;
  std::uint32_t code = 0;
  for (std::size_t i = offset; i < offset + 4 && i < f.payload.size(); ++i)
    code = (code << 8) | static_cast<std::uint8_t>(f.payload[i]);
  return code;
}

}  // namespace keso::test::h2
