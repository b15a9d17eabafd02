// The hub against a sequential model. Random schedules of starts, stops, a fake child's writes
// and ends (by itself, by a signal, while a stop is under way, or before its exec, which is a
// failed launch), a descendant that keeps the child's pipe open, and logs reads (plain,
// conditional, waiting, cancelled, past their deadline) drive the real hub and the real route
// table over the fake process layer (fake_process.cpp), on one thread. Every answer, and the
// state the hub shows between any two of its handlers, is checked against what the model allows.
// A schedule is a seed; one that fails prints itself and how to replay it:
//   KESO_HUB_MODEL_SEED=N      runs schedule N alone, printing its steps as they are taken
//   KESO_HUB_MODEL_SEEDS=F:C   runs C schedules from F instead of the usual ones
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/control_api.hpp"
#include "api/rejection.hpp"
#include "fake_children.hpp"
#include "hub/hub.hpp"
#include "os/system_error.hpp"
#include "runtime.hpp"
#include "tasks/task_failures.hpp"
#include "test_support.hpp"

namespace keso {
namespace {

namespace fake = test::fake;
using Phase = ChildState::Phase;
using namespace std::chrono_literals;

// A start body, given whole.
class BodyText final : public http::BodySource {
 public:
  explicit BodyText(std::string text) : text_(std::move(text)) {}
  boost::asio::awaitable<http::BodyResult> read_all(std::size_t) override { co_return text_; }

 private:
  std::string text_;
};

// A request with the texts it points into; it stays where it is made, until its answer is done.
class HeldRequest {
 public:
  HeldRequest(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> fields,
              std::string body = {})
      : method_(std::move(method)), target_(std::move(target)), texts_(std::move(fields)), body_(std::move(body)) {
    for (const auto& [name, value] : texts_) fields_.push_back({name, value});
    request_.method = method_;
    request_.target = target_;
    request_.authority = std::string_view("127.0.0.1");
    request_.fields = fields_;
    request_.body = &body_;
  }
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  http::Request& get() { return request_; }

 private:
  std::string method_, target_;
  std::vector<std::pair<std::string, std::string>> texts_;
  std::vector<http::HeaderField> fields_;
  BodyText body_;
  http::Request request_;
};

std::optional<std::string_view> field_of(const http::Response& response, std::string_view name) {
  for (const auto& field : response.fields)
    if (field.name == name) return std::string_view(field.value);
  return std::nullopt;
}

std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out + '"';
}

std::string status_text(const os::ExitStatus& status) {
  return (status.by_signal ? "signal " : "code ") + std::to_string(status.value);
}

// What a logs answer shows besides its body, which follows from it: the child's state and the
// numbers of the entries.
struct Shown {
  std::string child;
  std::uint64_t first = 0;
  std::uint64_t next = 0;

  friend auto operator<=>(const Shown&, const Shown&) = default;
  std::string text() const { return child + " first=" + std::to_string(first) + " next=" + std::to_string(next); }
};

std::uint64_t first_kept(std::uint64_t next) { return next > LOG_CAPACITY ? next - LOG_CAPACITY : 0; }

std::string launch_failure(const std::string& path) {
  if (path.empty()) return "program path has no file name";
  if (path.rfind(fake::FAILS, 0) == 0) return os::os_error_text(static_cast<std::uint32_t>(std::stoul(path.substr(fake::FAILS.size()))));
  return os::os_error_text(ENOENT);
}

// The hub as a client may see it, one event at a time: what the fake children do takes effect
// at once, a command once the commands before it are done.
class Model {
 public:
  struct Child {
    std::uint64_t pid = 0;
    bool holds_out = false;
    bool running = true;
    bool killed = false;      // the hub's termination reached it while it ran
    bool descendant = false;  // a descendant holds its pipe
  };
  // A state the hub tells, and how many entries are stored before it does.
  struct Told {
    ChildState state;
    std::uint64_t after = 0;
  };
  struct Outcome {
    int id = 0;
    std::string text;
    std::string child;
    std::uint64_t next = 0;
  };

  std::vector<std::string> entries;
  std::uint64_t shown_at_least = 0;  // entries a settled hub shows
  std::vector<Told> told{{ChildState{}, 0}};
  std::vector<Outcome> outcomes;     // the commands, in the order they complete

  Child& child(std::uint64_t pid) { return children_.at(pid - 1); }
  std::size_t launched() const { return children_.size(); }
  std::optional<std::uint64_t> held() const { return held_; }
  // The held child, while it runs.
  Child* running() { return held_ && child(*held_).running ? &child(*held_) : nullptr; }
  // A command waits for the held child, which holds out against the termination.
  bool dying() {
    Child* c = running();
    return c && c->killed;
  }
  std::size_t queued() const { return queue_.size(); }
  // After a step: unless a command now waits for the held child (whose pipe the hub may leave
  // unread from the moment it terminates it, which may come before what the child wrote in this
  // step), a settled hub shows every entry.
  void step_done() {
    if (!dying()) shown_at_least = entries.size();
  }

  // The child (or its descendant) writes; false when the pipe is broken for it.
  bool write(std::uint64_t pid, std::string_view bytes) {
    if (held_ != pid || !capture_open_) return false;
    unfinished_ += bytes;
    for (std::size_t lf; (lf = unfinished_.find('\n')) != std::string::npos;) {
      std::string line = unfinished_.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      entries.push_back(std::move(line));
      unfinished_.erase(0, lf + 1);
    }
    return true;
  }
  void end(std::uint64_t pid, const os::ExitStatus& how) {
    ended(child(pid), how);
    advance();
  }
  void descendant_starts(std::uint64_t pid) { child(pid).descendant = true; }
  void descendant_ends(std::uint64_t pid) {
    Child& c = child(pid);
    c.descendant = false;
    if (held_ == pid && capture_open_ && !c.running) end_of_stream();
  }
  void command(int id, std::optional<StartParams> start) {
    queue_.push_back({id, std::move(start)});
    advance();
  }

 private:
  void ended(Child& c, const os::ExitStatus& how) {
    c.running = false;
    if (capture_open_ && !c.descendant) end_of_stream();
    // Stopped only when our termination ended it: a SIGKILL after ours had reached it.
    const bool ours = c.killed && how.by_signal && how.value == SIGKILL;
    tell(ours ? ChildState{Phase::stopped, c.pid, {}} : ChildState{Phase::exited, c.pid, how});
  }

  // Runs the commands as far as the held child lets them.
  void advance() {
    while (!queue_.empty()) {
      if (held_) {
        Child& c = child(*held_);
        if (c.running && !c.killed) {
          c.killed = true;
          if (!c.holds_out) ended(c, {true, SIGKILL});
        }
        if (c.running) break;
        if (capture_open_) end_of_stream();  // the drain takes what the pipe holds, and closes it
        held_.reset();
      }
      auto [id, start] = std::move(queue_.front());
      queue_.pop_front();
      if (!start) {
        outcomes.push_back({id, "", child_field_value(told.back().state), entries.size()});
        continue;
      }
      const std::uint64_t first = entries.size();
      if (start->path == fake::LAUNCHES) {
        children_.push_back({children_.size() + 1, start->arg == fake::HOLDS_OUT});
        held_ = children_.back().pid;
        capture_open_ = true;
        unfinished_.clear();
        tell({Phase::running, *held_, {}});
        outcomes.push_back({id, "", child_field_value(told.back().state), first});
      } else {
        const std::string text = launch_failure(start->path);
        tell({Phase::failed, 0, {}});
        entries.push_back(text);
        outcomes.push_back({id, text, "failed", first});
      }
    }
  }
  void tell(ChildState state) { told.push_back({std::move(state), entries.size()}); }
  void end_of_stream() {
    if (!unfinished_.empty()) entries.push_back(std::exchange(unfinished_, {}));
    capture_open_ = false;
  }
  std::vector<Child> children_;
  std::deque<std::pair<int, std::optional<StartParams>>> queue_;
  std::optional<std::uint64_t> held_;
  bool capture_open_ = false;
  std::string unfinished_;
};

class Schedule {
 public:
  Schedule(std::uint64_t seed, bool verbose) : random_(seed), verbose_(verbose) {}
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;
  ~Schedule() {
    if (failed()) {
      // Whatever still waits in the runtime may refer to the hub: it is not taken apart, and the
      // runtime, left with that work, is not used again.
      (void)hub_.release();
      return;
    }
    hub_.reset();
    work_.reset();
  }

  // The first thing the hub did that the model does not allow, or "".
  std::string run() {
    fake::Processes::get().reset();
    check_settled();
    const int steps = pick(8, 40);
    for (int i = 0; i < steps && !failed(); ++i) step();
    if (!failed()) finish();
    return failure_;
  }

  std::string steps() const {
    std::string out;
    for (std::size_t i = 0; i < steps_.size(); ++i) out += "  " + std::to_string(i + 1) + ". " + steps_[i] + "\n";
    return out;
  }

 private:
  struct Command {
    int id;
    std::string what;
    std::unique_ptr<HeldRequest> request;
    std::optional<http::Response> answer;
  };
  struct Waiter {
    std::string what;
    std::unique_ptr<HeldRequest> request;
    std::string names;                 // the etag it names, or "*"
    std::optional<Shown> named;        // what that etag showed (none for "*")
    std::optional<std::chrono::seconds> applied;
    bool past_deadline = false;        // its deadline was now
    bool cancelled = false;
    bool answered = false;
    boost::asio::cancellation_signal cancel;
  };

  int pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(random_); }
  bool chance(int percent) { return pick(0, 99) < percent; }

  void note(std::string step) {
    if (verbose_) std::printf("%zu. %s\n", steps_.size() + 1, step.c_str()), std::fflush(stdout);
    steps_.push_back(std::move(step));
  }
  void fail(const std::string& what) {
    if (failure_.empty()) failure_ = "at step " + std::to_string(steps_.size()) + ": " + what;
  }
  bool failed() const { return !failure_.empty(); }

  // Random output: lines ending in LF or CRLF, now and then a piece of one, or many short lines.
  std::string some_bytes() {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789 ";
    const auto text = [&](int longest) {
      std::string line(static_cast<std::size_t>(pick(0, longest)), ' ');
      for (char& c : line) c = letters[static_cast<std::size_t>(pick(0, static_cast<int>(letters.size()) - 1))];
      return line;
    };
    std::string out;
    const int lines = chance(8) ? pick(30, 90) : pick(1, 3);
    for (int i = 0; i < lines; ++i) {
      out += text(lines > 3 ? 6 : 30);
      const int end = pick(0, 99);
      out += end < 70 ? "\n" : end < 85 ? "\r\n" : end < 90 ? "\r" : "";
    }
    return out.empty() ? "\n" : out;
  }

  // ----- one step: a few things happen at once, then the hub runs until nothing is left to do

  void step() {
    // Commands are given once the children's doings are done: the hub sees those first.
    std::vector<std::optional<StartParams>> commands;
    const int actions = chance(35) ? (chance(30) ? 3 : 2) : 1;
    bool lone_deadline = false;
    for (int i = 0; i < actions && !failed(); ++i) {
      std::vector<std::pair<int, std::function<void()>>> choices;
      const auto add = [&](int weight, std::function<void()> action) { choices.emplace_back(weight, std::move(action)); };
      if (model_.queued() + commands.size() < 3) {
        add(12, [&] { commands.push_back(start_params()); });
        add(8, [&] { commands.push_back(std::nullopt); });
      }
      if (Model::Child* c = model_.running()) {
        const std::uint64_t pid = c->pid;
        add(16, [this, pid] { child_writes(pid); });
        if (!c->descendant) add(3, [this, pid] { descendant_starts(pid); });
        add(6, [this, pid] { child_ends(pid, {false, static_cast<std::uint32_t>(pick(0, 255))}); });
        add(3, [this, pid] {
          static constexpr int signals[] = {SIGTERM, SIGSEGV, SIGINT, SIGKILL};
          child_ends(pid, {true, static_cast<std::uint32_t>(signals[pick(0, 3)])});
        });
        if (c->killed) add(8, [this, pid] { child_ends(pid, {true, SIGKILL}, "gives in to the termination"); });
      }
      for (std::uint64_t pid = 1; pid <= model_.launched(); ++pid) {
        if (!model_.child(pid).descendant) continue;
        add(4, [this, pid] { descendant_writes(pid); });
        add(2, [this, pid] { descendant_ends(pid); });
      }
      add(10, [this] { read(); });
      if (std::any_of(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->answered && !w->cancelled; }))
        add(4, [this] { cancel_a_waiter(); });
      if (actions == 1) add(3, [&] {
        lone_deadline = true;
        read_logs(current_etag_, current_etag_, pick(1, 40), true, "a read that waits until a deadline that is now");
      });
      int total = 0;
      for (const auto& [weight, action] : choices) total += weight;
      int chosen = pick(0, total - 1);
      const std::size_t done = model_.outcomes.size();
      for (auto& [weight, action] : choices) {
        if ((chosen -= weight) < 0) {
          action();
          break;
        }
      }
      // An end that lets queued commands go on puts the model ahead of the hub until it runs.
      if (model_.outcomes.size() != done) break;
    }
    for (auto& start : commands) issue_command(std::move(start));
    model_.step_done();
    settle(!lone_deadline && chance(25) ? pick(0, 8) : -1);
    if (!failed()) check_settled();
  }

  std::optional<StartParams> start_params() {
    const int plan = pick(0, 99);
    if (plan < 72) return StartParams{std::string(fake::LAUNCHES), chance(35) ? std::string(fake::HOLDS_OUT) : "x"};
    if (plan < 94) {
      static constexpr int errors[] = {2, 8, 13};
      return StartParams{std::string(fake::FAILS) + std::to_string(errors[pick(0, 2)]), "x"};
    }
    return StartParams{"", "x"};
  }

  void child_writes(std::uint64_t pid) {
    const std::string bytes = some_bytes();
    note("child " + std::to_string(pid) + " writes " + literal(bytes));
    const bool taken = fake::Processes::get().write(fake::Processes::get().child(pid), bytes);
    if (taken != model_.write(pid, bytes)) fail("the write " + std::string(taken ? "reached" : "did not reach") + " the hub's pipe");
  }

  void child_ends(std::uint64_t pid, os::ExitStatus how, std::string how_text = {}) {
    const std::string last = chance(60) ? some_bytes() : "";
    const bool last_after_end = !last.empty() && chance(50);
    if (how_text.empty()) how_text = (how.by_signal ? "is killed by " : "exits with ") + status_text(how);
    note("child " + std::to_string(pid) + " " + how_text + (model_.dying() ? " while a stop waits for it" : "") +
         (last.empty() ? "" : ", having written " + literal(last) + (last_after_end ? " (its end shown first)" : "")));
    fake::Processes::get().end(fake::Processes::get().child(pid), how, last, last_after_end);
    if (!last.empty()) model_.write(pid, last);
    model_.end(pid, how);
  }

  void descendant_starts(std::uint64_t pid) {
    note("child " + std::to_string(pid) + " starts a descendant that shares its pipe");
    fake::Processes::get().start_descendant(fake::Processes::get().child(pid));
    model_.descendant_starts(pid);
  }

  void descendant_writes(std::uint64_t pid) {
    const std::string bytes = some_bytes();
    note("the descendant of child " + std::to_string(pid) + " writes " + literal(bytes));
    const bool taken = fake::Processes::get().write(fake::Processes::get().child(pid), bytes, true);
    if (taken != model_.write(pid, bytes))
      fail("the descendant's write " + std::string(taken ? "reached" : "did not reach") + " the hub's pipe");
  }

  void descendant_ends(std::uint64_t pid) {
    note("the descendant of child " + std::to_string(pid) + " ends");
    fake::Processes::get().end_descendant(fake::Processes::get().child(pid));
    model_.descendant_ends(pid);
  }

  void issue_command(std::optional<StartParams> start) {
    auto command = std::make_unique<Command>();
    command->id = static_cast<int>(commands_.size());
    if (start) {
      command->what = "start " + literal(start->path) + " " + literal(start->arg);
      command->request = std::make_unique<HeldRequest>(
          "POST", "/start", std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}},
          "{\"path\":\"" + start->path + "\",\"arg\":\"" + start->arg + "\"}");
    } else {
      command->what = "stop";
      command->request = std::make_unique<HeldRequest>("POST", "/stop", std::vector<std::pair<std::string, std::string>>{});
    }
    note(command->what + (model_.queued() > 0 || model_.dying() ? " (after the commands before it)" : ""));
    Command& held = *command;
    commands_.push_back(std::move(command));
    http::Answer answer = dispatch_request(*hub_, held.request->get(), 1h);
    auto* awaited = std::get_if<boost::asio::awaitable<http::Response>>(&answer);
    if (!awaited) return fail(held.what + ": answered at once");
    boost::asio::co_spawn(io_, std::move(*awaited), [this, &held](std::exception_ptr failure, http::Response response) {
      if (failure) return fail(held.what + ": threw");
      held.answer = std::move(response);
      answer_order_.push_back(held.id);
    });
    model_.command(held.id, std::move(start));
  }

  // ----- reads

  void read() {
    if (chance(25)) return read_logs(std::nullopt, "", std::nullopt, false, "a plain read");
    std::string none_match = current_etag_, names = current_etag_, what;
    const int form = pick(0, 9);
    if (form < 4) {
      what = "the etag last read";
    } else if (form < 5) {
      none_match = "W/" + current_etag_;
      what = "the etag last read, weak";
    } else if (form < 6) {
      none_match = "\"elsewhere\", " + current_etag_;
      what = "a list with the etag last read";
    } else if (form < 8) {
      auto it = shown_by_etag_.begin();
      std::advance(it, pick(0, static_cast<int>(shown_by_etag_.size()) - 1));
      none_match = names = it->first;
      what = "an etag given before";
    } else {
      none_match = names = "*";
      what = "*";
    }
    std::optional<int> wait;
    const int w = pick(0, 9);
    if (w == 3) wait = 0;
    else if (w > 3) wait = std::array{25, 30, 120}[static_cast<std::size_t>(pick(0, 2))];
    read_logs(none_match, names, wait, false, "a read naming " + what + (wait ? ", waiting " + std::to_string(*wait) + " s" : ""));
  }

  void cancel_a_waiter() {
    std::vector<Waiter*> pending;
    for (auto& w : waiters_)
      if (!w->answered && !w->cancelled) pending.push_back(w.get());
    Waiter& w = *pending[static_cast<std::size_t>(pick(0, static_cast<int>(pending.size()) - 1))];
    note("the connection of " + w.what + " cancels it");
    w.cancelled = true;
    w.cancel.emit(boost::asio::cancellation_type::terminal);
  }

  // A logs read with If-None-Match `none_match` (naming the etag `names`, or "*") and Prefer:
  // wait when given; its deadline is now when `deadline_now`. Checks the answer it gives at once,
  // and keeps a waiting one.
  void read_logs(std::optional<std::string> none_match, const std::string& names, std::optional<int> wait,
                 bool deadline_now, const std::string& what) {
    note(what);
    std::vector<std::pair<std::string, std::string>> fields;
    if (none_match) fields.emplace_back("if-none-match", *none_match);
    if (wait) fields.emplace_back("prefer", "wait=" + std::to_string(*wait));
    auto request = std::make_unique<HeldRequest>("GET", "/logs", std::move(fields));
    http::Answer answer = dispatch_request(*hub_, request->get(), deadline_now ? 0ms : std::chrono::milliseconds(1h));
    const Shown now = shown_now();
    std::optional<std::chrono::seconds> applied;
    if (none_match && wait) applied = std::chrono::seconds(std::min(*wait, 30));
    bool matches = names == "*";
    std::optional<Shown> named;
    if (none_match && !matches) {
      const auto it = shown_by_etag_.find(names);
      if (it == shown_by_etag_.end()) return fail(what + ": names an etag never given");
      named = it->second;
      matches = *named == now;
    }
    if (!none_match || !matches || !wait || *wait == 0) {
      const auto* response = std::get_if<http::Response>(&answer);
      if (!response) return fail(what + ": not answered at once");
      const unsigned status = none_match && matches ? 304 : 200;
      if (response->status != status)
        return fail(what + ": " + std::to_string(response->status) + " where " + std::to_string(status) + " is due");
      check_logs_answer(*response, applied, what);
      if (!none_match && response->status == 200) current_etag_ = std::string(field_of(*response, "etag").value_or(""));
      return;
    }
    auto* waiting = std::get_if<http::WaitingAnswer>(&answer);
    if (!waiting) return fail(what + ": does not wait");
    if (waiting->at_once.status != 304) return fail(what + ": its answer at once is not a 304");
    check_logs_answer(waiting->at_once, std::nullopt, what + " (its answer at once)");
    auto waiter = std::make_unique<Waiter>();
    waiter->what = what + " (read " + std::to_string(steps_.size()) + ")";
    waiter->request = std::move(request);
    waiter->names = names;
    waiter->named = named;
    waiter->applied = applied;
    waiter->past_deadline = deadline_now;
    Waiter& w = *waiter;
    waiters_.push_back(std::move(waiter));
    boost::asio::co_spawn(
        io_,
        [this, &w, wait = std::move(waiting->wait)]() mutable -> boost::asio::awaitable<void> {
          const http::Response response = co_await std::move(wait);
          waiter_answered(w, response);
        },
        boost::asio::bind_cancellation_slot(w.cancel.slot(), [this, &w](std::exception_ptr failure) {
          if (failure) fail(w.what + ": threw");
        }));
  }

  void waiter_answered(Waiter& w, const http::Response& response) {
    if (w.answered) return fail(w.what + ": answered twice");
    w.answered = true;
    const std::optional<Shown> shown = check_logs_answer(response, w.applied, w.what);
    if (!shown) return;
    if (response.status == 200) {
      if (!w.named) return fail(w.what + ": a wait on * answered 200");
      if (*w.named == *shown) return fail(w.what + ": woke with 200 although nothing changed: " + shown->text());
    } else if (response.status == 304) {
      if (!w.cancelled && !w.past_deadline) fail(w.what + ": answered 304 before its deadline");
      if (w.named && field_of(response, "etag") != std::string_view(w.names))
        fail(w.what + ": its 304 names " + std::string(field_of(response, "etag").value_or("")) + ", not " + w.names);
    } else {
      fail(w.what + ": answered " + std::to_string(response.status));
    }
  }

  Shown shown_now() const {
    const HubView view = hub_->view();
    return {child_field_value(view.child), view.logs.first, view.logs.next};
  }

  const std::string& body(std::uint64_t first, std::uint64_t next) {
    std::string& text = bodies_[{first, next}];
    if (text.empty() && next > first) {
      for (std::uint64_t i = first; i < next; ++i) {
        if (i > first) text += '\n';
        text += model_.entries[i];
        text += '\n';
      }
    }
    return text;
  }

  // A logs answer shows what the hub shows now, in its fields and (200) its body; its etag names
  // exactly what it shows. Returns what it shows.
  std::optional<Shown> check_logs_answer(const http::Response& response, std::optional<std::chrono::seconds> applied,
                                         const std::string& what) {
    const auto child = field_of(response, "keso-child");
    const auto log = field_of(response, "keso-log");
    const auto etag = field_of(response, "etag");
    unsigned long long first = 0, next = 0;
    if (!child || !log || !etag || std::sscanf(std::string(*log).c_str(), "first=%llu, next=%llu", &first, &next) != 2) {
      fail(what + ": lacks a field of its own or has a malformed one");
      return std::nullopt;
    }
    const Shown shown{std::string(*child), first, next};
    const Shown now = shown_now();
    if (shown != now) fail(what + ": shows " + shown.text() + " while the hub shows " + now.text());
    const auto preference = field_of(response, "preference-applied");
    if (applied ? preference != "wait=" + std::to_string(applied->count()) : preference.has_value())
      fail(what + ": Preference-Applied is " + std::string(preference.value_or("missing")));
    if (response.status == 200) {
      if (response.content_type != "text/plain") fail(what + ": content type " + std::string(response.content_type));
      if (response.body.view() != body(first, next))
        fail(what + ": body " + literal(response.body.view()) + " where " + literal(body(first, next)) + " is due");
    } else if (!response.body.empty() || !response.content_type.empty()) {
      fail(what + ": a " + std::to_string(response.status) + " with a body");
    }
    const std::string tag(*etag);
    if (const auto it = shown_by_etag_.find(tag); it != shown_by_etag_.end() && it->second != shown)
      fail(what + ": etag " + tag + " showed " + it->second.text() + " and now " + shown.text());
    if (const auto it = etag_by_shown_.find(shown); it != etag_by_shown_.end() && it->second != tag)
      fail(what + ": " + shown.text() + " had etag " + it->second + " and now " + tag);
    shown_by_etag_.emplace(tag, shown);
    etag_by_shown_.emplace(shown, tag);
    return shown;
  }

  // ----- the hub runs

  // Runs the hub's handlers one at a time until none is ready, looking at it after each; with
  // `read_after` not negative, a read comes after that many (or once none is ready).
  void settle(int read_after = -1) {
    int handlers = 0, idle = 0;
    while (!failed()) {
      if (read_after >= 0 && handlers >= read_after) {
        read_after = -1;
        read();
      }
      if (io_.poll_one() > 0) {
        observe();
        if (++handlers > 100'000) fail("the hub never settles");
        continue;
      }
      if (read_after >= 0) {
        read_after = handlers;
        continue;
      }
      // Nothing is ready, but a deadline that was now is seen through the system's timer, a
      // moment later.
      const bool due = std::any_of(waiters_.begin(), waiters_.end(), [](const auto& w) { return w->past_deadline && !w->answered; });
      if (!due) break;
      if (io_.run_one_for(20ms) > 0) observe();
      else if (++idle > 1500) fail("a read past its deadline is not answered");
    }
  }

  // What the hub shows between two handlers: a state told since the last look, never before the
  // entries it must come after, and the model's entries up to some point no earlier than before.
  void observe() {
    const HubView view = hub_->view();
    std::size_t k = seen_told_;
    while (k < model_.told.size() && !(model_.told[k].state == view.child)) ++k;
    if (k == model_.told.size())
      return fail("the hub says " + child_field_value(view.child) + ", after " +
                  child_field_value(model_.told[seen_told_].state) + ", which the model does not");
    seen_told_ = k;
    if (view.logs.next < model_.told[k].after)
      fail("the hub says " + child_field_value(view.child) + " with " + std::to_string(view.logs.next) +
           " entries stored, before the " + std::to_string(model_.told[k].after) + " that came first");
    if (view.logs.next < seen_next_ || view.logs.next > model_.entries.size())
      fail("the hub shows " + std::to_string(view.logs.next) + " entries after " + std::to_string(seen_next_) + " of " +
           std::to_string(model_.entries.size()));
    seen_next_ = view.logs.next;
    if (view.logs.first != first_kept(view.logs.next) || view.logs.next > model_.entries.size()) return;
    if (*view.logs.text != body(view.logs.first, view.logs.next))
      fail("the hub's logs are " + literal(*view.logs.text) + " where " + literal(body(view.logs.first, view.logs.next)) +
           " is due");
  }

  // Once nothing is ready: the hub says what the model says, every command the model has done
  // is answered as it says, the children fared as it says, and every read that should have woken
  // has.
  void check_settled() {
    observe();
    const HubView view = hub_->view();
    if (!(view.child == model_.told.back().state))
      fail("the hub says " + child_field_value(view.child) + " where the model says " +
           child_field_value(model_.told.back().state));
    if (view.logs.next < model_.shown_at_least)
      fail("the hub shows " + std::to_string(view.logs.next) + " entries of the " + std::to_string(model_.shown_at_least) +
           " written");
    if (answer_order_.size() != model_.outcomes.size())
      fail(std::to_string(answer_order_.size()) + " commands answered where " + std::to_string(model_.outcomes.size()) +
           " are done");
    for (std::size_t& i = outcomes_checked_; i < std::min(answer_order_.size(), model_.outcomes.size()) && !failed(); ++i) {
      const Model::Outcome& due = model_.outcomes[i];
      if (answer_order_[i] != due.id) return fail("commands answered out of order");
      Command& command = *commands_[static_cast<std::size_t>(due.id)];
      const http::Response& answer = *command.answer;
      const std::string fields = std::to_string(answer.status) + " " + literal(answer.body.view()) + " keso-child: " +
                                 std::string(field_of(answer, "keso-child").value_or("")) +
                                 " keso-log: " + std::string(field_of(answer, "keso-log").value_or(""));
      const std::string expected = "200 " + literal(due.text) + " keso-child: " + due.child + " keso-log: next=" +
                                   std::to_string(due.next);
      if (fields != expected || answer.content_type != PLAIN_TEXT_UTF8)
        fail(command.what + " answered " + fields + " where " + expected + " is due");
    }
    auto& processes = fake::Processes::get();
    if (processes.launched() != model_.launched())
      fail(std::to_string(processes.launched()) + " children launched where the model has " + std::to_string(model_.launched()));
    for (std::uint64_t pid = 1; pid <= std::min(processes.launched(), model_.launched()); ++pid) {
      const fake::Child& real = processes.child(pid);
      const Model::Child& due = model_.child(pid);
      if (real.killed != due.killed) fail("child " + std::to_string(pid) + (real.killed ? " was" : " was not") + " terminated");
      if (real.ended != !due.running) fail("child " + std::to_string(pid) + (real.ended ? " ended" : " did not end"));
      if (real.reaped != real.ended) fail("child " + std::to_string(pid) + " ended but was not reaped");
    }
    if (processes.wait_blocked) fail("the hub waited for a child that nothing would end");
    const Shown now = shown_now();
    for (const auto& w : waiters_) {
      if (w->answered) continue;
      if (w->cancelled || w->past_deadline) fail(w->what + ": not answered once " + (w->cancelled ? "cancelled" : "past its deadline"));
      else if (w->named && *w->named != now) fail(w->what + ": not woken by the change from " + w->named->text() + " to " + now.text());
    }
    if (task_failures() != failures_before_) fail("a task failed: " + last_task_failure());
    if (!failed()) read_logs(std::nullopt, "", std::nullopt, false, "settled; a plain read");
  }

  // Every wait is ended, a child holding out gives in, the last one is stopped and descendants
  // end; then every command and read is answered.
  void finish() {
    note("the end of the schedule");
    for (auto& w : waiters_) {
      if (w->answered || w->cancelled) continue;
      w->cancelled = true;
      w->cancel.emit(boost::asio::cancellation_type::terminal);
    }
    settle();
    issue_command(std::nullopt);
    model_.step_done();
    settle();
    check_settled();
    // Each command still queued may launch a child that holds out against the next.
    for (int round = 0; round < 10 && !failed() && model_.dying(); ++round) {
      child_ends(model_.running()->pid, {true, SIGKILL}, "gives in to the termination");
      model_.step_done();
      settle();
      check_settled();
    }
    for (std::uint64_t pid = 1; pid <= model_.launched() && !failed(); ++pid) {
      if (!model_.child(pid).descendant) continue;
      descendant_ends(pid);
      model_.step_done();
      settle();
      check_settled();
    }
    if (failed()) return;
    if (answer_order_.size() != commands_.size()) fail("a command is never answered");
    for (const auto& w : waiters_)
      if (!w->answered) fail(w->what + ": never answered");
    // With nothing left to wait for, the hub holds no work of the runtime's.
    work_.reset();
    io_.poll();
    if (!io_.stopped()) fail("the hub leaves work in the runtime with nothing to wait for");
  }

  std::mt19937_64 random_;
  const bool verbose_;
  // Run here, one handler at a time, and never destroyed (see test::own_thread_context).
  boost::asio::io_context& io_ = test::own_thread_context();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<Hub> hub_ = std::make_unique<Hub>(io_.get_executor());
  Model model_;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<int> answer_order_;
  std::vector<std::unique_ptr<Waiter>> waiters_;
  std::map<std::string, Shown> shown_by_etag_;
  std::map<Shown, std::string> etag_by_shown_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> bodies_;
  std::string current_etag_;  // of the last plain read
  std::size_t outcomes_checked_ = 0;
  std::size_t seen_told_ = 0;
  std::uint64_t seen_next_ = 0;
  std::vector<std::string> steps_;
  std::string failure_;
  const std::size_t failures_before_ = task_failures();
};

// The schedules run unless told otherwise: some two seconds' worth natively; a sanitizer slows
// the hub twenty- to forty-fold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t usual_schedules = 250;
#else
constexpr std::uint64_t usual_schedules = 3000;
#endif

TEST(HubModel, RandomSchedulesAgreeWithTheModel) {
  ::signal(SIGPIPE, SIG_IGN);  // a descendant's write to the pipe the hub has closed fails instead
  std::uint64_t first = 1, count = usual_schedules;
  bool verbose = false;
  if (const char* one = std::getenv("KESO_HUB_MODEL_SEED")) {
    first = std::strtoull(one, nullptr, 10);
    count = 1;
    verbose = true;
  } else if (const char* range = std::getenv("KESO_HUB_MODEL_SEEDS")) {
    char* colon = nullptr;
    first = std::strtoull(range, &colon, 10);
    count = *colon == ':' ? std::strtoull(colon + 1, nullptr, 10) : 1;
  }
  {
    // The schedules' context makes its descriptors on its first timer, and keeps them: before
    // the count.
    boost::asio::io_context& io = test::own_thread_context();
    boost::asio::steady_timer first_use(io, std::chrono::steady_clock::now());
    first_use.async_wait([](const boost::system::error_code&) {});
    io.run();
  }
  const std::size_t descriptors = test::open_handle_count();
  int failures = 0;
  for (std::uint64_t seed = first; seed < first + count && failures < 3; ++seed) {
    std::string failure, steps;
    {
      Schedule schedule(seed, verbose);
      failure = schedule.run();
      if (!failure.empty()) steps = schedule.steps();
    }
    fake::Processes::get().reset();
    if (!failure.empty()) {
      ++failures;
      ADD_FAILURE() << "schedule " << seed << " (KESO_HUB_MODEL_SEED=" << seed << " replays it) fails " << failure
                    << "\nits steps:\n" << steps;
    } else if (failures == 0 && test::open_handle_count() > descriptors) {
      ++failures;
      ADD_FAILURE() << "schedule " << seed << " (KESO_HUB_MODEL_SEED=" << seed << " replays it) leaves descriptors open";
    }
  }
}

}  // namespace
}  // namespace keso
