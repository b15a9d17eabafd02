#include "http/connection.hpp"

#include <algorithm>
#include <utility>

#include "http/connection_registry.hpp"

namespace keso::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Connection::Connection(tcp::socket& s, int descriptor, std::shared_ptr<ConnectionRegistry> registry)
    : socket_(s),
      descriptor_(descriptor),
      registry_(std::move(registry)),
      buffers_(registry_->take_buffers()),
      in_(buffers_->in),
      limits_(registry_->limits),
      deadline_(socket_.get_executor(), this, [](void* self) { static_cast<Connection*>(self)->deadline_passed(); }),
      output_(*this, buffers_->out) {
  // The idle limit, armed only once the connection waits (arm_deadline()).
  mark_idle();
  session_deadline_ = Clock::now() + limits_.idle;
  registry_->add(*this);
}

Connection::~Connection() {
  close();
  release_everything();
  registry_->remove(*this);
  registry_->give_back(std::move(buffers_));
}

void Connection::arm_deadline() { deadline_.set(std::min(session_deadline_, output_deadline_)); }

asio::awaitable<void> Connection::finish() {
  on_expiry_ = nullptr;
  co_await deadline_.stop();
}

void Connection::expire_at(Clock::time_point when) {
  session_deadline_ = when;
  arm_deadline();
}

void Connection::output_deadline(Clock::time_point when) {
  output_deadline_ = when;
  arm_deadline();
}

void Connection::deadline_passed() {
  const auto now = Clock::now();
  if (output_deadline_ <= now) {
    // The client does not take what waits on it: whatever the session is doing, it is over.
    output_deadline_ = Clock::time_point::max();
    timed_out_ = true;
    close();
  } else if (session_deadline_ <= now) {
    session_deadline_ = Clock::time_point::max();
    if (on_expiry_) {
      session_deadline_ = on_expiry_();
    } else {
      timed_out_ = true;
      close();
    }
  }
  arm_deadline();
}

asio::awaitable<error_code> Connection::read_some(std::size_t size) {
  join_reactor();
  auto [ec, got] = co_await socket_.async_read_some(in_.prepare(size), use_nothrow);
  in_.commit(got);
  co_return ec;
}

void Connection::cancel() {
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::hold(std::size_t bytes) {
  if (bytes == 0) return;
  registry_->budget().add(holdings_, bytes);
  registry_->reclaim_if_over();
}

void Connection::hold(std::shared_ptr<const std::string> text) {
  if (!text) return;
  registry_->budget().hold(holdings_, std::move(text));
  registry_->reclaim_if_over();
}

void Connection::release(std::size_t bytes) {
  if (bytes == 0) return;
  registry_->budget().remove(holdings_, bytes);
  if (holdings_.empty()) registry_->let_go(*this);
}

void Connection::release(const std::shared_ptr<const std::string>& text) {
  if (!text) return;
  registry_->budget().release(holdings_, text);
  if (holdings_.empty()) registry_->let_go(*this);
}

void Connection::release_everything() {
  registry_->budget().release_all(holdings_);
  registry_->let_go(*this);
}

bool Connection::admit_wait(std::size_t head_bytes) { return registry_->admit_wait(*this, head_bytes); }

void Connection::wait_ended(std::size_t head_bytes) { registry_->wait_ended(*this, head_bytes); }

std::size_t Connection::receive_room() const {
  const std::size_t room = in_.max_size() - in_.size();
  return std::min(room, std::max<std::size_t>(in_.capacity() - in_.size(), 1024));
}

}  // namespace keso::http::detail
