#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "http/socket_library.hpp"
#include "raw_connection.hpp"
#include "test_server.hpp"
#include "test_support.hpp"

namespace keso::test {
namespace {

namespace asio = boost::asio;

TEST(Listener, BindsLoopbackAndRefusesAPortInUse) {
  asio::io_context io;
  asio::ip::tcp::acceptor first(io);
  http::ListenFailure failure;
  ASSERT_TRUE(http::open_listener(first, 0, failure));
  const auto endpoint = first.local_endpoint();
  EXPECT_EQ(endpoint.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(endpoint.port(), 0);

  const std::size_t handles = open_handle_count();
  asio::ip::tcp::acceptor second(io);
  EXPECT_FALSE(http::open_listener(second, endpoint.port(), failure));
  EXPECT_EQ(failure.os_code, static_cast<std::uint32_t>(EADDRINUSE));
  EXPECT_EQ(open_handle_count(), handles);  // the failed attempt left no socket behind
  EXPECT_FALSE(http::socket_library_started());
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

// Clients that leak idle keep-alive connections cannot lock others out: at a low descriptor
// limit, the connection idle for longest is closed to admit a new client.
TEST(Listener, LongestIdleConnectionMakesRoomAtTheDescriptorLimit) {
  int port_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    const rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
    TestServer in_child;
    const std::uint16_t port = in_child.port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(11);
    for (;;) ::pause();
  }
  ::close(port_pipe[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(port_pipe[0]);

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

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
}

}  // namespace
}  // namespace keso::test
