#pragma once
// How often a process creation is tried again after a failure that says nothing about the
// launch itself. Plain code, so that it is tested on both platforms.
#include <cstdint>

namespace keso::os {

// ERROR_INTERNAL_ERROR, from CreateProcessW.
inline constexpr std::uint32_t creation_internal_error = 1359;

// Calls `attempt` (which gives 0 on success or the system's error code) until it succeeds, fails
// otherwise, or has failed with ERROR_INTERNAL_ERROR three times; gives its last result.
// Under Wine 8 that code means the new process ended before its start-up was done, without an
// exit code of its own: it ran none of the program, so trying again cannot run it twice.
// Seen now and then when many launches come one after another, and not brought about by what
// the launch passes (Wine creates the process even with a closed handle in the list).
template <typename Attempt>
std::uint32_t create_retrying(Attempt attempt) {
  std::uint32_t result = attempt();
  for (int again = 0; again < 2 && result == creation_internal_error; ++again) result = attempt();
  return result;
}

}  // namespace keso::os
