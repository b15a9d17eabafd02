// See fake_clock.hpp. The definition below is the executable's own: calls to
// std::chrono::steady_clock::now() from the code linked into it (the server, Asio's timer
// queues) bind to it rather than to libstdc++'s.
#include "fake_clock.hpp"

#include <sys/timerfd.h>

#include <cerrno>

namespace keso::fuzz {
namespace {

// Far from the clock's epoch: a connection's idle mark of 0 means "busy".
std::chrono::steady_clock::duration fake_now = std::chrono::hours(1000);

}  // namespace

void advance_fake_clock(std::chrono::steady_clock::duration by) {
  if (by > std::chrono::steady_clock::duration::zero()) fake_now += by;
}

}  // namespace keso::fuzz

namespace std::chrono {
inline namespace _V2 {

steady_clock::time_point steady_clock::now() noexcept { return time_point(keso::fuzz::fake_now); }

}  // namespace _V2
}  // namespace std::chrono

// Asio's reactor makes a timerfd when it can; without one it looks at its timers each time it
// runs, by the clock above.
extern "C" int timerfd_create(clockid_t, int) noexcept {
  errno = ENOSYS;
  return -1;
}
