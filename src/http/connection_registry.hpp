#pragma once
// The open connections of one server, so that the longest idle can make room when descriptors
// run out, and the one stalled longest when the answer budget is passed. The registry decides
// and does the closing: on the chosen connection's strand, and only if it is still open then.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "http/answer_budget.hpp"
#include "http/connection_buffers.hpp"
#include "http/server.hpp"

namespace keso::http::detail {

class Connection;

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  explicit ConnectionRegistry(const Limits& connection_limits = {})
      : limits(connection_limits), budget_(connection_limits.answer_budget) {}

  // Every connection's limits, kept once for all of them.
  const Limits limits;

  // Beyond the descriptor budget, the longest idle connection is closed, so that a descriptor
  // is in hand for the next client.
  void add(Connection& connection);
  void remove(Connection& connection);
  std::size_t size() const;
  // Closes the connection idle for longest; false when every connection has a request in progress.
  bool close_longest_idle();

  // Connections beyond this many close the longest idle one.
  std::size_t descriptor_budget = SIZE_MAX;

  AnswerBudget& budget() { return budget_; }
  // Past the budget, closes the connection holding answers that has made the least progress for
  // longest; one at a time, the next once the one before has let go of what it held.
  void reclaim_if_over();
  // The connection holds nothing any more.
  void let_go(Connection& connection);

  // Buffers of an ended connection, or new ones; and back again when a connection ends.
  std::unique_ptr<ConnectionBuffers> take_buffers();
  void give_back(std::unique_ptr<ConnectionBuffers> buffers);

 private:
  // Closes `connection` on its strand if it is still the one of `serial` then.
  void close_later(Connection& connection);
  void close_if_open(Connection* connection, std::uint64_t serial);

  // A connection leaves the list in its destructor, under the lock, on its strand: one found in
  // the list on its strand is intact until the end of that handler. The list runs through the
  // connections themselves, so a connection costs it no allocation.
  mutable std::mutex mutex_;
  Connection* first_ = nullptr;
  std::size_t count_ = 0;
  std::uint64_t next_serial_ = 1;
  std::vector<std::unique_ptr<ConnectionBuffers>> spare_;
  AnswerBudget budget_;
  std::atomic<bool> reclaiming_{false};  // a connection is being closed for the budget
};

}  // namespace keso::http::detail
