#pragma once
// The open connections of one server, so that one can make room when descriptors run out (the
// longest idle, or else the one waiting longest on its waiting answers) and the one stalled
// longest when the answer budget is passed. The registry decides and does the closing: on the
// chosen connection's strand, and only if it is still open then.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "http/answer_budget.hpp"
#include "http/connection_buffers.hpp"
#include "http/memory_return.hpp"
#include "http/server.hpp"

namespace keso::http::detail {

class Connection;

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  explicit ConnectionRegistry(const Limits& connection_limits = {})
      : limits(connection_limits), budget_(connection_limits.answer_budget) {}

  // Every connection's limits, kept once for all of them.
  const Limits limits;

  // Beyond the descriptor budget, a connection makes room for the newcomer (see make_room).
  void add(Connection& connection);
  void remove(Connection& connection);
  // Frees a descriptor for a new client, never the newcomer's own: closes the connection idle for
  // longest or, when every connection has a request in progress, ends at once the waiting answers
  // of the connection that has waited longest, which then closes. False when neither is there.
  bool make_room(const Connection* newcomer = nullptr);

  // Connections beyond this many make room for the next.
  std::size_t descriptor_budget = SIZE_MAX;

  AnswerBudget& budget() { return budget_; }
  // Past the budget, closes the connection holding answers that has made the least progress for
  // longest; one at a time, the next once the one before has let go of what it held.
  void reclaim_if_over();
  // The connection holds nothing any more.
  void let_go(Connection& connection);

  // A waiting answer of the connection, whose request head holds `head_bytes`, may begin: false
  // beyond the bound on waiting answers (Limits::waiting_answers), which it then does not count
  // against. It is counted at its head and `waiting_answer_cost`.
  bool admit_wait(Connection& connection, std::size_t head_bytes);
  void wait_ended(Connection& connection, std::size_t head_bytes);
  std::size_t waiting_answers() const { return budget_.waits(); }

  // From now on, memory that the server no longer holds goes back to the system, on `executor`.
  void return_memory_on(const boost::asio::any_io_executor& executor) {
    memory_ = std::make_shared<MemoryReturn>(executor);
  }

  // Buffers of an ended connection, or new ones; and back again when a connection ends.
  std::unique_ptr<ConnectionBuffers> take_buffers();
  void give_back(std::unique_ptr<ConnectionBuffers> buffers);

 private:
  // Runs `action` on the connection's strand if it is still the one it is now then.
  template <typename Action>
  void later_on(Connection& connection, Action action);
  void unlink(Connection& connection);
  void unlink_waiting(Connection& connection);
  // Something was let go: the memory return judges what is held now.
  void note_held();

  // A connection leaves the registry in its destructor, under the lock, on its strand: one found
  // here on its strand is intact until the end of that handler. The lists run through the
  // connections themselves, so a connection costs them no allocation.
  mutable std::mutex mutex_;
  Connection* first_ = nullptr;
  std::size_t count_ = 0;
  // Each connection's place, so that one chosen earlier is found again without a search: a slot
  // has only an open connection, which then is intact under the lock.
  std::vector<Connection*> slots_;
  std::vector<std::size_t> free_slots_;
  // Connections with waiting answers, the one waiting longest first.
  Connection* first_waiting_ = nullptr;
  Connection* last_waiting_ = nullptr;
  std::uint64_t next_serial_ = 1;
  std::vector<std::unique_ptr<ConnectionBuffers>> spare_;
  AnswerBudget budget_;
  std::atomic<bool> reclaiming_{false};  // a connection is being closed for the budget
  std::shared_ptr<MemoryReturn> memory_;
  std::atomic<std::size_t> connections_{0};  // count_, read without the lock
};

}  // namespace keso::http::detail
