#include "hub/hub.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace keso {

Hub::Hub(const boost::asio::io_context::executor_type& executor, HubOptions options)
    : strand_(boost::asio::make_strand(executor)), slot_(strand_, logs_, changes_, options.slow_exit) {}

HubView Hub::view() const {
  HubView view;
  const ChildRecord::Seen seen = slot_.state();
  view.child = seen.state;
  view.child_version = seen.version;
  view.logs = logs_.snapshot();
  return view;
}

std::optional<std::uint64_t> Hub::held_child_id() const {
  const std::uint64_t id = held_id_.load();
  if (id == 0) return std::nullopt;
  return id;
}

boost::asio::awaitable<CommandOutcome> Hub::command(Command kind, StartParams params) {
  if (busy_) {
    auto turn = std::make_shared<boost::asio::steady_timer>(strand_, boost::asio::steady_timer::time_point::max());
    waiting_.push_back(turn);
    boost::system::error_code ignored;
    co_await turn->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  busy_ = true;
  // The next command's turn comes however this one ends.
  struct NextTurn {
    Hub& hub;
    ~NextTurn() {
      hub.held_id_.store(hub.slot_.held_child_id().value_or(0));
      if (hub.waiting_.empty()) {
        hub.busy_ = false;
        return;
      }
      hub.waiting_.front()->cancel();
      hub.waiting_.pop_front();
    }
  } next_turn{*this};
  CommandOutcome outcome;
  if (kind == Command::start) {
    co_await slot_.stop_child();
    outcome.next_entry = logs_.next_entry();
    outcome.text = co_await slot_.start_child(std::move(params));
  } else {
    outcome.text = co_await slot_.stop_child();
    outcome.next_entry = logs_.next_entry();
  }
  outcome.child = slot_.state().state;
  co_return outcome;
}

}  // namespace keso
