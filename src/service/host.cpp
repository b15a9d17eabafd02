#include "service/host.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <string>

#include "api/control_api.hpp"
#include "hub/hub.hpp"
#include "os/system_error.hpp"

namespace keso {
namespace {

// The stop request, from the control handler's thread to the service-main thread. Either may
// come first: on Linux a SIGTERM can arrive before the accept loop runs, and a loop stopped
// before it runs returns at once.
std::atomic<bool> stop_requested{false};
std::atomic<boost::asio::io_context*> stop_target{nullptr};
std::atomic<int> process_exit_code{0};

// Each failure that ends the service is reported once: the bind failure with its line, any other
// with the text of its exit code as the service ends.
std::atomic<bool> failure_event_reported{false};

void report_failure_event(std::string_view text) {
  failure_event_reported.store(true);
  platform::report_failure_event(text);
}

void request_stop() {
  stop_requested.store(true);
  if (auto* loop = stop_target.load()) loop->stop();
}

// A failure never reports 0, which would read as a clean stop.
std::uint32_t failure_code(std::uint32_t code) { return code != 0 ? code : platform::unexpected_end_code(); }

std::uint32_t exit_code_of(const ServiceError& error) {
  if (const auto* os = std::get_if<ServiceError::Os>(&error.value)) return failure_code(os->code);
  return platform::unexpected_end_code();
}

// What the serving loop's end carried: a system error, memory running out, or nothing known.
std::uint32_t exit_code_of(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code().category() == boost::system::system_category())
      return failure_code(static_cast<std::uint32_t>(e.code().value()));
  } catch (const std::bad_alloc&) {
    return os::OUT_OF_MEMORY;
  } catch (...) {
  }
  return platform::unexpected_end_code();
}

// The runtime's threads, made before the service says it is running: a service that cannot have
// them (a limit on a user's processes, memory running out) fails its start with the reason,
// instead of reporting running and then dying as it makes them. Idle until work arrives.
std::optional<ServiceError> start_runtime_threads(boost::asio::io_context& runtime, unsigned workers) {
  try {
    // Asio on Windows gives the timers a thread of their own, made with the first timer.
    const boost::asio::steady_timer first_timer(runtime);
  } catch (...) {
    return ServiceError::os(exit_code_of(std::current_exception()));
  }
  for (unsigned i = 0; i < workers; ++i) {
    auto error = platform::start_thread([&runtime] {
      const auto idle_workers_stay = boost::asio::make_work_guard(runtime);
      runtime.run();
    });
    if (error) return error;
  }
  return std::nullopt;
}

// The accept loop runs on a strand of its own, where the stop reaches it as a cancellation: it
// closes its listener itself, so that nothing touches the listener from two threads. The stop
// waits a moment for that: a start right after the stopped report must be able to bind the port.
struct ServingLoop {
  explicit ServingLoop(boost::asio::io_context& runtime) : strand(boost::asio::make_strand(runtime)) {}

  void stop_and_wait() {
    boost::asio::post(strand, [this] { stop.emit(boost::asio::cancellation_type::terminal); });
    ended_future.wait_for(std::chrono::seconds(1));
  }

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::cancellation_signal stop;
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
};

// Serves until the stop control or a failure; the exit code to report with SERVICE_STOPPED
// (0 after a stop). This thread only waits: the accept loop, connections, requests and handlers
// all run on the workers, a connection on the worker that accepted it, so a pool of one worker
// (one CPU) serves everything on one thread without handing work from thread to thread.
std::uint32_t serve_until_stopped(boost::asio::io_context& main_loop, unsigned workers) {
  if (auto error = platform::register_control_handler()) return exit_code_of(*error);
  // Never destroyed, nor their threads joined: the process ends around them, and the child
  // keeps running.
  auto& runtime = *new boost::asio::io_context(static_cast<int>(workers));
  if (auto error = start_runtime_threads(runtime, workers)) {
    platform::write_standard_error(error_line(*error));
    return exit_code_of(*error);
  }
  // The listener is bound before the service says it is running, so a taken port shows as a
  // failed start with its reason rather than as a running service that then dies. It closes
  // on every way out.
  auto& listener = *new boost::asio::ip::tcp::acceptor(runtime);
  http::ListenFailure failure;
  if (!open_control_listener(listener, failure)) {
    const std::string line = bind_error_text(failure);
    platform::write_standard_error(line + "\n");
    report_failure_event(line);
    return failure_code(failure.os_code);
  }
  if (stop_requested.load()) {
    listener.close();
    return 0;
  }
  Hub& hub = *new Hub(runtime.get_executor());
  if (auto error = platform::report_running()) {
    listener.close();
    return exit_code_of(*error);
  }

  std::exception_ptr serving_error;
  auto& serving = *new ServingLoop(runtime);
  boost::asio::co_spawn(serving.strand, serve_control_api(listener, hub, runtime.get_executor()),
                        boost::asio::bind_cancellation_slot(
                            serving.stop.slot(), [&main_loop, &serving_error, &serving](std::exception_ptr error) {
                              serving.ended.set_value();
                              boost::asio::post(main_loop, [&main_loop, &serving_error, error] {
                                serving_error = error;
                                main_loop.stop();
                              });
                            }));
  {
    const auto stay_until_stopped = boost::asio::make_work_guard(main_loop);
    main_loop.run();
  }
  serving.stop_and_wait();
  if (stop_requested.load()) return 0;
  return exit_code_of(serving_error);
}

// Nothing is cleaned up beyond the listener: open requests are cut off when the process ends,
// and the child keeps running.
[[noreturn]] void end_service(std::uint32_t service_exit_code) {
  const int code = service_exit_code == 0 ? 0 : 1;
  process_exit_code.store(code);
  platform::flush_standard_output_if_free();
  platform::release_socket_library();
  if (service_exit_code != 0 && !failure_event_reported.load())
    report_failure_event("the service ended on a failure: " +
                         render_os_error(service_exit_code, service_error_message(service_exit_code)));
  platform::report_stopped(service_exit_code);
  platform::exit_process(code);
}

}  // namespace

ControlDecision decide_control(std::uint32_t control) {
  if (control == CONTROL_STOP) return {true, NO_ERROR_RESULT};
  if (control == CONTROL_INTERROGATE) return {false, NO_ERROR_RESULT};
  return {false, CALL_NOT_IMPLEMENTED};
}

std::uint32_t handle_control(std::uint32_t control) {
  const ControlDecision decision = decide_control(control);
  if (decision.stop) {
    // The service manager's contract: say the stop is under way and return; the service-main
    // thread reports the end. A handler that ended the process itself would leave the manager
    // with a broken connection, which its tools report as a failed stop.
    platform::report_stop_pending();
    request_stop();
  }
  return decision.result;
}

void run_service_main() {
  unsigned workers = platform::processor_count();
  if (workers == 0) workers = 1;
  boost::asio::io_context main_loop(1);
  stop_target.store(&main_loop);
  if (stop_requested.load()) main_loop.stop();
  end_service(serve_until_stopped(main_loop, workers));
}

int exit_code_after_stopped() { return process_exit_code.load(); }

}  // namespace keso
