#include "http/connection_registry.hpp"

#include <boost/asio/post.hpp>

#include "http/connection.hpp"

namespace keso::http::detail {

namespace {

// Buffers of ended connections kept for new ones.
constexpr std::size_t kept_buffers = 64;
// What a connection holds besides what the budget counts (its frame, socket and buffers), as the
// memory return estimates it.
constexpr std::size_t connection_estimate = 8 * 1024;

}  // namespace

void ConnectionRegistry::add(Connection& connection) {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    connection.next_ = first_;
    if (first_) first_->previous_ = &connection;
    first_ = &connection;
    connection.serial_ = next_serial_++;
    if (free_slots_.empty()) {
      connection.slot_ = slots_.size();
      slots_.push_back(&connection);
    } else {
      connection.slot_ = free_slots_.back();
      free_slots_.pop_back();
      slots_[connection.slot_] = &connection;
    }
    count = ++count_;
    connections_.store(count, std::memory_order_relaxed);
  }
  if (memory_) memory_->held(count * connection_estimate + budget_.held());
  if (count > descriptor_budget) make_room(&connection);
}

void ConnectionRegistry::remove(Connection& connection) {
  {
    std::lock_guard lock(mutex_);
    if (connection.serial_ == 0) return;
    unlink(connection);
  }
  note_held();
}

void ConnectionRegistry::note_held() {
  if (memory_) memory_->held(connections_.load(std::memory_order_relaxed) * connection_estimate + budget_.held());
}

// Under the lock.
void ConnectionRegistry::unlink(Connection& connection) {
  if (connection.previous_) connection.previous_->next_ = connection.next_;
  else first_ = connection.next_;
  if (connection.next_) connection.next_->previous_ = connection.previous_;
  unlink_waiting(connection);
  slots_[connection.slot_] = nullptr;
  free_slots_.push_back(connection.slot_);
  connection.serial_ = 0;
  connections_.store(--count_, std::memory_order_relaxed);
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

// Called under the lock, with `connection` registered.
template <typename Action>
void ConnectionRegistry::later_on(Connection& connection, Action action) {
  boost::asio::post(connection.executor(), [self = shared_from_this(), slot = connection.slot_,
                                            serial = connection.serial_, action = std::move(action)] {
    Connection* c = nullptr;
    {
      std::lock_guard lock(self->mutex_);
      // The slot may have a newer connection by now: only the one chosen is acted on.
      if (slot < self->slots_.size() && self->slots_[slot] && self->slots_[slot]->serial_ == serial) c = self->slots_[slot];
    }
    // On its strand it cannot end before this handler does.
    if (c) action(*c);
  });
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
  later_on(*stalled, [](Connection& c) { c.close(); });
}

void ConnectionRegistry::let_go(Connection& connection) {
  note_held();
  if (!connection.reclaiming_.exchange(false)) return;
  reclaiming_.store(false);
  reclaim_if_over();  // the next, if what it let go was not enough
}

bool ConnectionRegistry::make_room(const Connection* newcomer) {
  std::lock_guard lock(mutex_);
  Connection* chosen = nullptr;
  for (Connection* c = first_; c; c = c->next_) {
    const Clock::rep idle = c->idle_since();
    if (c != newcomer && idle != 0 && (!chosen || idle < chosen->idle_since())) chosen = c;
  }
  if (chosen) {
    chosen->mark_busy();  // not chosen twice
    later_on(*chosen, [](Connection& c) { c.close(); });
    return true;
  }
  // Every other connection has a request in progress: waiting answers are the ones that can be
  // given at once, as at the end of their wait. Their connection closes once they are out.
  Connection* waiting = first_waiting_;
  if (!waiting || waiting == newcomer) return false;
  unlink_waiting(*waiting);  // not chosen twice
  later_on(*waiting, [](Connection& c) { c.end_waits(); });
  return true;
}

bool ConnectionRegistry::admit_wait(Connection& connection, std::size_t head_bytes) {
  if (!budget_.admit_wait(head_bytes + waiting_answer_cost, limits.waiting_answers)) return false;
  if (connection.waits_++ == 0) {
    std::lock_guard lock(mutex_);
    connection.previous_waiting_ = last_waiting_;
    connection.next_waiting_ = nullptr;
    if (last_waiting_) last_waiting_->next_waiting_ = &connection;
    else first_waiting_ = &connection;
    last_waiting_ = &connection;
    connection.waiting_listed_ = true;
  }
  return true;
}

void ConnectionRegistry::wait_ended(Connection& connection, std::size_t head_bytes) {
  budget_.end_wait(head_bytes + waiting_answer_cost);
  if (--connection.waits_ == 0) {
    std::lock_guard lock(mutex_);
    unlink_waiting(connection);
  }
  note_held();
}

// Under the lock.
void ConnectionRegistry::unlink_waiting(Connection& connection) {
  if (!connection.waiting_listed_) return;
  if (connection.previous_waiting_) connection.previous_waiting_->next_waiting_ = connection.next_waiting_;
  else first_waiting_ = connection.next_waiting_;
  if (connection.next_waiting_) connection.next_waiting_->previous_waiting_ = connection.previous_waiting_;
  else last_waiting_ = connection.previous_waiting_;
  connection.previous_waiting_ = connection.next_waiting_ = nullptr;
  connection.waiting_listed_ = false;
}

}  // namespace keso::http::detail
