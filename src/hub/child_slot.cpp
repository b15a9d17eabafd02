#include "hub/child_slot.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <new>

#include "hub/pending_completion.hpp"
#include "os/system_error.hpp"
#include "tasks/task_failures.hpp"

namespace keso {

ChildRecord::Seen ChildRecord::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void ChildRecord::set(const ChildState& state) {
  {
    std::lock_guard lock(mutex_);
    seen_.state = state;
    ++seen_.version;
  }
  changes_.notify();
}

namespace {

// The state an end makes: stopped only when our termination ended the child, even if a stop was
// under way when it ended by itself or by a signal of someone else's.
ChildState ended_state(std::uint64_t pid, const os::ExitStatus& status) {
  if (status.by_termination) return {ChildState::Phase::stopped, pid, {}};
  return {ChildState::Phase::exited, pid, status};
}

}  // namespace

// One run of a child program: its process and what the watching of its end has seen of it;
// on the hub's strand.
struct ChildSlot::ChildRun {
  ChildRun(const boost::asio::any_io_executor& strand, os::ChildProcess child)
      : process(std::move(child)), pid(process.id()), strand(strand) {}

  // Resumes the stop waiting for the task's end, if one is.
  void finish() { stop_waiting.complete(); }

  os::ChildProcess process;
  const std::uint64_t pid;
  std::weak_ptr<OutputCapture> capture;  // its standard error's, which the end waits for
  bool ended = false;      // seen to end, and reaped: nothing terminates it any more
  bool published = false;  // its end is the state the answers say
  bool failed = false;     // the task could not watch (out of memory): the stop waits instead
  const boost::asio::any_io_executor strand;
  PendingCompletion<> stop_waiting;  // a stop that waits for the end to be told
};

ChildSlot::ChildSlot(boost::asio::any_io_executor strand, LogBuffer& logs, ChangeSignal& changes,
                     std::chrono::milliseconds slow_exit)
    : strand_(std::move(strand)),
      logs_(logs),
      slow_exit_(slow_exit),
      record_(std::make_shared<ChildRecord>(changes)) {}

void ChildSlot::child_ended(const std::shared_ptr<ChildRun>& run, const std::shared_ptr<ChildRecord>& record,
                            const os::ExitStatus& status) {
  run->ended = true;
  // Its end is told only once what it wrote before it is stored, so that an answer that says it
  // ended holds its last lines: the pipe may be read only after the end is seen.
  if (const std::shared_ptr<OutputCapture> capture = run->capture.lock()) {
    try {
      capture->take_in_now([run, record, status] { tell_end(*run, *record, status); });
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  tell_end(*run, *record, status);
}

void ChildSlot::tell_end(ChildRun& run, ChildRecord& record, const os::ExitStatus& status) {
  run.published = true;
  record.set(ended_state(run.pid, status));
  run.finish();
}

// Begun right after the launch and its capture, before anything else runs on the strand.
void ChildSlot::watch(const std::shared_ptr<ChildRun>& run, const std::shared_ptr<ChildRecord>& record) {
  const auto poll = [strand = strand_, run, record] {
    try {
      boost::asio::co_spawn(strand, look_for_end(run, record), keso::RecordFailure{"child watch"});
    } catch (const std::bad_alloc&) {
      run->failed = true;  // nothing watches it: its stop waits for it instead
    }
  };
  try {
    const bool watched = run->process.watch_end(strand_, [run, record, poll](bool seen) {
      if (seen) child_ended(run, record, run->process.wait());
      else poll();
    });
    if (watched) return;
  } catch (const std::bad_alloc&) {
  }
  poll();
}

boost::asio::awaitable<void> ChildSlot::look_for_end(std::shared_ptr<ChildRun> run, std::shared_ptr<ChildRecord> record) {
  try {
    const os::ExitStatus status = co_await run->process.ended(run->strand);
    child_ended(run, record, status);
  } catch (const std::bad_alloc&) {
    run->failed = true;
    run->finish();
  }
}

boost::asio::awaitable<std::string> ChildSlot::stop_child() {
  std::optional<ChildState> unwatched_end;  // told once the drain has stored what it wrote
  if (const std::shared_ptr<ChildRun> run = std::move(run_)) {
    if (!run->ended) {
      run->process.terminate();
      if (slow_exit_.count() > 0) {
        boost::asio::steady_timer delay(strand_, slow_exit_);
        boost::system::error_code ignored;
        co_await delay.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      }
    }
    if (!run->published && !run->failed) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
          [&run](auto resume) { run->stop_waiting.keep(std::move(resume)); }, boost::asio::use_awaitable);
    }
    if (!run->published) {
      unwatched_end = ended_state(run->pid, run->process.wait());
      run->ended = run->published = true;
    }
  }
  if (capture_) {
    co_await capture_->drain_and_end();
    capture_.reset();
  }
  if (unwatched_end) record_->set(*unwatched_end);
  co_return std::string();
}

boost::asio::awaitable<ChildSlot::Started> ChildSlot::start_child(StartParams params) {
  co_await stop_child();
  const std::uint64_t first_entry = logs_.next_entry();
  std::string failure;
  bool capture_failed = false;
  try {
    auto launched = os::launch_child(params.path, params.arg);
    if (auto* child = std::get_if<os::LaunchedChild>(&launched)) {
      run_ = std::make_shared<ChildRun>(strand_, std::move(child->process));
      record_->set({ChildState::Phase::running, run_->pid, {}});
      try {
        auto capture = std::make_shared<OutputCapture>(strand_, std::move(child->standard_error), logs_);
        OutputCapture::start(capture);
        run_->capture = capture;
        capture_ = std::move(capture);
      } catch (...) {
        run_->failed = true;  // not watched: the stop below waits for it
        throw;
      }
      // The capture is there first: an end seen at once waits for what the pipe holds.
      watch(run_, record_);
      co_return Started{std::string(), first_entry};
    }
    failure = std::move(std::get<std::string>(launched));
  } catch (const std::bad_alloc&) {
    failure = os::os_error_text(os::OUT_OF_MEMORY);
    capture_failed = true;
  } catch (const boost::system::system_error& error) {  // the pipe could not join the runtime
    failure = os::os_error_text(static_cast<std::uint32_t>(error.code().value()));
    capture_failed = true;
  }
  if (capture_failed && run_) {
    // The launch succeeded but its capture could not start: the child is not left unmanaged.
    co_await stop_child();
  }
  record_->set({ChildState::Phase::failed, 0, {}});
  logs_.push_line(failure);
  co_return Started{std::move(failure), first_entry};
}

std::optional<std::uint64_t> ChildSlot::current_child_id() const {
  if (!run_) return std::nullopt;
  return run_->pid;
}

}  // namespace keso
