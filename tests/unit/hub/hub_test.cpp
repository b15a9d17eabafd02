#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "hub_support.hpp"
#include "os/system_error.hpp"
#include "runtime.hpp"
#include "test_support.hpp"

namespace keso {
namespace {

namespace fs = std::filesystem;

std::string script() { return test::helper_program("child_script"); }

// A file name in a fresh directory of the test's own, removed at the end.
class TempFiles {
 public:
  TempFiles() : dir_(fs::temp_directory_path() / ("keso-hub-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir_);
  }
  ~TempFiles() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const fs::path& dir() const { return dir_; }
  // The process id a child wrote with its p: command, once it is there.
  std::uint64_t id_in(const std::string& name) const {
    std::uint64_t id = 0;
    EXPECT_TRUE(test::eventually([&] { return static_cast<bool>(std::ifstream(path(name)) >> id); })) << name;
    return id;
  }

 private:
  fs::path dir_;
};

std::string write_id(const TempFiles& files, const std::string& name) {
  return "p:" + test::to_hex(files.path(name));
}

class HubTest : public ::testing::Test {
 protected:
  std::unique_ptr<test::TestHub> hub_ = test::make_hub();
  std::string logs() const { return *hub_->collect_logs(); }
};

TEST_F(HubTest, LaunchFailuresAnswerAndLogTheSameText) {
  const std::string missing = (fs::temp_directory_path() / "keso-no-such-program").string();
  const std::pair<std::string, std::string> cases[] = {
      {missing, os::os_error_text(2)},
      {"", "program path has no file name"},
  };
  std::string expected_logs;
  for (const auto& [path, text] : cases) {
    EXPECT_EQ(hub_->start_child({path, "x"}), text) << path;
    expected_logs += (expected_logs.empty() ? "" : "\n") + text + "\n";
    EXPECT_EQ(hub_->current_child_id(), std::nullopt);
  }
  EXPECT_EQ(logs(), expected_logs);
}

TEST_F(HubTest, StartEndsThePreviousChildBeforeReturning) {
  ASSERT_EQ(hub_->start_child({script(), "w"}), "");
  const auto first = hub_->current_child_id().value();
  ASSERT_TRUE(test::process_alive(first));
  ASSERT_EQ(hub_->start_child({script(), "w"}), "");
  EXPECT_FALSE(test::process_alive(first));  // terminated and reaped, not merely signalled
  const auto second = hub_->current_child_id().value();
  EXPECT_NE(first, second);
  EXPECT_TRUE(test::process_alive(second));
  // A failed launch also ends the current child.
  EXPECT_EQ(hub_->start_child({"", ""}), "program path has no file name");
  EXPECT_FALSE(test::process_alive(second));
}

TEST_F(HubTest, StopIsHarmlessWhenEmptyOrAfterTheChildEnded) {
  EXPECT_EQ(hub_->stop_child(), "");
  EXPECT_EQ(hub_->stop_child(), "");
  ASSERT_EQ(hub_->start_child({script(), "x:7"}), "");
  const auto id = hub_->current_child_id().value();
  ASSERT_TRUE(test::eventually([&] { return !test::process_alive(id); }));
  EXPECT_EQ(hub_->stop_child(), "");
  EXPECT_EQ(hub_->current_child_id(), std::nullopt);
}

TEST_F(HubTest, ConcurrentStartsAndStopsLeaveOnlyTheCurrentChildAlive) {
  TempFiles files;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        if ((i + t) % 4 == 3) {
          hub_->stop_child();
        } else {
          hub_->start_child({script(), write_id(files, std::to_string(t) + "-" + std::to_string(i)) + " w"});
        }
      }
    });
  for (auto& thread : threads) thread.join();

  const auto read_ids = [&] {
    std::set<std::uint64_t> ids;
    for (const auto& entry : fs::directory_iterator(files.dir())) {
      std::uint64_t id = 0;
      if (std::ifstream(entry.path()) >> id) ids.insert(id);
    }
    return ids;
  };
  const auto current = hub_->current_child_id();
  if (current) {
    ASSERT_TRUE(test::eventually([&] { return read_ids().count(*current) == 1; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let any stray child show itself
  for (const auto id : read_ids()) EXPECT_EQ(test::process_alive(id), current && id == *current) << id;
  hub_->stop_child();
  if (current) {
    EXPECT_FALSE(test::process_alive(*current));
  }
}

// A launcher whose descendant keeps the standard error open: the stop ends the capture, so the
// descendant's lines stop with it and its writes then fail.
TEST_F(HubTest, StoppedTreeAddsNothingOnceTheStopHasReturned) {
  TempFiles files;
  const std::string descendant = write_id(files, "descendant") + " l:10:" + test::to_hex("old\n");
  ASSERT_EQ(hub_->start_child({script(), "g:" + test::to_hex(descendant) + " e:" + test::to_hex("last") + " " +
                                             write_id(files, "child") + " w"}),
            "");
  files.id_in("child");  // it has written "last" (no LF yet) and sleeps
  const auto descendant_id = files.id_in("descendant");
  ASSERT_TRUE(test::eventually([&] { return logs().find("old\n") != std::string::npos; }));
  hub_->stop_child();
  // What the child wrote before it ended is stored by then, its unfinished line included.
  EXPECT_NE(logs().find("last"), std::string::npos) << logs();

  ASSERT_EQ(hub_->start_child({script(), "e:" + test::to_hex("new\n") + " w"}), "");
  ASSERT_TRUE(test::eventually([&] { return logs().find("new\n") != std::string::npos; }));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(descendant_id); }))
      << "the descendant's writes should fail on the broken pipe";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string after = logs();
  EXPECT_EQ(after.substr(after.size() - 4), "new\n") << after;
}

TEST_F(HubTest, ManyCyclesOfALauncherLeaveNoThreadOrHandle) {
  TempFiles files;
  // The launcher's own launch of its descendant has no retry, and under Wine a process creation
  // fails now and then (see os/creation_retry.hpp): the launcher then exits with code 4, and
  // that cycle is run again.
  const auto cycle = [&](int i) {
    const std::string name = std::to_string(i);
    const std::string descendant = write_id(files, name) + " l:10:" + test::to_hex("x\n");
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(hub_->start_child({script(), "g:" + test::to_hex(descendant) + " e:" + test::to_hex("hi\n") + " w"}), "");
      std::uint64_t id = 0;
      const auto launcher_ended = [&] { return hub_->view().child.phase == ChildState::Phase::exited; };
      EXPECT_TRUE(test::eventually([&] { return static_cast<bool>(std::ifstream(files.path(name)) >> id) || launcher_ended(); }))
          << "cycle " << i << ": " << child_field_value(hub_->view().child);
      const ChildState launcher = hub_->view().child;
      hub_->stop_child();
      if (id != 0 || launcher.phase != ChildState::Phase::exited) return;
      EXPECT_EQ(launcher.exit, (os::ExitStatus{false, 4})) << "cycle " << i << ": the launcher ended by itself";
    }
    ADD_FAILURE() << "cycle " << i << ": the launcher could not launch its descendant";
  };
  for (int i = 0; i < 3; ++i) cycle(i);  // warm up lazily created system state
  // The system's own thread pool (Wine's, at least) starts workers when it is busy and lets them
  // go, with handles of their own, only after some seconds idle. So the counts are taken with
  // the pool idle: before, once they have held still for longer than that; after, once they are
  // back down, which a leak never is.
  std::size_t handles = test::open_handle_count(), threads = test::thread_count();
  for (auto still_since = std::chrono::steady_clock::now(), give_up = still_since + std::chrono::seconds(30);
       std::chrono::steady_clock::now() - still_since < std::chrono::seconds(6) &&
       std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t h = test::open_handle_count(), t = test::thread_count();
    if (h != handles || t != threads) still_since = std::chrono::steady_clock::now();
    handles = h;
    threads = t;
  }
  const std::set<std::string> names = test::open_handle_names();
  for (int i = 3; i < 40; ++i) cycle(i);
  std::size_t handles_now = 0, threads_now = 0;
  const bool back = test::eventually([&] {
    handles_now = test::open_handle_count();
    threads_now = test::thread_count();
    return handles_now <= handles && threads_now <= threads;
  }, std::chrono::seconds(20));
  // A mutex of mingw's threads library makes an event the first time it is contended and keeps
  // it while it lives; the hub's and the runtime's mutexes outlive this count, and which of them
  // first meets contention in these cycles is chance. So a few new events are that; a leak
  // grows with the cycles (37 here) or is a handle of another kind.
  constexpr std::size_t first_contention_events = 3;
  std::string added;
  std::size_t events = 0, others = 0;
  if (!back)
    for (const auto& name : test::open_handle_names())
      if (!names.count(name)) {
        added += " [" + name + "]";
        ++(name.ends_with(" Event") ? events : others);
      }
  const bool only_first_contention = !back && others == 0 && events <= first_contention_events &&
                                     handles_now <= handles + events && threads_now <= threads;
  EXPECT_TRUE(back || only_first_contention)
      << "handles " << handles << " -> " << handles_now << ", threads " << threads << " -> " << threads_now
      << "; new:" << added;
}

TEST_F(HubTest, ChildStateFollowsItsLife) {
  using Phase = ChildState::Phase;
  EXPECT_EQ(hub_->view().child, ChildState{});
  EXPECT_EQ(hub_->stop().child, ChildState{});

  const CommandOutcome failed = hub_->start({"keso-no-such-program", ""});
  EXPECT_EQ(failed.child.phase, Phase::failed);
  EXPECT_EQ(failed.next_entry, 0u);  // the failure's own entry
  EXPECT_EQ(hub_->view().logs.next, 1u);

  // It ends by itself: its code, seen without a stop; the stop after it ends nothing.
  const CommandOutcome started = hub_->start({script(), "x:5"});
  EXPECT_EQ(started.child.phase, Phase::running);
  EXPECT_EQ(started.next_entry, 1u);
  const ChildState exited{Phase::exited, started.child.pid, {false, 5}};
  EXPECT_TRUE(test::eventually([&] { return hub_->view().child == exited; })) << child_field_value(hub_->view().child);
  EXPECT_EQ(hub_->stop().child, exited);

  const CommandOutcome running = hub_->start({script(), "w"});
  const std::uint64_t version = hub_->view().child_version;
  const CommandOutcome stopped = hub_->stop();
  EXPECT_EQ(stopped.child, (ChildState{Phase::stopped, running.child.pid, {}}));
  EXPECT_GT(hub_->view().child_version, version);
  // A start ends the child before it the same way.
  const CommandOutcome first = hub_->start({script(), "w"});
  hub_->start({script(), "w"});
  EXPECT_EQ(child_field_value(hub_->view().child).rfind("running;pid=", 0), 0u);
  EXPECT_NE(hub_->view().child.pid, first.child.pid);
}

// A child that writes its last line and ends at once: the first view that says it exited already
// holds that line, so a client that reads until then loses none of it. Its pipe may have had
// output before or not, and the last line may be unfinished.
TEST_F(HubTest, TheEndIsSeenOnlyWithWhatTheChildWroteBeforeIt) {
  const struct {
    const char* name;
    std::string before;  // written earlier, so that a read has completed before the end
    std::string last;
    std::string entry;   // the last entry it makes
  } cases[] = {
      {"only a last line", "", "last words\n", "last words"},
      {"after an earlier line", "early\n", "last words\r\n", "last words"},
      {"an unfinished last line", "early\n", "no line feed", "no line feed"},
  };
  constexpr int runs = 70;
  for (const auto& c : cases) {
    int late = 0;
    for (int run = 0; run < runs; ++run) {
      std::string script_text = c.before.empty() ? "" : "e:" + test::to_hex(c.before) + " s:5 ";
      script_text += "e:" + test::to_hex(c.last) + " x:6";
      const CommandOutcome started = hub_->start({script(), script_text});
      ASSERT_EQ(started.child.phase, ChildState::Phase::running) << started.text;
      // Read as often as possible: the window between the end and the line is short.
      HubView view = hub_->view();
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (view.child.phase == ChildState::Phase::running && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
        view = hub_->view();
      }
      EXPECT_EQ(view.child, (ChildState{ChildState::Phase::exited, started.child.pid, {false, 6}}));
      const std::string& text = *view.logs.text;
      const std::string tail = c.entry + "\n";
      if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) ++late;
    }
    EXPECT_EQ(late, 0) << c.name << ": " << late << " of " << runs << " first views that said exited lacked the last line";
  }
}

// A wait for a change ends at the change, from whichever thread it comes, or at its deadline,
// or when its coroutine is cancelled; a waiter that has ended is no longer kept.
TEST(ChangeSignal, WakesEachWaiterOnItsOwnExecutor) {
  boost::asio::io_context& waiting = test::own_thread_context();
  ChangeSignal signal;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<bool> woken;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(waiting, [&]() -> boost::asio::awaitable<void> {
      woken.push_back(co_await signal.wait(signal.version(), deadline));
    }, boost::asio::detached);
  }
  waiting.poll();
  EXPECT_EQ(signal.waiting(), 3u);
  std::thread([&] { signal.notify(); }).join();
  waiting.run_for(std::chrono::seconds(30));
  EXPECT_EQ(woken, (std::vector<bool>{true, true, true}));

  // A change after the count it names counts; without one, the deadline or a cancellation ends it.
  bool early = false, late = true, cancelled = true;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(waiting, [&]() -> boost::asio::awaitable<void> {
    const std::uint64_t seen = signal.version();
    signal.notify();
    early = co_await signal.wait(seen, deadline);
    late = co_await signal.wait(signal.version(), std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  }, boost::asio::detached);
  boost::asio::co_spawn(waiting, [&]() -> boost::asio::awaitable<void> {
    cancelled = co_await signal.wait(signal.version(), deadline);
  }, boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  waiting.restart();
  waiting.poll();
  cancel.emit(boost::asio::cancellation_type::terminal);
  waiting.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(early);
  EXPECT_FALSE(late);
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(signal.waiting(), 0u);
}

// Waiters on many threads begin, end by their deadlines and are woken while changes come from
// another thread: each ends once, and none is left behind (run under the thread sanitizer).
TEST(ChangeSignal, WaitersComeAndGoWhileChangesArrive) {
  const unsigned threads = std::max(4u, 2 * std::thread::hardware_concurrency());
  // Never destroyed (see test::runtime()), and run only by this test's threads, which end with
  // its work: a later test of this program forks, which must find no thread of this one left.
  static auto& runtime = *new boost::asio::io_context(static_cast<int>(threads));
  runtime.restart();
  ChangeSignal signal;
  std::atomic<int> ended{0};
  constexpr int per_strand = 200;
  const int total = static_cast<int>(threads) * per_strand;
  for (unsigned t = 0; t < threads; ++t) {
    auto strand = boost::asio::make_strand(runtime);
    boost::asio::co_spawn(strand, [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < per_strand; ++i) {
        const auto soon = std::chrono::steady_clock::now() + std::chrono::microseconds(50 * (i % 7));
        co_await signal.wait(signal.version(), soon);
        ended.fetch_add(1);
      }
    }, boost::asio::detached);
  }
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&] { runtime.run(); });
  std::thread notifier([&] {
    while (ended.load() < total) signal.notify();
  });
  for (auto& thread : pool) thread.join();
  notifier.join();
  EXPECT_EQ(ended.load(), total);
  EXPECT_EQ(signal.waiting(), 0u);
}

}  // namespace
}  // namespace keso
