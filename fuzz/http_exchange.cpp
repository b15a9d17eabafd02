#include "http_exchange.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "api/control_api.hpp"
#include "fake_clock.hpp"
#include "hub/hub.hpp"
#include "tasks/task_failures.hpp"

namespace keso::fuzz {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void record(HandlerCall& call, const http::Response& response) {
  call.answered = true;
  call.status = response.status;
  call.body_size = response.body.size();
}

asio::awaitable<http::Response> recorded(asio::awaitable<http::Response> answer, HandlerCall& call) {
  try {
    http::Response response = co_await std::move(answer);
    record(call, response);
    co_return response;
  } catch (...) {
    call.answered = true;
    call.status = 500;
    throw;
  }
}

// The client's end of the pair, driven from outside the runtime: plain non-blocking calls.
class Client {
 public:
  Client(int fd, Exchange& ex) : fd_(fd), ex_(ex) {}
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes what the socket takes of `piece` from `at` on; false when the server has closed.
  bool write(std::string_view piece, std::size_t& at) {
    for (;;) {
      const ssize_t n = ::send(fd_, piece.data() + at, piece.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Reads all the server has written (a read shorter than the buffer has emptied the socket);
  // true when it read anything, or the end.
  bool read() {
    bool any = false;
    while (!ex_.client_saw_end) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      any = true;
      if (n > 0) ex_.output.append(buffer, static_cast<std::size_t>(n));
      if (!check_memory_bound(false)) violated("the memory held stays under the budget", "while the client reads");
      if (n <= 0) ex_.client_saw_end = true;  // the end, or a reset
      if (n < static_cast<ssize_t>(sizeof buffer)) break;
    }
    return any;
  }

 private:
  // More than a socket's buffer holds, so that one read takes everything.
  static inline char buffer[512 * 1024];
  const int fd_;
  Exchange& ex_;
};

std::string state_of(const Exchange& ex) {
  return std::string("server ended: ") + (ex.server_ended ? "yes" : "no") + ", client saw the end: " +
         (ex.client_saw_end ? "yes" : "no") + ", " + std::to_string(ex.calls.size()) + " handler calls\noutput:\n" +
         printable(ex.output);
}

}  // namespace

bool check_memory_bound(bool ended) {
  const std::size_t held = http::answer_bytes_held();
  return ended ? held == 0 : held <= http::Limits{}.answer_budget;
}

Exchange exchange(const Script& script, bool cut) {
  Exchange ex;
  const std::size_t failures_before = task_failures();
  {
    // A runtime of its own, so that the exchange frees all it allocates (libFuzzer looks for
    // leaks whenever an input's allocations and frees do not match).
    asio::io_context io(1);
    Hub hub(io.get_executor());

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    asio::ip::tcp::socket server(io);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    Client client(fds[1], ex);

    http::Handler handler = [&hub, &ex](http::Request& request) -> http::Answer {
      HandlerCall& call = ex.calls.emplace_back();
      call.version = request.version;
      call.method = std::string(request.method);
      call.target = std::string(request.target);
      if (request.authority) call.authority = std::string(*request.authority);
      if (const auto coding = request.field("transfer-encoding")) call.transfer_encoding = std::string(*coding);
      http::Answer answer;
      try {
        // A logs read that waits for a change ends soon, in fake time.
        answer = dispatch_request(hub, request, logs_wait);
      } catch (...) {
        call.answered = true;
        call.status = 500;
        throw;
      }
      if (auto* ready = std::get_if<http::Response>(&answer)) {
        record(call, *ready);
        return answer;
      }
      return recorded(std::move(std::get<asio::awaitable<http::Response>>(answer)), call);
    };

    // Default limits: none of them is reached by an input that ends by itself.
    asio::co_spawn(io, http::serve_socket(std::move(server), std::move(handler), http::Limits{}),
                   [&ex](const std::exception_ptr& failure) {
                     if (failure) violated("the connection's task ends without an exception", "");
                     ex.server_ended = true;
                   });

    std::vector<std::string_view> pieces;
    if (cut) {
      pieces = script.pieces();
    } else {
      pieces.emplace_back(script.bytes);
    }
    std::size_t next = 0, at = 0;  // the piece being written, and how much of it has gone
    bool shut = false;
    bool failed = false;
    // Runs whatever can run, the server's handlers and the client's reads, until nothing can:
    // a poll runs every handler that is ready, the reactor's included, so only what the client
    // does next (reading frees room for the server's writes) can make more ready.
    const auto settle = [&] {
      bool ran = false;
      while (io.poll() > 0) {
        ran = true;
        if (!client.read()) break;
      }
      return ran;
    };
    // The next write of the client, or its shutdown once it has written everything; false when
    // it has nothing to do (everything sent, or the socket takes no more now).
    const auto write_some = [&] {
      if (shut) return false;
      while (next < pieces.size() && at == pieces[next].size()) {
        ++next;
        at = 0;
      }
      if (next == pieces.size()) {
        ex.all_written = !failed;
        client.shutdown_send();
        shut = true;
        return true;
      }
      const std::size_t before = at;
      if (!client.write(pieces[next], at)) {
        failed = true;  // the server has closed: what is left cannot arrive
        next = pieces.size();
        return true;
      }
      return at != before;
    };

    // Each piece a read of its own, as far as the server reads at all: the next one is written
    // once the server has done all it can with those before. Time passes only when nothing else
    // can happen, in steps that double while nothing does.
    using Clock = std::chrono::steady_clock;
    Clock::duration step = std::chrono::milliseconds(1);
    Clock::duration quiet{};
    for (;;) {
      if (settle()) {
        step = std::chrono::milliseconds(1);
        quiet = {};
      }
      if (write_some()) continue;
      if (io.stopped()) break;
      if (quiet >= hang_limit)
        violated("nothing is left running once the input has been taken (nothing happens for 20 s)", state_of(ex));
      advance_fake_clock(step);
      quiet += step;
      step = std::min<Clock::duration>(step * 2, std::chrono::seconds(1));
    }
    client.read();
  }
  // KESO_FUZZ_OUTPUT=FILE: what the server wrote, as it is; KESO_FUZZ_SHOW=1: the same, to
  // read a finding by eye.
  if (const char* file = std::getenv("KESO_FUZZ_OUTPUT")) {
    if (std::FILE* f = std::fopen(file, "wb")) {
      std::fwrite(ex.output.data(), 1, ex.output.size(), f);
      std::fclose(f);
    }
  }
  if (std::getenv("KESO_FUZZ_SHOW"))
    std::fprintf(stderr, "--- %s, %zu handler calls, output:\n%s\n", cut ? "in pieces" : "in one write", ex.calls.size(),
                 printable(ex.output, 100000).c_str());
  if (!ex.server_ended) violated("nothing is left running once the input has been taken", printable(ex.output));
  if (task_failures() != failures_before) violated("no task ends by an exception", last_task_failure());
  if (!ex.client_saw_end) violated("the server closes its end", printable(ex.output));
  if (!check_memory_bound(true)) violated("nothing is held once the connection has ended", "after the connection ended");
  return ex;
}

std::string printable(std::string_view bytes, std::size_t limit) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes.substr(0, limit)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace keso::fuzz
