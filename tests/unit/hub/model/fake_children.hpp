#pragma once
// The process layer that the hub model runs over, linked instead of the real one: nothing is
// launched. A launch makes a fake child whose standard error is a real pipe and whose end is the
// closing of a second pipe's write end (the hub watches its read end as it would a process
// descriptor); the test decides when the child writes what, when and how it ends, whether it
// holds out against a termination for a while, and whether a descendant keeps its pipe open.
// Everything runs on the test's one thread.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "os/process.hpp"

namespace keso::test::fake {

// Paths the fake launch knows: this one launches; one ending in "/errno-N" fails as a child
// whose exec failed with N does. Others are refused or fail as the real launch's checks say.
inline constexpr std::string_view LAUNCHES = "/model/child";
inline constexpr std::string_view FAILS = "/model/errno-";
// The argument of a child that holds out against a termination until the test ends it.
inline constexpr std::string_view HOLDS_OUT = "holds-out";

struct Child {
  std::uint64_t pid = 0;
  bool holds_out = false;
  int stderr_fd = -1;      // the child's end of its standard-error pipe, until it ends
  int descendant_fd = -1;  // a descendant's copy of it, until the descendant closes it
  int end_fd = -1;         // closed when the child ends
  bool ended = false;
  bool reaped = false;
  bool killed = false;     // a termination reached it while it ran
  os::ExitStatus status;   // how it ended, once it has (by_termination as the layer reports it)
};

class Processes {
 public:
  static Processes& get();

  // Forgets every child, closing what they held; pids begin again at 1.
  void reset();
  Child& child(std::uint64_t pid);
  std::size_t launched() const { return children_.size(); }

  // The child (or its descendant) writes: false when the pipe is broken, as the hub has closed
  // its end. The bytes must fit in the pipe.
  bool write(Child& child, std::string_view bytes, bool by_descendant = false);
  void start_descendant(Child& child);
  void end_descendant(Child& child);
  // The child ends (by itself, by a signal, or by the termination it held out against), having
  // written `last` first. The hub cannot tell which came first when both came before it looked:
  // with `last_after_end` the end is made visible before the bytes are.
  void end(Child& child, os::ExitStatus how, std::string_view last = {}, bool last_after_end = false);

  // Called by the fake layer.
  Child& launch();
  void terminate(Child& child);
  // A wait() that would have blocked for ever (the child had not ended and nothing would end it).
  bool wait_blocked = false;

 private:
  std::deque<Child> children_;
};

}  // namespace keso::test::fake
