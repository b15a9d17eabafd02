// The connection's one deadline: a timer that sleeps exactly until it and is re-armed only when
// it moves nearer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "http/deadline.hpp"
#include "runtime.hpp"

namespace {

namespace asio = boost::asio;
using keso::http::detail::Deadline;
using keso::test::own_thread_context;
using Clock = Deadline::Clock;
using namespace std::chrono_literals;

// A deadline whose passing runs `passed`.
struct Watched {
  template <typename F>
  Watched(asio::io_context& io, F f)
      : passed(std::move(f)), deadline(io.get_executor(), this, [](void* self) { static_cast<Watched*>(self)->passed(); }) {}
  std::function<void()> passed;
  Deadline deadline;
};

TEST(Deadline, OnlyANearerDeadlineReArmsTheTimer) {
  asio::io_context& io = own_thread_context();
  Watched watched(io, [] {});
  Deadline& deadline = watched.deadline;
  const auto now = Clock::now();
  EXPECT_EQ(deadline.armed_for(), Clock::time_point::max());
  deadline.set(now + 1h);
  EXPECT_EQ(deadline.armed_for(), now + 1h);
  deadline.set(now + 2h);  // later: the pending wait stays, and looks again when it ends
  EXPECT_EQ(deadline.armed_for(), now + 1h);
  EXPECT_EQ(deadline.when(), now + 2h);
  deadline.set(now + 30min);
  EXPECT_EQ(deadline.armed_for(), now + 30min);
  bool stopped = false;
  asio::co_spawn(io, deadline.stop(), [&](std::exception_ptr) { stopped = true; });
  io.run();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(deadline.wakes(), 0u);
}

TEST(Deadline, PassesOnceAtTheLatestInstantItWasSetTo) {
  asio::io_context& io = own_thread_context();
  std::vector<Clock::time_point> passed_at;
  Watched watched(io, [&] { passed_at.push_back(Clock::now()); });
  Deadline& deadline = watched.deadline;
  const auto later = Clock::now() + 40ms;
  deadline.set(Clock::now() + 10ms);
  deadline.set(later);
  io.run();
  ASSERT_EQ(passed_at.size(), 1u);
  EXPECT_GE(passed_at[0], later);
  EXPECT_LE(deadline.wakes(), 2u);  // the early wait found nothing due and slept on (or, late, found it due)
  EXPECT_EQ(deadline.armed_for(), Clock::time_point::max());
}

TEST(Deadline, ANearerDeadlineReplacesThePendingWait) {
  asio::io_context& io = own_thread_context();
  int passed = 0;
  Watched watched(io, [&] { ++passed; });
  Deadline& deadline = watched.deadline;
  deadline.set(Clock::now() + 1h);
  deadline.set(Clock::now() + 5ms);
  io.run_for(5s);  // ends as soon as nothing is pending
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(deadline.wakes(), 1u);  // the replaced wait does not count
}

TEST(Deadline, WhatPassesMaySetTheNextOne) {
  asio::io_context& io = own_thread_context();
  int passed = 0;
  std::unique_ptr<Watched> watched;
  watched = std::make_unique<Watched>(io, [&] {
    if (++passed < 3) watched->deadline.set(Clock::now() + 1ms);
  });
  watched->deadline.set(Clock::now() + 1ms);
  io.run();
  EXPECT_EQ(passed, 3);
}

// After stop() nothing refers to the owner: it may be destroyed at once, with a wait pending and
// with one that has already ended and waits for its turn.
TEST(Deadline, StopEndsThePendingWaitBeforeTheOwnerGoes) {
  for (const auto delay : {Clock::duration(1h), Clock::duration(0)}) {
    asio::io_context& io = own_thread_context();
    int passed = 0;
    auto watched = std::make_unique<Watched>(io, [&] { ++passed; });
    watched->deadline.set(Clock::now() + delay);
    if (delay == Clock::duration(0)) {
      io.poll_one();  // let it expire; its handler may be queued
      io.restart();
    }
    asio::co_spawn(io, watched->deadline.stop(), [&](std::exception_ptr) { watched.reset(); });
    io.run_for(5s);
    EXPECT_EQ(watched, nullptr);
    EXPECT_LE(passed, 1);
  }
}

}  // namespace
