#include "service/host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

#include "api/control_api.hpp"
#include "hub/hub.hpp"

namespace keso {

ControlDecision decide_control(std::uint32_t control) {
  if (control == CONTROL_STOP) return {true, NO_ERROR_RESULT};
  if (control == CONTROL_INTERROGATE) return {false, NO_ERROR_RESULT};
  return {false, CALL_NOT_IMPLEMENTED};
}

std::uint32_t handle_control(std::uint32_t control) {
  const ControlDecision decision = decide_control(control);
  if (!decision.stop) return decision.result;
  // Nothing is cleaned up: connections are cut and the child keeps running.
  platform::report_stopped(0);
  platform::flush_standard_output_if_free();
  platform::release_socket_library();
  platform::exit_process(0);
}

namespace {

// The accept loop runs on this thread, in a loop of its own; connections, requests and handlers
// run on the workers. Kept apart, a pool of one worker (one CPU) serves every connection on one
// thread, without handing work to a second thread that would wait for the same CPU.
std::optional<ServiceError> run_service(boost::asio::io_context& accept_loop, boost::asio::io_context& runtime,
                                        unsigned workers) {
  if (auto error = platform::register_control_handler()) return error;
  // The listener is bound before the service says it is running, so a taken port shows as a
  // failed start with its reason rather than as a running service that then dies.
  boost::asio::ip::tcp::acceptor listener(accept_loop);
  http::ListenFailure failure;
  if (!open_control_listener(listener, failure)) {
    platform::write_standard_error(bind_error_text(failure) + "\n");
    platform::report_stopped(failure.os_code);
    platform::exit_process(1);
  }
  // Never destroyed: the child keeps running when the service ends.
  Hub& hub = *new Hub(runtime.get_executor());
  if (auto error = platform::report_running()) return error;

  const auto idle_workers_stay = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  boost::asio::co_spawn(accept_loop, serve_control_api(listener, hub, runtime.get_executor()), boost::asio::detached);
  accept_loop.run();
  runtime.stop();
  for (auto& thread : threads) thread.join();
  return std::nullopt;
}

}  // namespace

void run_service_main() {
  unsigned workers = platform::processor_count();
  if (workers == 0) workers = 1;
  boost::asio::io_context accept_loop(1);
  boost::asio::io_context runtime(static_cast<int>(workers));
  // The outcome is not reported anywhere; the service manager sees the process stay put.
  (void)run_service(accept_loop, runtime, workers);
}

}  // namespace keso
