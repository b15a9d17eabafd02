// The real HTTP/2 session (nghttp2 built with the same instrumentation), route table and
// web-page guard on arbitrary frames from a client: every input is the connection preface
// followed by the fuzzed bytes. Properties beyond "no crash":
// - the server ends the connection by itself once the client has sent everything, and nothing
//   is left waiting;
// - what it writes is a sequence of whole, valid frames, the first of them SETTINGS: known types
//   only (no PUSH_PROMISE), each of its proper length and stream, no larger than the client
//   allows, CONTINUATION only where a header block goes on, SETTINGS and PING acknowledgements
//   only for what the client sent, no window increment of 0;
// - HEADERS and DATA only on odd streams the client opened with HEADERS, headers first, one
//   answer per stream, nothing on a stream after its END_STREAM or RST_STREAM, nothing on a
//   stream above a GOAWAY's last stream, which no later GOAWAY raises, and which is 0 or an odd
//   stream no higher than the client opened;
// - every answer's header block decodes (HPACK), with :status first and alone among the pseudo
//   fields, lower-case names, and DATA adding up to its content-length when it ends the stream;
// - answers never outnumber the handler's calls, but for the 431 that refuses a head too large.
#include <nghttp2/nghttp2.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_script.hpp"
#include "http_exchange.hpp"

namespace {

using keso::fuzz::Exchange;
using keso::fuzz::printable;
using keso::fuzz::violated;

// Room for a thousand streams and resets, and for header blocks past their limit; a longer
// input, or more pieces, reached no more code and made the fuzzer slower many times over
// (bench/README.md).
constexpr std::size_t script_limit = 32 * 1024;
constexpr std::size_t max_pieces = 16;
constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum : std::uint8_t { DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION };
enum : std::uint8_t { END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8, PRIORITY_FLAG = 0x20 };

struct Frame {
  std::uint32_t length;
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  bool reserved_bit;
  std::string_view payload;
  std::size_t at;
};

std::uint32_t be(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// The whole frames of `bytes`; `rest` is what follows the last whole one.
std::vector<Frame> frames_of(std::string_view bytes, std::size_t& rest) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 9) {
    Frame f;
    f.length = be(bytes, at, 3);
    if (bytes.size() - at - 9 < f.length) break;
    f.type = static_cast<std::uint8_t>(bytes[at + 3]);
    f.flags = static_cast<std::uint8_t>(bytes[at + 4]);
    const std::uint32_t id = be(bytes, at + 5, 4);
    f.stream = id & 0x7FFFFFFF;
    f.reserved_bit = (id >> 31) != 0;
    f.payload = bytes.substr(at + 9, f.length);
    f.at = at;
    frames.push_back(f);
    at += 9 + f.length;
  }
  rest = at;
  return frames;
}

// What the client's bytes can have told the server, read generously: every stream a HEADERS
// frame names (nghttp2 takes a frame in as it arrives, so the last one may be cut short), the
// largest frame size it allowed, the SETTINGS and PINGs to acknowledge.
struct ClientSent {
  std::set<std::uint32_t> headers_streams;
  std::uint32_t highest_headers_stream = 0;
  std::uint32_t max_frame_size = 16384;
  std::size_t settings = 0;
  std::size_t pings = 0;
};

ClientSent client_sent(std::string_view after_preface) {
  ClientSent sent;
  std::size_t rest = 0;
  for (const Frame& f : frames_of(after_preface, rest)) {
    if (f.type == HEADERS) sent.headers_streams.insert(f.stream);
    if (f.type == PING && !(f.flags & ACK)) ++sent.pings;
    if (f.type == SETTINGS && !(f.flags & ACK)) {
      ++sent.settings;
      for (std::size_t i = 0; i + 6 <= f.payload.size(); i += 6)
        if (be(f.payload, i, 2) == NGHTTP2_SETTINGS_MAX_FRAME_SIZE) {
          const std::uint32_t v = be(f.payload, i + 2, 4);
          if (v >= 16384 && v <= 16777215 && v > sent.max_frame_size) sent.max_frame_size = v;
        }
    }
  }
  if (after_preface.size() - rest >= 9 && after_preface[rest + 3] == HEADERS)
    sent.headers_streams.insert(be(after_preface, rest + 5, 4) & 0x7FFFFFFF);
  for (const std::uint32_t id : sent.headers_streams)
    if (id % 2 == 1) sent.highest_headers_stream = std::max(sent.highest_headers_stream, id);
  return sent;
}

struct StreamState {
  bool answered = false;  // its answer's HEADERS came
  bool ended = false;     // END_STREAM or RST_STREAM came
  std::optional<std::uint64_t> content_length;
  std::uint64_t data = 0;
  unsigned status = 0;
};

class OutputChecker {
 public:
  OutputChecker(const Exchange& ex, const ClientSent& sent) : ex_(ex), sent_(sent) {
    if (nghttp2_hd_inflate_new(&inflater_) != 0) std::abort();
  }
  ~OutputChecker() { nghttp2_hd_inflate_del(inflater_); }

  void run() {
    std::size_t rest = 0;
    const std::vector<Frame> frames = frames_of(ex_.output, rest);
    if (rest != ex_.output.size()) fail("the output is whole frames", rest, "bytes after the last whole frame");
    if (frames.empty()) fail("the server's first frame is SETTINGS", 0, "no frame at all");
    const Frame& first = frames.front();
    if (first.type != SETTINGS || (first.flags & ACK)) fail("the server's first frame is SETTINGS", 0, "");
    for (const Frame& f : frames) frame(f);
    if (continuation_stream_) fail("a header block ends", ex_.output.size(), "output ends inside one");
    std::size_t handler_answers = 0;
    for (const auto& [id, s] : streams_)
      if (s.answered && s.status != 431) ++handler_answers;
    if (handler_answers > ex_.calls.size())
      fail("answers never outnumber the handler's calls", 0,
           std::to_string(handler_answers) + " answers, " + std::to_string(ex_.calls.size()) + " calls");
  }

 private:
  [[noreturn]] void fail(const char* property, std::size_t at, const std::string& why) {
    violated(property, why + "\nat byte " + std::to_string(at) + " of the output:\n" +
                           printable(std::string_view(ex_.output).substr(std::min(at, ex_.output.size())), 300) +
                           "\nwhole output:\n" + printable(ex_.output, 1200));
  }

  void frame(const Frame& f) {
    if (f.reserved_bit) fail("the reserved bit is clear", f.at, "");
    if (f.length > sent_.max_frame_size) fail("frames are no larger than the client allows", f.at, std::to_string(f.length));
    if (continuation_stream_ && (f.type != CONTINUATION || f.stream != continuation_stream_))
      fail("a header block goes on with CONTINUATION on its stream", f.at, "");
    switch (f.type) {
      case DATA: return data(f);
      case HEADERS: return headers(f);
      case PRIORITY:
        if (f.length != 5 || f.stream == 0) fail("PRIORITY is 5 bytes on a stream", f.at, "");
        return;
      case RST_STREAM:
        if (f.length != 4 || f.stream == 0) fail("RST_STREAM is 4 bytes on a stream", f.at, "");
        streams_[f.stream].ended = true;
        return;
      case SETTINGS:
        if (f.stream != 0) fail("SETTINGS is on stream 0", f.at, "");
        if (f.flags & ACK) {
          if (f.length != 0) fail("a SETTINGS acknowledgement is empty", f.at, "");
          if (++settings_acks_ > sent_.settings) fail("SETTINGS acknowledged only as sent", f.at, "");
        } else if (f.length % 6 != 0) {
          fail("SETTINGS is a list of 6-byte entries", f.at, "");
        }
        return;
      case PING:
        if (f.stream != 0 || f.length != 8) fail("PING is 8 bytes on stream 0", f.at, "");
        if (!(f.flags & ACK)) fail("the server only answers PINGs", f.at, "");
        if (++ping_acks_ > sent_.pings) fail("PINGs acknowledged only as sent", f.at, "");
        return;
      case GOAWAY: {
        if (f.stream != 0 || f.length < 8) fail("GOAWAY is at least 8 bytes on stream 0", f.at, "");
        const std::uint32_t last = be(f.payload, 0, 4) & 0x7FFFFFFF;
        if (goaway_last_ && last > *goaway_last_) fail("a later GOAWAY never raises the last stream", f.at, "");
        if (last % 2 == 0 ? last != 0 : last > sent_.highest_headers_stream)
          fail("GOAWAY's last stream is 0 or an odd one no higher than the client opened", f.at, std::to_string(last));
        goaway_last_ = last;
        return;
      }
      case WINDOW_UPDATE: {
        if (f.length != 4) fail("WINDOW_UPDATE is 4 bytes", f.at, "");
        const std::uint32_t increment = be(f.payload, 0, 4) & 0x7FFFFFFF;
        if (increment == 0) fail("no window increment of 0", f.at, "");
        return;
      }
      case CONTINUATION:
        if (!continuation_stream_) fail("CONTINUATION only inside a header block", f.at, "");
        block_.append(f.payload);
        if (f.flags & END_HEADERS) end_block(f);
        return;
      default:
        fail("only known frame types", f.at, std::to_string(f.type));
    }
  }

  StreamState& answer_stream(const Frame& f, const char* what) {
    if (f.stream == 0 || f.stream % 2 == 0 || !sent_.headers_streams.count(f.stream))
      fail("HEADERS and DATA only on odd streams the client opened", f.at, what + std::string(" on ") + std::to_string(f.stream));
    if (goaway_last_ && f.stream > *goaway_last_)
      fail("nothing on a stream above the last stream of a GOAWAY", f.at, std::to_string(f.stream));
    StreamState& s = streams_[f.stream];
    if (s.ended) fail("nothing on a stream after its END_STREAM or RST_STREAM", f.at, what);
    return s;
  }

  // The payload without its padding (and priority fields); false when they do not fit.
  static bool unpadded(const Frame& f, std::size_t skip, std::string_view& out) {
    std::string_view p = f.payload;
    std::size_t pad = 0;
    if (f.flags & PADDED) {
      if (p.empty()) return false;
      pad = static_cast<std::uint8_t>(p[0]);
      p.remove_prefix(1);
    }
    if (p.size() < skip + pad) return false;
    out = p.substr(skip, p.size() - skip - pad);
    return true;
  }

  void data(const Frame& f) {
    StreamState& s = answer_stream(f, "DATA");
    if (!s.answered) fail("an answer's HEADERS come before its DATA", f.at, "");
    std::string_view body;
    if (!unpadded(f, 0, body)) fail("padding fits its frame", f.at, "");
    s.data += body.size();
    if (s.content_length && s.data > *s.content_length) fail("DATA stays within content-length", f.at, "");
    if (f.flags & END_STREAM) {
      s.ended = true;
      if (s.content_length && s.data != *s.content_length) fail("DATA adds up to content-length", f.at, "");
    }
  }

  void headers(const Frame& f) {
    StreamState& s = answer_stream(f, "HEADERS");
    if (s.answered) fail("one answer per stream (the server sends no trailers)", f.at, "");
    std::string_view block;
    if (!unpadded(f, (f.flags & PRIORITY_FLAG) ? 5 : 0, block)) fail("padding fits its frame", f.at, "");
    block_.assign(block);
    block_end_stream_ = (f.flags & END_STREAM) != 0;
    if (f.flags & END_HEADERS) {
      end_block(f);
    } else {
      continuation_stream_ = f.stream;
    }
  }

  void end_block(const Frame& f) {
    continuation_stream_ = 0;
    StreamState& s = streams_[f.stream];
    s.answered = true;
    const auto* in = reinterpret_cast<const std::uint8_t*>(block_.data());
    std::size_t left = block_.size();
    bool first = true;
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) fail("every answer's header block decodes", f.at, nghttp2_strerror(static_cast<int>(used)));
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        field(f, s, name, value, first);
        first = false;
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) fail("every answer's header block decodes", f.at, "stuck");
    }
    if (first) fail("an answer has :status", f.at, "empty header block");
    if (block_end_stream_) {
      s.ended = true;
      // A HEAD request's answer names the length of a body it does not carry.
    }
  }

  void field(const Frame& f, StreamState& s, std::string_view name, std::string_view value, bool first) {
    if (first) {
      if (name != ":status" || value.size() != 3) fail("an answer begins with :status", f.at, std::string(name));
      s.status = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') fail(":status is three digits", f.at, std::string(value));
        s.status = s.status * 10 + static_cast<unsigned>(c - '0');
      }
      if (s.status < 200 || s.status > 599) fail("an answer's status is final", f.at, std::string(value));
      return;
    }
    if (name.empty() || name.front() == ':') fail(":status is the only pseudo field", f.at, std::string(name));
    for (const char c : name)
      if (c >= 'A' && c <= 'Z') fail("field names are lower case", f.at, std::string(name));
    if (name == "connection" || name == "transfer-encoding" || name == "keep-alive")
      fail("no connection-specific fields", f.at, std::string(name));
    if (name == "content-length") {
      if (s.content_length) fail("one content-length", f.at, "");
      std::uint64_t n = 0;
      if (value.empty() || value.size() > 15) fail("content-length is a number", f.at, std::string(value));
      for (const char c : value) {
        if (c < '0' || c > '9') fail("content-length is a number", f.at, std::string(value));
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      s.content_length = n;
    }
  }

  const Exchange& ex_;
  const ClientSent& sent_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::map<std::uint32_t, StreamState> streams_;
  std::optional<std::uint32_t> goaway_last_;
  std::uint32_t continuation_stream_ = 0;
  std::string block_;
  bool block_end_stream_ = false;
  std::size_t settings_acks_ = 0;
  std::size_t ping_acks_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keso::fuzz::Script script = keso::fuzz::read_script(data, size, script_limit, max_pieces);
  script.bytes.insert(0, preface);
  for (std::size_t& cut : script.cuts) cut += preface.size();
  const Exchange ex = keso::fuzz::exchange(script, true);
  const ClientSent sent = client_sent(std::string_view(script.bytes).substr(preface.size()));
  OutputChecker(ex, sent).run();
  return 0;
}
