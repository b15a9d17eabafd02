// The connection's one deadline: a timer that sleeps exactly until it and is re-armed only when
// it moves nearer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "http/deadline.hpp"

namespace {

namespace asio = boost::asio;
using keso::http::detail::Deadline;
using Clock = Deadline::Clock;
using namespace std::chrono_literals;

TEST(Deadline, OnlyANearerDeadlineReArmsTheTimer) {
  asio::io_context io;
  Deadline deadline(io.get_executor(), [] {});
  const auto now = Clock::now();
  EXPECT_EQ(deadline.armed_for(), Clock::time_point::max());
  deadline.set(now + 1h);
  EXPECT_EQ(deadline.armed_for(), now + 1h);
  deadline.set(now + 2h);  // later: the pending wait stays, and looks again when it ends
  EXPECT_EQ(deadline.armed_for(), now + 1h);
  EXPECT_EQ(deadline.when(), now + 2h);
  deadline.set(now + 30min);
  EXPECT_EQ(deadline.armed_for(), now + 30min);
  deadline.clear();
  EXPECT_EQ(deadline.armed_for(), now + 30min);
  EXPECT_EQ(deadline.when(), Clock::time_point::max());
  bool stopped = false;
  asio::co_spawn(io, deadline.stop(), [&](std::exception_ptr) { stopped = true; });
  io.run();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(deadline.wakes(), 0u);
}

TEST(Deadline, PassesOnceAtTheLatestInstantItWasSetTo) {
  asio::io_context io;
  std::vector<Clock::time_point> passed_at;
  Deadline deadline(io.get_executor(), [&] { passed_at.push_back(Clock::now()); });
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
  asio::io_context io;
  int passed = 0;
  Deadline deadline(io.get_executor(), [&] { ++passed; });
  deadline.set(Clock::now() + 1h);
  deadline.set(Clock::now() + 5ms);
  io.run_for(5s);  // ends as soon as nothing is pending
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(deadline.wakes(), 1u);  // the replaced wait does not count
}

TEST(Deadline, WhatPassesMaySetTheNextOne) {
  asio::io_context io;
  int passed = 0;
  std::unique_ptr<Deadline> deadline;
  deadline = std::make_unique<Deadline>(io.get_executor(), [&] {
    if (++passed < 3) deadline->set(Clock::now() + 1ms);
  });
  deadline->set(Clock::now() + 1ms);
  io.run();
  EXPECT_EQ(passed, 3);
}

// After stop() nothing refers to the owner: it may be destroyed at once, with a wait pending and
// with one that has already ended and waits for its turn.
TEST(Deadline, StopEndsThePendingWaitBeforeTheOwnerGoes) {
  for (const auto delay : {Clock::duration(1h), Clock::duration(0)}) {
    asio::io_context io;
    int passed = 0;
    auto deadline = std::make_unique<Deadline>(io.get_executor(), [&] { ++passed; });
    deadline->set(Clock::now() + delay);
    if (delay == Clock::duration(0)) {
      io.poll_one();  // let it expire; its handler may be queued
      io.restart();
    }
    asio::co_spawn(io, deadline->stop(), [&](std::exception_ptr) { deadline.reset(); });
    io.run_for(5s);
    EXPECT_EQ(deadline, nullptr);
    EXPECT_LE(passed, 1);
  }
}

}  // namespace
