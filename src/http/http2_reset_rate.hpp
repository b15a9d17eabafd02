#pragma once
// How fast one HTTP/2 connection may have streams reset: by its client's RST_STREAM, or by the
// server refusing or rejecting a stream the client opened. A stream reset as soon as it opens
// costs the client nothing, and the limit on concurrent streams never slows it (the rapid
// reset flood, CVE-2023-44487); an honest client resets a stream now and then, or has a few
// refused when it opens more than the limit before our SETTINGS reach it.
//
// A token bucket: 1,000 resets at once, and 100 more each second, kept as the time at which the
// bucket would be full again (each reset moves it on by a hundredth of a second), so that it is
// exact and needs no sweep.
#include <algorithm>
#include <chrono>
#include <cstddef>

namespace keso::http::detail::h2 {

class ResetRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t burst = 1000;
  static constexpr std::size_t per_second = 100;

  // One more reset at `now`; false once it passes the rate.
  bool allow(Clock::time_point now) {
    full_at_ = std::max(full_at_, now) + interval;
    return full_at_ - now <= interval * burst;
  }

 private:
  static constexpr Clock::duration interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / per_second;

  Clock::time_point full_at_{};
};

}  // namespace keso::http::detail::h2
