#include "http_exchange.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "api/control_api.hpp"
#include "hub/hub.hpp"
#include "tasks/task_failures.hpp"

namespace keso::fuzz {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// Turns of the runtime the client gives the server to take a piece in before it writes the next.
constexpr int turns_per_piece = 64;

using ClientSocket = asio::local::stream_protocol::socket;

// Bytes written to the pair and not yet read by the server.
int unread_by_server(int client_fd) {
  int n = 0;
  if (::ioctl(client_fd, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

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

asio::awaitable<void> write_input(ClientSocket& client, const Script& script, bool cut, Exchange& ex) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::string_view> pieces;
  if (cut) {
    pieces = script.pieces();
  } else {
    pieces.emplace_back(script.bytes);
  }
  bool failed = false;
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(piece.data(), piece.size()), use_nothrow);
    if (ec) {
      failed = true;  // the server has closed: what is left cannot arrive
      break;
    }
    // Each piece a read of its own, as far as the server reads at all.
    for (int turn = 0; turn < turns_per_piece && unread_by_server(client.native_handle()) > 0; ++turn)
      co_await asio::post(executor, asio::use_awaitable);
  }
  ex.all_written = !failed;
  error_code ignored;
  client.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> read_output(ClientSocket& client, Exchange& ex) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), use_nothrow);
    ex.output.append(buffer.data(), n);
    if (!check_memory_bound(false)) violated("the memory held stays under the budget", "while the client reads");
    if (ec) {
      ex.client_saw_end = true;
      co_return;
    }
  }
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
    asio::io_context io(1);
    Hub hub(io.get_executor());

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    asio::ip::tcp::socket server(io);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    ClientSocket client(io);
    client.assign(asio::local::stream_protocol(), fds[1]);

    http::Handler handler = [&hub, &ex](http::Request& request) -> http::Answer {
      HandlerCall& call = ex.calls.emplace_back();
      call.version = request.version;
      call.method = std::string(request.method);
      call.target = std::string(request.target);
      if (request.authority) call.authority = std::string(*request.authority);
      if (const auto coding = request.field("transfer-encoding")) call.transfer_encoding = std::string(*coding);
      http::Answer answer;
      try {
        // A logs read that waits for a change (none comes here) ends soon.
        answer = dispatch_request(hub, request, std::chrono::milliseconds(5));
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

    // Default limits: none of them is reached by an input that ends by itself. Lingering after
    // the last answer is cut short; the client has shut its side down by then, or is about to.
    http::Limits limits;
    limits.linger = std::chrono::milliseconds(100);

    asio::co_spawn(io, http::serve_socket(std::move(server), std::move(handler), limits),
                   [&ex](const std::exception_ptr& failure) {
                     if (failure) violated("the connection's task ends without an exception", "");
                     ex.server_ended = true;
                   });
    asio::co_spawn(io, write_input(client, script, cut, ex), [](const std::exception_ptr& failure) {
      if (failure) std::rethrow_exception(failure);
    });
    asio::co_spawn(io, read_output(client, ex), [](const std::exception_ptr& failure) {
      if (failure) std::rethrow_exception(failure);
    });
    io.run();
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
