#include "target.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <thread>

#include "http/server.hpp"
#include "api/control_api.hpp"
#include "test_support.hpp"

namespace keso::test {
namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

Target in_process() {
  return {serve_in_process(4), helper_program("child_script"), helper_program("print_args"), false};
}

}  // namespace

std::uint16_t serve_in_process(int threads, HubOptions options) {
  // Lives for the whole test process, like the service's own runtime and hub.
  auto* runtime = new boost::asio::io_context(threads);
  auto* hub = new Hub(runtime->get_executor(), options);
  auto* listener = new boost::asio::ip::tcp::acceptor(*runtime);
  http::ListenFailure failure;
  if (!http::open_listener(*listener, 0, failure)) std::abort();
  boost::asio::co_spawn(*runtime, serve_control_api(*listener, *hub), boost::asio::detached);
  for (int i = 0; i < threads; ++i) std::thread([runtime] { runtime->run(); }).detach();
  return listener->local_endpoint().port();
}

const Target& target() {
  static const Target chosen = [] {
    if (const char* port = std::getenv("KESO_E2E_PORT"); port && *port)
      return Target{static_cast<std::uint16_t>(std::atoi(port)),
                    env_or("KESO_E2E_CHILD_SCRIPT", helper_program("child_script")),
                    env_or("KESO_E2E_PRINT_ARGS", helper_program("print_args")), true};
    return in_process();
  }();
  return chosen;
}

}  // namespace keso::test
