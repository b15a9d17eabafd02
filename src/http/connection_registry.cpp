#include "http/connection_registry.hpp"

#include <boost/asio/post.hpp>

#include "http/connection.hpp"

namespace keso::http::detail {

namespace {

// Buffers of ended connections kept for new ones.
constexpr std::size_t kept_buffers = 64;

}  // namespace

void ConnectionRegistry::add(Connection& connection) {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    connection.next_ = first_;
    if (first_) first_->previous_ = &connection;
    first_ = &connection;
    connection.serial_ = next_serial_++;
    count = ++count_;
  }
  if (count > descriptor_budget) close_longest_idle();
}

void ConnectionRegistry::remove(Connection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.serial_ == 0) return;
  if (connection.previous_) connection.previous_->next_ = connection.next_;
  else first_ = connection.next_;
  if (connection.next_) connection.next_->previous_ = connection.previous_;
  connection.serial_ = 0;
  --count_;
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::unique_ptr<ConnectionBuffers> ConnectionRegistry::take_buffers() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      auto buffers = std::move(spare_.back());
      spare_.pop_back();
      return buffers;
    }
  }
  return std::make_unique<ConnectionBuffers>();
}

void ConnectionRegistry::give_back(std::unique_ptr<ConnectionBuffers> buffers) {
  buffers->reset();  // outside the lock: it may release shared bodies
  std::lock_guard lock(mutex_);
  if (spare_.size() < kept_buffers) spare_.push_back(std::move(buffers));
}

// Called under the lock, with `connection` in the list.
void ConnectionRegistry::close_later(Connection& connection) {
  boost::asio::post(connection.socket.get_executor(),
                    [self = shared_from_this(), c = &connection, serial = connection.serial_] {
                      self->close_if_open(c, serial);
                    });
}

void ConnectionRegistry::close_if_open(Connection* connection, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  for (Connection* c = first_; c; c = c->next_) {
    if (c != connection) continue;
    // The same address may hold a newer connection: only the one chosen is closed.
    if (c->serial_ == serial) c->close();
    return;
  }
}

void ConnectionRegistry::reclaim_if_over() {
  if (!budget_.over() || reclaiming_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  Connection* stalled = nullptr;
  for (Connection* c = first_; c; c = c->next_) {
    const Clock::rep since = c->holdings_.stalled_since();
    if (since != 0 && !c->reclaiming_.load() && (!stalled || since < stalled->holdings_.stalled_since())) stalled = c;
  }
  if (!stalled) {
    reclaiming_.store(false);
    return;
  }
  stalled->reclaiming_.store(true);
  close_later(*stalled);
}

void ConnectionRegistry::let_go(Connection& connection) {
  if (!connection.reclaiming_.exchange(false)) return;
  reclaiming_.store(false);
  reclaim_if_over();  // the next, if what it let go was not enough
}

bool ConnectionRegistry::close_longest_idle() {
  std::lock_guard lock(mutex_);
  Connection* chosen = nullptr;
  for (Connection* c = first_; c; c = c->next_) {
    const Clock::rep idle = c->idle_since();
    if (idle != 0 && (!chosen || idle < chosen->idle_since())) chosen = c;
  }
  if (!chosen) return false;
  chosen->mark_busy();  // not chosen twice
  close_later(*chosen);
  return true;
}

}  // namespace keso::http::detail
