#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace keso::test
