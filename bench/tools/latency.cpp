// How soon a waiting logs read shows what a child did: a new line, or the child's own end. The
// child is bench_stamp, which writes its CLOCK_MONOTONIC time into the line; this program reads
// the same clock once the whole answer has arrived. Every read after the first one waits
// (If-None-Match with the etag of the answer before, Prefer: wait=10) over one keep-alive
// connection, and is sent before the child acts.
//
//   bench_latency line PORT STAMP COUNT GAP_MS   one child writing COUNT lines GAP_MS ms apart:
//                                                the time from each line to the answer with it
//   bench_latency exit PORT STAMP COUNT DELAY_MS COUNT children, each writing one line DELAY_MS
//                                                ms after its start and ending at once: the time
//                                                from that line to the first answer saying
//                                                "exited"
//   bench_latency bare-line STAMP COUNT GAP_MS   the same child started here, its pipe read with
//   bench_latency bare-exit STAMP COUNT DELAY_MS blocking reads and its end awaited with waitpid:
//                                                the floor that the system itself sets
// Prints "samples=N latencies_ns=A,B,..." and what else it saw: line: "merged=N" (answers that
// brought more than one new line: the read was not waiting when the first one came), "other=N"
// (answers with no new line); exit: "together=N line_first=N end_first=N" (runs whose line and
// end came in one answer, the line in an answer before, the end in an answer before).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "bench_support.hpp"

extern char** environ;

namespace {

using namespace keso::bench;

constexpr const char* WAIT_FIELDS = "Prefer: wait=10\r\n";

struct LogState {
  std::string etag;
  std::string child;
  long next = 0;
  std::string body;
};

LogState state_of(const Response& answer) {
  LogState state;
  state.etag = answer.field("etag").value_or("");
  state.child = answer.field("keso-child").value_or("");
  const std::string log = answer.field("keso-log").value_or("");
  const auto at = log.find("next=");
  if (state.etag.empty() || state.child.empty() || at == std::string::npos) die("a logs answer without its fields");
  state.next = std::atol(log.c_str() + at + 5);
  state.body = answer.body;
  return state;
}

// The time in the last stamp line of the logs.
std::int64_t last_stamp(const std::string& body) {
  const auto at = body.rfind("stamp=");
  if (at == std::string::npos) die("no stamp line in the logs");
  return std::atoll(body.c_str() + at + 6);
}

// The next answer that differs from `before`; 304 means nothing changed for 10 s.
LogState wait_for_change(Connection& connection, const LogState& before, std::int64_t& arrived) {
  const std::string fields = "If-None-Match: " + before.etag + "\r\n" + WAIT_FIELDS;
  const Response answer = connection.request("GET", "/logs", {}, {}, fields);
  arrived = now_ns();
  if (answer.status == 304) die("nothing changed within 10 s");
  if (answer.status != 200) die("logs answered " + std::to_string(answer.status));
  return state_of(answer);
}

long start(Connection& connection, const std::string& stamp, const std::string& arg) {
  const Response answer = connection.request("POST", "/start", start_body(stamp, arg), "application/json");
  if (answer.status != 200 || !answer.body.empty()) die("start failed: " + answer.body);
  const std::string log = answer.field("keso-log").value_or("");
  if (log.rfind("next=", 0) != 0) die("a start answer without keso-log");
  return std::atol(log.c_str() + 5);
}

LogState current(Connection& connection) {
  const Response answer = connection.request("GET", "/logs");
  if (answer.status != 200) die("logs answered " + std::to_string(answer.status));
  return state_of(answer);
}

void print(const std::vector<std::int64_t>& latencies, const std::string& rest) {
  std::string list;
  for (const auto value : latencies) {
    if (!list.empty()) list.push_back(',');
    list += std::to_string(value);
  }
  std::printf("samples=%zu latencies_ns=%s %s\n", latencies.size(), list.c_str(), rest.c_str());
}

int lines(int port, const std::string& stamp, long count, long gap_ms) {
  Connection connection(port);
  start(connection, stamp, "lines " + std::to_string(count) + " " + std::to_string(gap_ms));
  LogState state = current(connection);
  if (state.child.rfind("running", 0) != 0) die("the child is not running: " + state.child);
  std::vector<std::int64_t> latencies;
  long merged = 0, other = 0;
  while (static_cast<long>(latencies.size()) + merged < count) {
    std::int64_t arrived = 0;
    LogState next = wait_for_change(connection, state, arrived);
    if (next.child.rfind("running", 0) != 0) die("the child ended: " + next.child);
    if (next.next == state.next + 1) {
      latencies.push_back(arrived - last_stamp(next.body));
    } else if (next.next > state.next + 1) {
      merged += next.next - state.next - 1;
      latencies.push_back(arrived - last_stamp(next.body));
    } else if (++other > count) {
      die("too many answers without a new line");
    }
    state = std::move(next);
  }
  connection.request("POST", "/stop");
  print(latencies, "merged=" + std::to_string(merged) + " other=" + std::to_string(other));
  return 0;
}

int exits(int port, const std::string& stamp, long count, long delay_ms) {
  Connection connection(port);
  std::vector<std::int64_t> latencies;
  long together = 0, line_first = 0, end_first = 0;
  for (long run = 0; run < count; ++run) {
    const long first_entry = start(connection, stamp, "exit " + std::to_string(delay_ms));
    LogState state = current(connection);
    if (state.child.rfind("running", 0) != 0) die("the child ended before the first read; a longer DELAY_MS");
    // The end can be seen before the line is read, or after it: the time of the first answer
    // that says "exited" counts, against the line's time, whichever came first.
    std::int64_t exited_at = -1;
    for (int answers = 0; exited_at < 0 || state.next <= first_entry; ++answers) {
      if (answers > 10) die("no end seen after 10 answers");
      std::int64_t arrived = 0;
      LogState next = wait_for_change(connection, state, arrived);
      const bool line_now = next.next > first_entry && state.next <= first_entry;
      const bool ended = next.child.rfind("exited", 0) == 0;
      if (!ended && next.child.rfind("running", 0) != 0) die("unexpected child state: " + next.child);
      if (ended && exited_at < 0) {
        exited_at = arrived;
        ++(line_now ? together : state.next > first_entry ? line_first : end_first);
      }
      state = std::move(next);
    }
    latencies.push_back(exited_at - last_stamp(state.body));
  }
  connection.request("POST", "/stop");
  print(latencies, "together=" + std::to_string(together) + " line_first=" + std::to_string(line_first) +
                       " end_first=" + std::to_string(end_first));
  return 0;
}


// A child with its standard error on a pipe, read here.
struct BareChild {
  pid_t pid = -1;
  Fd read_end;
};

BareChild spawn(const std::string& stamp, const std::string& arg) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die_errno("pipe2");
  BareChild child{-1, Fd(fds[0])};
  Fd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  std::string program = stamp, argument = arg;
  char* argv[] = {program.data(), argument.data(), nullptr};
  const int rc = ::posix_spawn(&child.pid, stamp.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("posix_spawn: " + std::string(std::strerror(rc)));
  return child;
}

// Reads until a whole line has come; returns the time the read that completed it returned.
std::int64_t read_line(int fd, std::string& pending, std::string& line) {
  char buffer[4096];
  for (;;) {
    const auto end = pending.find('\n');
    if (end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return now_ns();
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die_errno("read");
    if (n == 0) die("the child's pipe ended");
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) die_errno("waitpid");
}

int bare_lines(const std::string& stamp, long count, long gap_ms) {
  BareChild child = spawn(stamp, "lines " + std::to_string(count) + " " + std::to_string(gap_ms));
  std::vector<std::int64_t> latencies;
  std::string pending, line;
  for (long i = 0; i < count; ++i) {
    const std::int64_t arrived = read_line(child.read_end.get(), pending, line);
    latencies.push_back(arrived - last_stamp(line));
  }
  ::kill(child.pid, SIGKILL);
  reap(child.pid);
  print(latencies, "");
  return 0;
}

int bare_exits(const std::string& stamp, long count, long delay_ms) {
  std::vector<std::int64_t> latencies;
  for (long run = 0; run < count; ++run) {
    BareChild child = spawn(stamp, "exit " + std::to_string(delay_ms));
    std::string pending, line;
    read_line(child.read_end.get(), pending, line);
    reap(child.pid);
    latencies.push_back(now_ns() - last_stamp(line));
  }
  print(latencies, "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "line" || mode == "exit") && argc == 6) {
    const int port = static_cast<int>(to_long(argv[2], "PORT"));
    const long count = to_long(argv[4], "COUNT"), ms = to_long(argv[5], "MS");
    if (count < 1 || ms < 1) die("COUNT and MS must be positive");
    return mode == "line" ? lines(port, argv[3], count, ms) : exits(port, argv[3], count, ms);
  }
  if ((mode == "bare-line" || mode == "bare-exit") && argc == 5) {
    const long count = to_long(argv[3], "COUNT"), ms = to_long(argv[4], "MS");
    if (count < 1 || ms < 1) die("COUNT and MS must be positive");
    return mode == "bare-line" ? bare_lines(argv[2], count, ms) : bare_exits(argv[2], count, ms);
  }
  die("usage: bench_latency line|exit PORT STAMP COUNT MS | bare-line|bare-exit STAMP COUNT MS");
}
