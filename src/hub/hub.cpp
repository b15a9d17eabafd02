#include "hub/hub.hpp"

#include <future>
#include <system_error>

#include "os/system_error.hpp"

namespace keso {

std::variant<std::unique_ptr<Hub>, std::uint32_t> Hub::create(Options options) {
  auto waiter = os::Waiter::create();
  if (auto* code = std::get_if<std::uint32_t>(&waiter)) return *code;
  std::unique_ptr<Hub> hub(new Hub(options, std::move(std::get<std::unique_ptr<os::Waiter>>(waiter))));
  try {
    hub->thread_ = std::thread([raw = hub.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return static_cast<std::uint32_t>(error.code().value());
  }
  return hub;
}

Hub::Hub(Options options, std::unique_ptr<os::Waiter> waiter)
    : slot_(logs_, options.slow_exit), waiter_(std::move(waiter)) {}

Hub::~Hub() {
  if (thread_.joinable()) {
    submit(Command::quit, {}, {});
    thread_.join();
  }
}

void Hub::submit(Command::Kind kind, StartParams params, detail::Completion done) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(Command{kind, std::move(params), std::move(done)});
  }
  if (kind != Command::quit) slot_.terminate_held_child();
  waiter_->wake();
}

std::string Hub::wait_for(Command::Kind kind, StartParams params) {
  std::promise<std::string> reply;
  auto answered = reply.get_future();
  submit(kind, std::move(params), detail::Completion([&reply](std::string text) { reply.set_value(std::move(text)); }));
  return answered.get();
}

std::string Hub::start_child(StartParams params) { return wait_for(Command::start, std::move(params)); }

std::string Hub::stop_child() { return wait_for(Command::stop, {}); }

std::optional<std::uint64_t> Hub::held_child_id() const {
  const std::uint64_t id = held_id_.load();
  if (id == 0) return std::nullopt;
  return id;
}

// The one loop of the hub's thread: commands, and the reads of the capture between them.
void Hub::run() noexcept {
  for (;;) {
    OutputCapture* capture = slot_.capture();
    os::PipeReader* reader = capture ? capture->reader_to_wait_for() : nullptr;
    if (capture && !reader) {  // the capture ended as its read began
      slot_.release_ended_capture();
      continue;
    }
    const os::Waiter::Event event = waiter_->wait(reader);
    if (capture && event.read.status != os::PipeReader::Result::pending) {
      capture->completed(event.read);
      slot_.release_ended_capture();
    }
    if (event.woken && !run_commands()) return;
  }
}

bool Hub::run_commands() noexcept {
  std::deque<Command> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(commands_);
  }
  for (Command& command : batch) {
    if (command.kind == Command::quit) {
      slot_.stop_child();
      return false;
    }
    std::string text;
    try {
      text = command.kind == Command::start ? slot_.start_child(std::move(command.params)) : slot_.stop_child();
    } catch (...) {
      text = "out of memory";  // short enough to need no allocation of its own
    }
    held_id_.store(slot_.held_child_id().value_or(0));
    try {
      command.done(std::move(text));
    } catch (...) {
      // Memory ran out handing the answer over; the request it belongs to is cut off.
    }
  }
  return true;
}

}  // namespace keso
