#include "http/connection.hpp"

#include <algorithm>
#include <utility>

#include "http/connection_registry.hpp"

namespace keso::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Connection::Connection(tcp::socket& s, int descriptor, std::shared_ptr<ConnectionRegistry> registry)
    : socket(s),
      descriptor_(descriptor),
      registry_(std::move(registry)),
      buffers_(registry_->take_buffers()),
      in(buffers_->in),
      limits(registry_->limits),
      deadline_(socket.get_executor(), this, [](void* self) { static_cast<Connection*>(self)->deadline_passed(); }),
      output_(*this, buffers_->out) {
  // The idle limit, armed only once the connection waits (arm_deadline()).
  mark_idle();
  session_deadline_ = Clock::now() + limits.idle;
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
  on_expiry = nullptr;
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
    timed_out = true;
    close();
  } else if (session_deadline_ <= now) {
    session_deadline_ = Clock::time_point::max();
    if (on_expiry) {
      session_deadline_ = on_expiry();
    } else {
      timed_out = true;
      close();
    }
  }
  arm_deadline();
}

void Connection::waiting_for_request() {
  head_began_ = Clock::time_point::max();
  mark_idle();
  expire_after(limits.idle);
}

void Connection::head_arriving() {
  if (head_began_ != Clock::time_point::max() || in.size() == 0) return;
  head_began_ = Clock::now();
  mark_busy();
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
  const std::size_t room = in.max_size() - in.size();
  return std::min(room, std::max<std::size_t>(in.capacity() - in.size(), 1024));
}

}  // namespace keso::http::detail
