#pragma once
// The HTTP fuzzers' clock: fake_clock.cpp defines std::chrono::steady_clock::now() in the fuzz
// executables, where it takes the place of the C++ library's, so that every deadline of the
// server, Asio's timers among them, runs on a time that passes only when the exchange's driver
// moves it on: when nothing else can happen. An input then costs no waiting, and what it does
// does not depend on how fast the machine runs.
//
// Asio's reactor must then look at its timers on each poll rather than wait on a timerfd, which
// would count real time: fake_clock.cpp also defines timerfd_create() to fail, as on a system
// without it, which Asio then does (it has no switch of its own for that in Boost 1.81).
#include <chrono>

namespace keso::fuzz {

// Moves the fake time on; it never goes back.
void advance_fake_clock(std::chrono::steady_clock::duration by);

}  // namespace keso::fuzz
