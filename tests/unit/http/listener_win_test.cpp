/*
 * Checks the listener on Windows. It opens on loopback at a port the system picks, starts the
 * socket library, and refuses a port already bound with WSAEADDRINUSE. Its socket handle is also
 * checked to be non-inheritable, so a child process does not hold it.
 */
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/socket_library.hpp"
#include "runtime.hpp"

namespace keso::test {
namespace {

namespace asio = boost::asio;

TEST(Listener, BindsLoopbackAndRefusesAPortInUse) {
  asio::ip::tcp::acceptor first(runtime());
  http::ListenFailure failure;
  ASSERT_TRUE(http::open_listener(first, 0, failure)) << failure.os_code;
  // Opening the listener must have started the socket library.
  EXPECT_TRUE(http::socket_library_started());
  const auto endpoint = first.local_endpoint();
  EXPECT_EQ(endpoint.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(endpoint.port(), 0);

  asio::ip::tcp::acceptor second(runtime());
  EXPECT_FALSE(http::open_listener(second, endpoint.port(), failure));
  EXPECT_EQ(failure.os_code, static_cast<std::uint32_t>(WSAEADDRINUSE));
}

TEST(Listener, ListenerIsNotInheritable) {
  asio::ip::tcp::acceptor acceptor(runtime());
  http::ListenFailure failure;
  ASSERT_TRUE(http::open_listener(acceptor, 0, failure)) << failure.os_code;
  DWORD flags = 0;
  // A SOCKET is a kernel handle, so GetHandleInformation can read its inherit flag.
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(acceptor.native_handle())), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

}  // namespace
}  // namespace keso::test
