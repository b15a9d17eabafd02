#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "h2_frames.hpp"
#include "http/server.hpp"
#include "http/socket_library.hpp"
#include "raw_connection.hpp"
#include "runtime.hpp"
#include "test_server.hpp"
#include "test_support.hpp"

namespace keso::test {
namespace {

namespace asio = boost::asio;

TEST(Listener, BindsLoopbackAndRefusesAPortInUse) {
  asio::ip::tcp::acceptor first(runtime());
  http::ListenFailure failure;
  ASSERT_TRUE(http::open_listener(first, 0, failure));
  const auto endpoint = first.local_endpoint();
  EXPECT_EQ(endpoint.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(endpoint.port(), 0);

  const std::size_t handles = open_handle_count();
  asio::ip::tcp::acceptor second(runtime());
  EXPECT_FALSE(http::open_listener(second, endpoint.port(), failure));
  EXPECT_EQ(failure.os_code, static_cast<std::uint32_t>(EADDRINUSE));
  EXPECT_EQ(open_handle_count(), handles);  // the failed attempt left no socket behind
  EXPECT_FALSE(http::socket_library_started());
}

// The accept loop's stop is a cancellation, and it may come after the loop's wait for a client
// has ended but before the loop has run on: the listener said it was ready, and the client it
// announced is gone by the time the loop looks (taken here by the test; in life a stale
// readiness of the edge-triggered reactor). The loop must still end, not wait again for a client
// that no stop will end. The listener's reactor runs on one context and the loop on another, both
// run by this thread step by step, so that the stop is queued before the loop's turn.
TEST(Listener, StopThatComesAsTheListenerWakesEndsTheAcceptLoop) {
  static asio::io_context& listener_side = *new asio::io_context(1);
  asio::io_context& loop_side = own_thread_context();
  listener_side.restart();
  {
    asio::ip::tcp::acceptor acceptor(listener_side);
    http::ListenFailure failure;
    ASSERT_TRUE(http::open_listener(acceptor, 0, failure)) << failure.os_code;
    asio::cancellation_signal stop;
    bool ended = false;
    asio::co_spawn(loop_side, http::serve(acceptor, [](http::Request&) -> http::Answer { return http::Response{}; }),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
    loop_side.poll();  // the loop finds no client and waits
    ASSERT_FALSE(ended);

    RawConnection client(acceptor.local_endpoint().port());
    ASSERT_TRUE(client.send("x"));  // a listener may hold back a client until its first bytes
    pollfd ready{acceptor.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    asio::post(loop_side, [&] { stop.emit(asio::cancellation_type::terminal); });
    listener_side.poll();  // the wait ends; the loop's turn to go on is queued behind its stop
    const int taken = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
    ::close(taken);
    loop_side.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ended) << "the accept loop still waits after its stop";
    EXPECT_FALSE(acceptor.is_open());
    if (!ended) {
      // What is left of the loop ends now, while what it refers to is still here.
      acceptor.close();
      for (int turn = 0; turn < 100 && !ended; ++turn) {
        listener_side.poll();
        loop_side.poll();
      }
    }
  }
  listener_side.poll();
}

// A child started by a handler must not hold the listener or a client's connection.
TEST(Listener, ListenerAndAcceptedSocketsAreCloseOnExec) {
  TestServer server;
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server.blocked() == 1; }));
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(sockets, 3);  // listener, accepted connection, client
  server.release();
  EXPECT_TRUE(c.read_response());
}

// The test server in a process of its own whose descriptor limit is 64, so its connection
// budget is 32; ended with the test, however the test ends. The child leaves the parent's
// runtime alone (its workers did not come through the fork) and makes no thread: its server
// runs on a context of its own, run by its one thread.
class LowLimitServer {
 public:
  LowLimitServer() {
    int port_pipe[2];
    if (::pipe(port_pipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const rlimit low{64, 64};
      if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
      auto& own = *new asio::io_context(1);
      TestServer in_child({}, own);
      const std::uint16_t port = in_child.port();
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(11);
      own.run();
      ::_exit(12);
    }
    ::close(port_pipe[1]);
    if (pid_ > 0 && ::read(port_pipe[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
    ::close(port_pipe[0]);
  }
  ~LowLimitServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LowLimitServer(const LowLimitServer&) = delete;
  LowLimitServer& operator=(const LowLimitServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Clients that leak idle keep-alive connections cannot lock others out: at a low descriptor
// limit, the connection idle for longest is closed to admit a new client.
TEST(Listener, LongestIdleConnectionMakesRoomAtTheDescriptorLimit) {
  const LowLimitServer server;
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);

  const auto ping = [](RawConnection& c) {
    return c.send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n") && c.read_response(false, std::chrono::seconds(10));
  };
  std::vector<RawConnection> leaked;
  for (int i = 0; i < 100; ++i) {  // more than the limit allows at once
    leaked.emplace_back(port);
    EXPECT_TRUE(ping(leaked.back())) << "client " << i << " was not answered";
  }
  RawConnection late(port);
  EXPECT_TRUE(ping(late));
  // The first clients, idle longest, made the room.
  const Received first = leaked.front().read_until_close(std::chrono::seconds(10));
  EXPECT_TRUE(first.eof || first.reset);

}

// When every connection in the budget has a request in progress, the newcomer is not the one
// closed to make room: the connection whose answer has waited longest gets it at once and
// closes, and the newcomer is served, however its request arrives.
TEST(Listener, OldestWaitingAnswerMakesRoomWhenNoConnectionIsIdle) {
  const LowLimitServer server;
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);

  // First an HTTP/2 connection with three waiting answers, in before the others: the server's
  // ACK of its SETTINGS comes after the streams sent with them are taken in.
  RawConnection multiplexed(port);
  ASSERT_TRUE(multiplexed.send(std::string(h2::preface) + h2::frame(h2::settings, 0, 0, "") + h2::get(1, "/wait") +
                               h2::get(3, "/wait") + h2::get(5, "/wait")));
  std::string from_server;
  const auto has_ack = [&] {
    for (const h2::Frame& f : h2::frames_in(from_server))
      if (f.type == h2::settings && (f.flags & 0x1)) return true;
    return false;
  };
  for (int reads = 0; reads < 10 && !has_ack(); ++reads)
    from_server += multiplexed.read_at_least(9, std::chrono::seconds(5)).bytes;
  ASSERT_TRUE(has_ack());
  // Then more waiting answers than the descriptor budget (64 less 32) holds.
  std::vector<RawConnection> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.emplace_back(port);
    ASSERT_TRUE(waiting.back().send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  // A ping in two pieces, and a new waiting answer: both are served.
  RawConnection late(port);
  ASSERT_TRUE(late.send("GET /ping HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(late.send("Host: t\r\n\r\n"));
  const auto pong = late.read_response(false, std::chrono::seconds(10));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, "ok");
  RawConnection late_wait(port);
  ASSERT_TRUE(late_wait.send("GET /wait?ms=10 HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto waited = late_wait.read_response(false, std::chrono::seconds(10));
  ASSERT_TRUE(waited);
  EXPECT_NE(waited->body, "ended early");
  // Those that waited longest got their answers early, and their connections closed after
  // them; none was closed without its answer.
  int ended_early = 0;
  for (RawConnection& c : waiting) {
    const auto answer = c.read_response(false, std::chrono::milliseconds(100));
    if (!answer) continue;
    ++ended_early;
    EXPECT_EQ(answer->body, "ended early") << answer->head;
    EXPECT_EQ(answer->field("connection").value_or(""), "close");
    const Received after = c.read_until_close(std::chrono::seconds(10));
    EXPECT_TRUE(after.eof || after.reset);
  }
  EXPECT_GE(ended_early, 8);
  // The HTTP/2 connection waited longest: its three answers came early, then GOAWAY, then the end.
  const Received rest = multiplexed.read_until_close(std::chrono::seconds(10));
  EXPECT_TRUE(rest.eof);
  from_server += rest.bytes;
  std::size_t answers = 0;
  bool goaway = false;
  for (const h2::Frame& f : h2::frames_in(from_server)) {
    if (f.type == h2::data) {
      ++answers;
      EXPECT_EQ(f.payload, "ended early");
    }
    if (f.type == h2::goaway) {
      goaway = true;
      EXPECT_EQ(h2::error_code(f), 0u);
    }
  }
  EXPECT_EQ(answers, 3u);
  EXPECT_TRUE(goaway);
}

}  // namespace
}  // namespace keso::test
