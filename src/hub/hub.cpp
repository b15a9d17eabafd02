#include "hub/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tasks/task_failures.hpp"

namespace keso {

Hub::Hub(const boost::asio::io_context::executor_type& executor, HubOptions options)
    : strand_(boost::asio::make_strand(executor)), slot_(strand_, logs_, changes_, options.slow_exit) {}

HubView Hub::view() const {
  HubView view;
  view.change = changes_.version();
  const ChildRecord::Seen seen = slot_.state();
  view.child = seen.state;
  view.child_version = seen.version;
  view.logs = logs_.snapshot();
  return view;
}

std::optional<std::uint64_t> Hub::current_child_id() const {
  const std::uint64_t id = current_id_.load();
  if (id == 0) return std::nullopt;
  return id;
}

void Hub::submit(Command command) {
  const auto& done = std::visit([](const auto& c) -> const Completion& { return c.done; }, command);
  auto caller = boost::asio::prefer(boost::asio::get_associated_executor(done, strand_),
                                    boost::asio::execution::outstanding_work.tracked);
  Queued queued{std::move(command), std::move(caller)};
  // Dispatched: on a thread of the runtime with the strand free, the command begins at once
  // instead of in a later turn (a pass of the reactor saved per command); its completion may
  // then come before this returns, which the caller's completion handler allows.
  boost::asio::dispatch(strand_, [this, queued = std::move(queued)]() mutable {
    queue_.push_back(std::move(queued));
    if (!working_) start_worker();
  });
}

void Hub::start_worker() {
  working_ = true;
  // The worker ends once the queue is empty, saying so itself; should it fail instead (out of
  // memory), the commands still queued get a worker of their own.
  boost::asio::co_spawn(strand_, work(), [this](const std::exception_ptr& failure) {
    if (!failure) return;
    RecordFailure{"hub worker"}(failure);
    working_ = false;
    if (!queue_.empty()) start_worker();
  });
}

boost::asio::awaitable<void> Hub::work() {
  while (!queue_.empty()) {
    Queued queued = std::move(queue_.front());
    queue_.pop_front();
    Command& command = queued.command;
    std::exception_ptr failure;
    CommandOutcome outcome;
    try {
      outcome = co_await run(command);
    } catch (...) {
      failure = std::current_exception();
    }
    current_id_.store(slot_.current_child_id().value_or(0));
    Completion done = std::visit([](auto& c) { return std::move(c.done); }, command);
    // On the caller's own executor: its continuation does not hold up the next command.
    boost::asio::dispatch(queued.caller, [done = std::move(done), failure, outcome = std::move(outcome)]() mutable {
      std::move(done)(failure, std::move(outcome));
    });
  }
  working_ = false;
}

boost::asio::awaitable<CommandOutcome> Hub::run(Command& command) {
  CommandOutcome outcome;
  if (auto* start = std::get_if<StartCommand>(&command)) {
    ChildSlot::Started started = co_await slot_.start_child(std::move(start->params));
    outcome.text = std::move(started.text);
    outcome.next_entry = started.first_entry;
  } else {
    outcome.text = co_await slot_.stop_child();
    outcome.next_entry = logs_.next_entry();
  }
  outcome.child = slot_.state().state;
  co_return outcome;
}

}  // namespace keso
