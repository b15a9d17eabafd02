// Clients that make the service hold many things at once, for what each one costs it at scale:
// waiting logs reads over h2c and HTTP/1.1, and keep-alive connections of both that do nothing.
// One process and one epoll loop drive every connection, so that the client does not set the
// pace; it says how much CPU it used itself.
//
//   bench_held hold PORT KIND COUNT TAKE_IN_SECONDS HOLD_SECONDS [NONE_MATCH_BYTES]
//     KIND h2-wait: COUNT waiting reads (GET /logs, If-None-Match naming the etag of a first plain
//     GET /logs, Prefer: wait=30), 100 streams to an h2c connection, each connection's streams
//     followed by a PING; h1-wait: one waiting read to an HTTP/1.1 connection, a GET /ping
//     pipelined before it; h1-idle: COUNT keep-alive connections that ask GET /ping once;
//     h2-idle: COUNT h2c connections that ask GET /ping on stream 1 and settle their SETTINGS.
//     NONE_MATCH_BYTES: the size of each If-None-Match value (the etag, then one long tag).
//     At most 64 connections (and 1,600 items) are in flight at once, each until the service
//     shows it has taken it in: the PING's acknowledgement, the ping's answer. Once every item
//     is taken in (or lost), or TAKE_IN_SECONDS have passed, it prints "taken ..."; then it
//     holds, asking again at once a wait that ran out (304 with Preference-Applied), until its
//     standard input ends or HOLD_SECONDS pass, prints "held ..." and closes everything.
//     Both lines: "items= taken= waiting= refused= ran_out= woke= other= lost= extra= stream_resets=
//     goaways= server_fin= resets= connect_refused= connect_errors= connections= open= ms=
//     client_cpu_ms= complete=": taken the items the service took in, waiting or answered;
//     refused a wait answered 304 at once, without Preference-Applied; woke a 200; lost an item
//     whose stream or connection the service ended; extra an answer to a read already answered;
//     ms from the first connect.
//   bench_held wake PORT H2_COUNT H1_COUNT PROGRAM ARG TIMEOUT_SECONDS
//     takes in H2_COUNT waiting reads over h2c and H1_COUNT over HTTP/1.1 as above; then, with
//     all of them waiting, a GET /ping and a POST /start of PROGRAM ARG, each on a new
//     connection, must be answered 200, and then every waiting read must be answered 200, once,
//     with no stream or connection ended by the service. Every step is bounded by
//     TIMEOUT_SECONDS. Prints "wake ..." with the counts and each step's time, and exits 1 with
//     the reason when any of it does not hold.
//   bench_held ping PORT COUNT SPACING_MS TIMEOUT_MS TOTAL_MS
//     COUNT GET /ping, one every SPACING_MS (or as soon as the one before has ended), each on a
//     new connection and bounded by TIMEOUT_MS, for TOTAL_MS at most; prints "pings= ok=
//     latencies_us=A,B,... reset= refused= timeout= closed= other=" (latency: from the connect
//     to the whole answer).
#include <arpa/inet.h>
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "h2_frames.hpp"

namespace {

using namespace keso::bench;
namespace h2 = keso::test::h2;

constexpr long streams_per_connection = 100;  // the concurrency the service announces
// In flight until taken in: below the service's listen backlog (128), so that the client never
// overflows it itself.
constexpr long window_connections = 64, window_items = 1600;
// Connections from each client address: a small share of its ephemeral ports, so that a connect
// finds a free one at once.
constexpr long per_source_address = 4096;
constexpr std::size_t max_frame = 16384;  // the peer's SETTINGS_MAX_FRAME_SIZE until it says more

constexpr std::uint8_t end_stream = 0x1, ack = 0x1, end_headers = 0x4, padded = 0x8, priority = 0x20;
constexpr std::uint8_t continuation = 0x9;

std::int64_t cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1000 + t.tv_usec / 1000; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// As the service does: tens of thousands of connections need more than the usual soft limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) die_errno("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) die_errno("setrlimit");
}

// ---------------------------------------------------------------- requests

std::string host_field(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

std::string h1_ping(int port) { return "GET /ping HTTP/1.1\r\n" + host_field(port) + "\r\n"; }

std::string h1_wait(int port, const std::string& none_match) {
  return "GET /logs HTTP/1.1\r\n" + host_field(port) + "If-None-Match: " + none_match + "\r\nPrefer: wait=30\r\n\r\n";
}

// HPACK strings as literals without indexing, so that every stream carries its fields whole and
// none of them enters the service's table.
std::string hpack_string(std::string_view text) { return h2::hpack_integer(7, 0, text.size()) + std::string(text); }

std::string h2_wait_block(const std::string& none_match) {
  constexpr std::size_t if_none_match_index = 41;  // the static table's
  return h2::get_block("/logs") + h2::hpack_integer(4, 0, if_none_match_index) + hpack_string(none_match) +
         std::string(1, '\0') + hpack_string("prefer") + hpack_string("wait=30");
}

// HEADERS with END_STREAM, then CONTINUATION frames for a block too large for one frame.
std::string headers_frames(std::uint32_t stream, std::string_view block) {
  if (block.size() <= max_frame) return h2::frame(h2::headers, end_stream | end_headers, stream, block);
  std::string out = h2::frame(h2::headers, end_stream, stream, block.substr(0, max_frame));
  for (block.remove_prefix(max_frame); !block.empty(); block.remove_prefix(std::min(block.size(), max_frame))) {
    const bool last = block.size() <= max_frame;
    out += h2::frame(continuation, last ? end_headers : 0, stream, block.substr(0, max_frame));
  }
  return out;
}

// The etag of a plain logs answer, and an If-None-Match value of `bytes` that names it: the etag,
// then one long tag of padding.
std::string none_match_value(int port, std::size_t bytes) {
  Connection connection(port);
  const Response answer = connection.request("GET", "/logs");
  const auto etag = answer.field("etag");
  if (answer.status != 200 || !etag) die("the first GET /logs gave no etag");
  std::string value = *etag;
  if (bytes > value.size() + 4) value += ", \"" + std::string(bytes - value.size() - 4, 'p') + "\"";
  return value;
}

// ---------------------------------------------------------------- HTTP/1.1 answers

struct H1Answer {
  int status = 0;
  bool wait_applied = false;  // Preference-Applied came with it
  std::string body;
};

// The first whole answer at `at` in `in`, which it moves past; none while it is not whole yet.
std::optional<H1Answer> take_h1_answer(const std::string& in, std::size_t& at) {
  const std::size_t head_end = in.find("\r\n\r\n", at);
  if (head_end == std::string::npos) return std::nullopt;
  const std::string_view head(in.data() + at, head_end - at);
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") die("bad status line: " + std::string(head.substr(0, 40)));
  H1Answer answer;
  answer.status = static_cast<int>(to_long(head.substr(9, 3), "status"));
  answer.wait_applied = find_field(head, "preference-applied").has_value();
  std::size_t length = 0;
  if (answer.status != 204 && answer.status != 304) {
    const auto value = find_field(head, "content-length");
    if (!value) die("an answer without Content-Length");
    length = static_cast<std::size_t>(to_long(*value, "content-length"));
  }
  if (in.size() - head_end - 4 < length) return std::nullopt;
  answer.body = in.substr(head_end + 4, length);
  at = head_end + 4 + length;
  return answer;
}

// One request on a new connection, each step bounded by what is left of `timeout_ms`: the
// answer, or what went wrong ("refused", "reset", "timeout", "closed", "error").
struct Exchange {
  const char* failure = nullptr;
  H1Answer answer;
  std::int64_t ns = 0;
};

Exchange exchange(int port, std::string_view request, int timeout_ms) {
  Exchange result;
  const std::int64_t start = now_ns(), deadline = start + std::int64_t{timeout_ms} * 1'000'000;
  const auto failed = [&](const char* why) {
    result.failure = why;
    result.ns = now_ns() - start;
    return result;
  };
  const auto of_errno = [](int error) {
    return error == ECONNREFUSED ? "refused" : error == ECONNRESET || error == EPIPE ? "reset" : "error";
  };
  // Waits for `events`; false at the deadline.
  const auto ready = [&](int fd, short events) {
    for (;;) {
      const std::int64_t left = deadline - now_ns();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left / 1'000'000) + 1);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) die_errno("poll");
    }
  };
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) die_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return failed(of_errno(errno));
    if (!ready(fd.get(), POLLOUT)) return failed("timeout");
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error) return failed(of_errno(error));
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  while (!request.empty()) {
    const ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      request.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!ready(fd.get(), POLLOUT)) return failed("timeout");
    } else {
      return failed(of_errno(errno));
    }
  }
  std::string in;
  for (;;) {
    std::size_t at = 0;
    if (auto answer = take_h1_answer(in, at)) {
      result.answer = std::move(*answer);
      result.ns = now_ns() - start;
      return result;
    }
    if (!ready(fd.get(), POLLIN)) return failed("timeout");
    char buffer[16384];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) in.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0) return failed("closed");
    else if (errno != EAGAIN && errno != EINTR) return failed(of_errno(errno));
  }
}

// ---------------------------------------------------------------- held connections

enum class Kind { h2_wait, h1_wait, h1_idle, h2_idle };

std::optional<Kind> kind_named(std::string_view name) {
  if (name == "h2-wait") return Kind::h2_wait;
  if (name == "h1-wait") return Kind::h1_wait;
  if (name == "h1-idle") return Kind::h1_idle;
  if (name == "h2-idle") return Kind::h2_idle;
  return std::nullopt;
}

bool is_h2(Kind kind) { return kind == Kind::h2_wait || kind == Kind::h2_idle; }

// An item: a waiting read, or an idle connection ("waiting" while it is held open).
enum class ItemState { asked, waiting, refused, woke, other, lost };

bool is_final(ItemState state) { return state != ItemState::asked && state != ItemState::waiting; }

struct Item {
  std::uint32_t stream = 0;  // h2 waits: the stream that asks now
  ItemState state = ItemState::asked;
};

struct Conn {
  Kind kind;
  Fd fd;
  bool connected = false, taken = false, ended = false, writing = false;
  std::string out;
  std::size_t out_at = 0;
  std::string in;
  std::size_t in_at = 0;
  std::vector<Item> items;
  int pings_due = 0;  // HTTP/1.1: the ping's answer comes before the wait's
  // HTTP/2
  bool their_settings = false, settings_acked = false, ping_acked = false, ping_answered = false;
  std::uint32_t next_stream = 1;
  std::string block;
  std::uint32_t block_stream = 0;
  std::unique_ptr<nghttp2_hd_inflater, void (*)(nghttp2_hd_inflater*)> inflater{nullptr, nghttp2_hd_inflate_del};
  std::size_t unacknowledged_data = 0;
};

struct Tally {
  long items = 0, taken = 0, refused = 0, ran_out = 0, woke = 0, other = 0, lost = 0;
  long extra = 0;  // answers to a read already answered
  long stream_resets = 0, goaways = 0, server_fin = 0, resets = 0, connect_refused = 0, connect_errors = 0;
};

class Client {
 public:
  // `watch_input`: standard input ends the hold (a file or nothing there leaves only its bound).
  Client(int port, const std::string& none_match, bool watch_input)
      : port_(port),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        ping_(h1_ping(port)),
        h1_wait_(h1_wait(port, none_match)),
        h2_wait_block_(h2_wait_block(none_match)) {
    if (epoll_.get() < 0) die_errno("epoll_create1");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (watch_input) ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, 0, &event);
  }

  // Plans the connections of `count` items of `kind`.
  void add(Kind kind, long count) {
    const long per = kind == Kind::h2_wait ? streams_per_connection : 1;
    for (long left = count; left > 0; left -= per) planned_.push_back({kind, std::min(left, per)});
    tally_.items += count;
  }

  // Opens the planned connections, a window at a time, until every item is taken in or lost;
  // false when `until` came first.
  bool take_in(std::int64_t until) {
    if (start_ == 0) start_ = now_ns();
    for (;;) {
      while (next_plan_ < planned_.size() &&
             (in_flight_connections_ == 0 ||
              (in_flight_connections_ < window_connections &&
               in_flight_items_ + planned_[next_plan_].items <= window_items)))
        open(planned_[next_plan_++]);
      if (next_plan_ == planned_.size() && in_flight_connections_ == 0) return true;
      const std::int64_t left = until - now_ns();
      if (left <= 0) return false;
      step(static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 100)));
    }
  }

  // Serves the connections until `until`, or until standard input ends (true) or `done` holds.
  template <typename Done>
  bool serve_until(std::int64_t until, Done done) {
    for (;;) {
      if (input_ended_) return true;
      if (done()) return false;
      const std::int64_t left = until - now_ns();
      if (left <= 0) return false;
      step(static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 100)));
    }
  }

  const Tally& tally() const { return tally_; }

  long count(ItemState state) const {
    long n = 0;
    for (const auto& c : conns_)
      for (const Item& item : c->items) n += item.state == state;
    return n;
  }

  void report(const char* tag, bool complete) const {
    const Tally& t = tally_;
    long open = 0;
    for (const auto& c : conns_) open += !c->ended;
    std::printf("%s items=%ld taken=%ld waiting=%ld refused=%ld ran_out=%ld woke=%ld other=%ld lost=%ld extra=%ld "
                "stream_resets=%ld goaways=%ld server_fin=%ld resets=%ld connect_refused=%ld connect_errors=%ld "
                "connections=%zu open=%ld ms=%lld client_cpu_ms=%lld complete=%d\n",
                tag, t.items, t.taken, count(ItemState::waiting), t.refused, t.ran_out, t.woke, t.other, t.lost,
                t.extra, t.stream_resets, t.goaways, t.server_fin, t.resets, t.connect_refused, t.connect_errors,
                conns_.size(), open, static_cast<long long>((now_ns() - start_) / 1'000'000),
                static_cast<long long>(cpu_ms()), complete ? 1 : 0);
    std::fflush(stdout);
  }

 private:
  struct Plan {
    Kind kind;
    long items;
  };

  void open(const Plan& plan) {
    auto conn = std::make_unique<Conn>();
    Conn& c = *conn;
    c.kind = plan.kind;
    c.items.resize(static_cast<std::size_t>(plan.items));
    c.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (c.fd.get() < 0) die_errno("socket (" + std::to_string(conns_.size()) + " connections open)");
    const int one = 1;
    ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port is chosen at the connect, for the whole address pair, not at the bind.
    ::setsockopt(c.fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    const auto address_index = static_cast<std::uint32_t>(conns_.size() / per_source_address);
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + address_index);
    if (::bind(c.fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) die_errno("bind");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(c.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int error = connected ? 0 : errno;
    ++in_flight_connections_;
    in_flight_items_ += plan.items;
    conns_.push_back(std::move(conn));
    if (error != 0 && error != EINPROGRESS) return failed_connect(c, error);
    c.out = first_bytes(c);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    event.data.ptr = &c;
    c.writing = true;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.fd.get(), &event) != 0) die_errno("epoll_ctl");
  }

  std::string first_bytes(Conn& c) {
    switch (c.kind) {
      case Kind::h1_wait:
        c.pings_due = 1;
        return ping_ + h1_wait_;
      case Kind::h1_idle:
        c.pings_due = 1;
        return ping_;
      case Kind::h2_idle:
        c.items.front().stream = 1;
        return std::string(h2::preface) + h2::frame(h2::settings, 0, 0, "") + h2::get(1, "/ping");
      case Kind::h2_wait: {
        nghttp2_hd_inflater* inflater = nullptr;
        if (nghttp2_hd_inflate_new(&inflater) != 0) die("nghttp2_hd_inflate_new");
        c.inflater.reset(inflater);
        c.next_stream = 1;
        std::string bytes = std::string(h2::preface) + h2::frame(h2::settings, 0, 0, "");
        for (Item& item : c.items) {
          item.stream = c.next_stream;
          c.next_stream += 2;
          bytes += headers_frames(item.stream, h2_wait_block_);
        }
        return bytes + h2::frame(h2::ping, 0, 0, std::string(8, 'h'));
      }
    }
    return {};
  }

  void step(int timeout_ms) {
    epoll_event events[1024];
    const int n = ::epoll_wait(epoll_.get(), events, 1024, timeout_ms);
    if (n < 0 && errno != EINTR) die_errno("epoll_wait");
    for (int i = 0; i < n; ++i) {
      if (!events[i].data.ptr) {
        input_ended_ = true;
        continue;
      }
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      if (c.ended) continue;
      if (!c.connected) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error) {
          failed_connect(c, error);
          continue;
        }
        c.connected = true;
      }
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) receive(c);
      if (!c.ended && (events[i].events & EPOLLOUT)) flush(c);
    }
  }

  void failed_connect(Conn& c, int error) {
    (error == ECONNREFUSED ? tally_.connect_refused : error == ECONNRESET ? tally_.resets : tally_.connect_errors)++;
    end(c);
  }

  void send(Conn& c, std::string_view bytes) {
    if (c.ended) return;
    c.out.append(bytes);
    if (c.connected) flush(c);
  }

  void flush(Conn& c) {
    while (c.out_at < c.out.size()) {
      const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_at += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        ++tally_.resets;
        return end(c);
      }
    }
    if (c.out_at == c.out.size()) {
      std::string().swap(c.out);  // a 1.5 MB opening is not kept once sent
      c.out_at = 0;
    }
    const bool writing = !c.out.empty();
    if (writing == c.writing) return;
    c.writing = writing;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (writing ? std::uint32_t{EPOLLOUT} : 0u);
    event.data.ptr = &c;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &event) != 0) die_errno("epoll_ctl");
  }

  void receive(Conn& c) {
    for (;;) {
      char buffer[65536];
      const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        c.in.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buffer) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      parse(c);  // what came before the end still counts
      if (c.ended) return;
      ++(n == 0 ? tally_.server_fin : tally_.resets);
      return end(c);
    }
    parse(c);
  }

  void parse(Conn& c) {
    if (is_h2(c.kind)) parse_h2(c);
    else parse_h1(c);
    if (c.in_at == c.in.size()) {
      c.in.clear();
      c.in_at = 0;
    } else if (c.in_at > 65536) {
      c.in.erase(0, c.in_at);
      c.in_at = 0;
    }
  }

  void parse_h1(Conn& c) {
    while (auto answer = take_h1_answer(c.in, c.in_at)) {
      Item& item = c.items.front();
      if (c.pings_due > 0) {
        --c.pings_due;
        if (answer->status != 200) settle(item, ItemState::other);
        if (c.pings_due == 0) taken(c);
        continue;
      }
      if (is_final(item.state)) ++tally_.extra;
      else if (c.kind == Kind::h1_wait) answered(c, item, answer->status, answer->wait_applied);
      else settle(item, ItemState::other);
    }
  }

  void parse_h2(Conn& c) {
    std::string answer;
    // A send can end the connection, and with it what was received: nothing is read after that.
    while (!c.ended && c.in.size() - c.in_at >= 9) {
      const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(c.in[c.in_at + i]); };
      const std::size_t length = (std::size_t{u(0)} << 16) | (std::size_t{u(1)} << 8) | u(2);
      if (c.in.size() - c.in_at - 9 < length) break;
      const std::uint8_t type = u(3), flags = u(4);
      const std::uint32_t stream =
          ((std::uint32_t{u(5)} & 0x7F) << 24) | (std::uint32_t{u(6)} << 16) | (std::uint32_t{u(7)} << 8) | u(8);
      std::string_view payload(c.in.data() + c.in_at + 9, length);
      c.in_at += 9 + length;
      switch (type) {
        case h2::settings:
          if (flags & ack) {
            c.settings_acked = true;
          } else {
            c.their_settings = true;
            answer += h2::settings_ack();
          }
          break;
        case h2::ping:
          if (flags & ack) c.ping_acked = true;
          else answer += h2::frame(h2::ping, ack, 0, payload);
          break;
        case h2::headers:
          if (flags & padded) {
            const std::size_t pad = payload.empty() ? 0 : static_cast<std::uint8_t>(payload.front());
            payload.remove_prefix(std::min<std::size_t>(1, payload.size()));
            payload.remove_suffix(std::min(pad, payload.size()));
          }
          if (flags & priority) payload.remove_prefix(std::min<std::size_t>(5, payload.size()));
          c.block.assign(payload);
          c.block_stream = stream;
          if (flags & end_headers) header_block(c, flags & end_stream);
          break;
        case continuation:
          c.block.append(payload);
          if (flags & end_headers) header_block(c, false);
          break;
        case h2::data:
          c.unacknowledged_data += length;
          if (c.kind == Kind::h2_idle && stream == 1 && (flags & end_stream)) c.ping_answered = true;
          break;
        case h2::rst_stream:
          ++tally_.stream_resets;
          if (Item* item = item_on(c, stream)) settle(*item, ItemState::lost);
          break;
        case h2::goaway: ++tally_.goaways; break;
        default: break;
      }
    }
    // The connection's window: answers' bodies are small, but many of them add up.
    if (c.unacknowledged_data >= 32768) {
      answer += h2::window_update_frame(0, static_cast<std::uint32_t>(c.unacknowledged_data));
      c.unacknowledged_data = 0;
    }
    if (!answer.empty()) send(c, answer);
    if (c.taken || c.ended) return;
    // Every item answered, or reset, before the proof came: there is nothing left to take in.
    const bool all_final = std::all_of(c.items.begin(), c.items.end(), [](const Item& i) { return is_final(i.state); });
    if (all_final || (c.kind == Kind::h2_wait && c.their_settings && c.ping_acked) ||
        (c.kind == Kind::h2_idle && c.their_settings && c.settings_acked && c.ping_answered))
      taken(c);
  }

  // A whole header block on c.block_stream: an answer's head.
  void header_block(Conn& c, bool ends_stream) {
    if (c.kind == Kind::h2_idle) {
      if (c.block_stream == 1 && ends_stream) c.ping_answered = true;
      return;
    }
    int status = 0;
    bool wait_applied = false;
    const auto* in = reinterpret_cast<const std::uint8_t*>(c.block.data());
    std::size_t left = c.block.size();
    for (;;) {
      nghttp2_nv nv{};
      int flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(c.inflater.get(), &nv, &flags, in, left, 1);
      if (n < 0) die("an answer's header block does not decode");
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":status") status = static_cast<int>(to_long(value, ":status"));
        if (name == "preference-applied") wait_applied = true;
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(c.inflater.get());
        break;
      }
      if (n == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) die("an answer's header block stops short");
    }
    if (Item* item = item_on(c, c.block_stream)) answered(c, *item, status, wait_applied);
    else ++tally_.extra;
  }

  Item* item_on(Conn& c, std::uint32_t stream) {
    for (Item& item : c.items)
      if (item.stream == stream && !is_final(item.state)) return &item;
    return nullptr;
  }

  // A waiting read's answer: a wait that ran out is asked again at once, as a poller does.
  void answered(Conn& c, Item& item, int status, bool wait_applied) {
    if (status == 304 && wait_applied) {
      ++tally_.ran_out;
      if (c.kind == Kind::h1_wait) {
        send(c, h1_wait_);
      } else {
        item.stream = c.next_stream;
        c.next_stream += 2;
        send(c, headers_frames(item.stream, h2_wait_block_));
      }
      return;
    }
    settle(item, status == 304 ? ItemState::refused : status == 200 ? ItemState::woke : ItemState::other);
  }

  void settle(Item& item, ItemState state) {
    if (is_final(item.state)) return;
    item.state = state;
    switch (state) {
      case ItemState::refused: ++tally_.refused; break;
      case ItemState::woke: ++tally_.woke; break;
      case ItemState::other: ++tally_.other; break;
      case ItemState::lost: ++tally_.lost; break;
      default: break;
    }
  }

  // The service has taken in what the connection asked: a read it refused at once was taken in
  // too, and its cost counts like a held one's.
  void taken(Conn& c) {
    c.taken = true;
    for (Item& item : c.items) {
      if (item.state == ItemState::lost) continue;
      if (item.state == ItemState::asked) item.state = ItemState::waiting;
      ++tally_.taken;
    }
    left_flight(c);
  }

  void left_flight(Conn& c) {
    --in_flight_connections_;
    in_flight_items_ -= static_cast<long>(c.items.size());
  }

  void end(Conn& c) {
    if (c.ended) return;
    c.ended = true;
    for (Item& item : c.items) settle(item, ItemState::lost);
    if (!c.taken) left_flight(c);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.fd.reset();
    std::string().swap(c.out);
    std::string().swap(c.in);
    c.in_at = c.out_at = 0;
    c.inflater.reset();
  }

  int port_;
  Fd epoll_;
  std::string ping_, h1_wait_, h2_wait_block_;
  std::vector<Plan> planned_;
  std::size_t next_plan_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;
  long in_flight_connections_ = 0, in_flight_items_ = 0;
  Tally tally_;
  std::int64_t start_ = 0;
  bool input_ended_ = false;
};

// ---------------------------------------------------------------- modes

std::int64_t seconds_from_now(long seconds) { return now_ns() + std::int64_t{seconds} * 1'000'000'000; }

int hold(int port, Kind kind, long count, long take_in_seconds, long hold_seconds, long none_match_bytes) {
  raise_descriptor_limit();
  Client client(port, none_match_value(port, static_cast<std::size_t>(none_match_bytes)), true);
  client.add(kind, count);
  const bool complete = client.take_in(seconds_from_now(take_in_seconds));
  client.report("taken", complete);
  client.serve_until(seconds_from_now(hold_seconds), [] { return false; });
  client.report("held", complete);
  return 0;
}

[[noreturn]] void fail(const Client& client, const std::string& why) {
  client.report("wake", false);
  die(why);
}

int wake(int port, long h2_count, long h1_count, const std::string& program, const std::string& arg, long timeout_s) {
  raise_descriptor_limit();
  const int timeout_ms = static_cast<int>(timeout_s * 1000);
  Client client(port, none_match_value(port, 0), false);
  client.add(Kind::h2_wait, h2_count);
  client.add(Kind::h1_wait, h1_count);
  const long items = h2_count + h1_count;
  const std::int64_t began = now_ns();
  if (!client.take_in(seconds_from_now(timeout_s)))
    fail(client, "the waiting reads were not all taken in within " + std::to_string(timeout_s) + " s");
  const std::int64_t taken_ms = (now_ns() - began) / 1'000'000;
  if (client.count(ItemState::waiting) != items)
    fail(client, "not every read was waiting once taken in (answered early, or its stream or connection ended)");

  const Exchange ping = exchange(port, h1_ping(port), timeout_ms);
  if (ping.failure) fail(client, std::string("the ping with the reads waiting failed: ") + ping.failure);
  if (ping.answer.status != 200 || ping.answer.body != "2024125")
    fail(client, "the ping with the reads waiting answered " + std::to_string(ping.answer.status));
  const std::string body = start_body(program, arg);
  const std::string start_request = "POST /start HTTP/1.1\r\n" + host_field(port) +
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
  const Exchange start = exchange(port, start_request, timeout_ms);
  if (start.failure) fail(client, std::string("the start with the reads waiting failed: ") + start.failure);
  if (start.answer.status != 200 || !start.answer.body.empty())
    fail(client, "the start answered " + std::to_string(start.answer.status) + ": " + start.answer.body);

  const std::int64_t started = now_ns();
  const auto settled = [&] { return client.count(ItemState::waiting) == 0 && client.count(ItemState::asked) == 0; };
  client.serve_until(seconds_from_now(timeout_s), settled);
  const std::int64_t woke_ms = (now_ns() - started) / 1'000'000;
  const Tally& t = client.tally();
  std::printf("wake items=%ld woke=%ld taken_ms=%lld ping_ms=%.1f start_ms=%.1f woke_ms=%lld\n", items, t.woke,
              static_cast<long long>(taken_ms), ping.ns / 1e6, start.ns / 1e6, static_cast<long long>(woke_ms));
  if (t.woke != items)
    fail(client, std::to_string(t.woke) + " of " + std::to_string(items) + " waiting reads were answered 200 within " +
                     std::to_string(timeout_s) + " s of the start");
  if (t.refused || t.other || t.lost || t.extra || t.stream_resets || t.goaways || t.server_fin || t.resets ||
      t.connect_refused || t.connect_errors)
    fail(client, "a read, a stream or a connection ended otherwise");
  client.report("wake", true);
  return 0;
}

int ping(int port, long count, long spacing_ms, long timeout_ms, long total_ms) {
  const std::string request = h1_ping(port);
  const std::int64_t begin = now_ns(), end = begin + std::int64_t{total_ms} * 1'000'000;
  long done = 0, ok = 0, reset = 0, refused = 0, timeout = 0, closed = 0, other = 0;
  std::string latencies;
  for (; done < count && now_ns() < end; ++done) {
    const std::int64_t due = begin + done * std::int64_t{spacing_ms} * 1'000'000;
    if (due > now_ns()) ::usleep(static_cast<useconds_t>((due - now_ns()) / 1000));
    const long left_ms = static_cast<long>((end - now_ns()) / 1'000'000);
    const Exchange e = exchange(port, request, static_cast<int>(std::max(1L, std::min(timeout_ms, left_ms))));
    const std::string_view failure = e.failure ? e.failure : "";
    if (!e.failure && e.answer.status == 200 && e.answer.body == "2024125") {
      ++ok;
      if (!latencies.empty()) latencies += ',';
      latencies += std::to_string(e.ns / 1000);
    } else {
      ++(failure == "reset" ? reset : failure == "refused" ? refused : failure == "timeout" ? timeout
                               : failure == "closed" ? closed : other);
    }
  }
  std::printf("pings=%ld ok=%ld latencies_us=%s reset=%ld refused=%ld timeout=%ld closed=%ld other=%ld\n", done, ok,
              latencies.empty() ? "-" : latencies.c_str(), reset, refused, timeout, closed, other);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto port = [&] { return static_cast<int>(to_long(argv[2], "PORT")); };
  if (mode == "hold" && (argc == 7 || argc == 8)) {
    const auto kind = kind_named(argv[3]);
    if (!kind) die("KIND is h2-wait, h1-wait, h1-idle or h2-idle");
    return hold(port(), *kind, to_long(argv[4], "COUNT"), to_long(argv[5], "TAKE_IN_SECONDS"),
                to_long(argv[6], "HOLD_SECONDS"), argc == 8 ? to_long(argv[7], "NONE_MATCH_BYTES") : 0);
  }
  if (mode == "wake" && argc == 8)
    return wake(port(), to_long(argv[3], "H2_COUNT"), to_long(argv[4], "H1_COUNT"), argv[5], argv[6],
                to_long(argv[7], "TIMEOUT_SECONDS"));
  if (mode == "ping" && argc == 7)
    return ping(port(), to_long(argv[3], "COUNT"), to_long(argv[4], "SPACING_MS"), to_long(argv[5], "TIMEOUT_MS"),
                to_long(argv[6], "TOTAL_MS"));
  die("usage: bench_held hold PORT h2-wait|h1-wait|h1-idle|h2-idle COUNT TAKE_IN_SECONDS HOLD_SECONDS "
      "[NONE_MATCH_BYTES] | wake PORT H2_COUNT H1_COUNT PROGRAM ARG TIMEOUT_SECONDS | "
      "ping PORT COUNT SPACING_MS TIMEOUT_MS TOTAL_MS");
}
