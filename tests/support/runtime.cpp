#include "runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <thread>

#include <gtest/gtest.h>

namespace keso::test {

boost::asio::io_context& runtime() {
  static boost::asio::io_context& made = [] () -> boost::asio::io_context& {
    auto* io = new boost::asio::io_context(runtime_workers);
    for (int i = 0; i < runtime_workers; ++i)
      std::thread([io] {
        const auto idle_workers_stay = boost::asio::make_work_guard(*io);
        io->run();
      }).detach();
    return *io;
  }();
  return made;
}

boost::asio::io_context& own_thread_context() {
  // A context stops when its run runs out of work; a new one is not stopped, nor used yet.
  static boost::asio::io_context* current = nullptr;
  if (current && !current->stopped()) {
    ADD_FAILURE() << "the test before left work in its context (its run timed out); that context is left as it is";
    current = nullptr;
  }
  if (!current) {
    current = new boost::asio::io_context(1);
    current->stop();  // so that restart() below readies it as it readies a used one
  }
  current->restart();
  return *current;
}

}  // namespace keso::test
