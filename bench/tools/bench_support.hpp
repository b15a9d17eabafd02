// Small blocking helpers shared by the programs that bench/run drives: a monotonic clock, a
// loopback HTTP/1.1 connection with keep-alive, and file helpers. The programs fail loudly and
// exit instead of recovering: a measurement that went wrong must not print a figure.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keso::bench {

inline std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "bench: %s\n", message.c_str());
  std::exit(1);
}

[[noreturn]] inline void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

// The space-separated words of the program's arguments, all of them in order.
inline std::vector<std::string> words(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string_view text = argv[i];
    while (!text.empty()) {
      const auto space = text.find(' ');
      if (space != 0) out.emplace_back(text.substr(0, space));
      if (space == std::string_view::npos) break;
      text.remove_prefix(space + 1);
    }
  }
  return out;
}

inline long to_long(std::string_view text, const char* what) {
  char* end = nullptr;
  const std::string copy(text);
  const long value = std::strtol(copy.c_str(), &end, 10);
  if (copy.empty() || *end != '\0') die(std::string("not a number for ") + what + ": " + copy);
  return value;
}

inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline Fd connect_loopback(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) die_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    if (errno != EINTR) die_errno("connect to 127.0.0.1:" + std::to_string(port));
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The value of the first field NAME (lower case) in a response head, its spaces trimmed.
inline std::optional<std::string> find_field(std::string_view head, std::string_view name) {
  std::size_t line = head.find("\r\n");
  while (line != std::string_view::npos) {
    head.remove_prefix(line + 2);
    line = head.find("\r\n");
    const std::string_view field = head.substr(0, line);
    const auto colon = field.find(':');
    if (colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon && same; ++i) {
      const char c = field[i];
      same = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) == name[i];
    }
    if (!same) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

struct Response {
  int status = 0;
  std::string head;  // the status line and the fields, without the blank line
  std::string body;

  std::optional<std::string> field(std::string_view lower_case_name) const { return find_field(head, lower_case_name); }
};

// One keep-alive HTTP/1.1 connection; answers must carry a Content-Length, except those that have
// no body by their status (204, 304).
class Connection {
 public:
  explicit Connection(int port) : port_(port), fd_(connect_loopback(port)) {}

  // `fields`: more request fields, each a whole line ending in CRLF.
  void send(std::string_view method, std::string_view path, std::string_view body = {},
            std::string_view content_type = {}, std::string_view fields = {}) {
    std::string request;
    request.reserve(128 + body.size());
    request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
    request.append(std::to_string(port_)).append("\r\n");
    if (!content_type.empty()) request.append("Content-Type: ").append(content_type).append("\r\n");
    if (!body.empty() || method == "POST") request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    request.append(fields).append("\r\n").append(body);
    std::string_view left = request;
    while (!left.empty()) {
      const ssize_t n = ::send(fd_.get(), left.data(), left.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die_errno("send");
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Response receive() {
    std::size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string_view head(in_.data(), head_end);
    Response response;
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") die("bad status line");
    response.status = static_cast<int>(to_long(head.substr(9, 3), "status"));
    response.head = head;
    std::size_t length = 0;
    if (response.status != 204 && response.status != 304) {
      const auto value = find_field(head, "content-length");
      if (!value) die("answer without Content-Length");
      length = static_cast<std::size_t>(to_long(*value, "content-length"));
    }
    const std::size_t total = head_end + 4 + length;
    while (in_.size() < total) fill();
    response.body = in_.substr(head_end + 4, length);
    in_.erase(0, total);
    return response;
  }

  Response request(std::string_view method, std::string_view path, std::string_view body = {},
                   std::string_view content_type = {}, std::string_view fields = {}) {
    send(method, path, body, content_type, fields);
    return receive();
  }

 private:
  void fill() {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die_errno("recv");
      if (n == 0) die("connection closed by the server");
      in_.append(buffer, static_cast<std::size_t>(n));
      return;
    }
  }

  int port_;
  Fd fd_;
  std::string in_;
};

// A JSON string literal of the text (paths and scripts here hold no control characters).
inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

inline std::string start_body(std::string_view path, std::string_view arg) {
  return "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}";
}

}  // namespace keso::bench
