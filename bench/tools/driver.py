#!/usr/bin/env python3
"""Runs the benchmark that bench/run documents: our service and its peers under the same load in
one run, and one table of medians and same-run ratios at the end.

The server under test runs on CPU 0 and the load tool (one thread) on CPU 1. Every process this
starts runs under `timeout` and is stopped by its PID; nothing is left behind on any exit path.
"""
import argparse
import datetime
import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SERVICE_PORT = 47890
# Below the ephemeral range (32768-60999), where a client's local port could hold one of them.
NGINX_H1_PORT, NGINX_H2_PORT, H2O_PORT, NGHTTPD_PORT = 28091, 28092, 28093, 28094
SERVER_CPU, CLIENT_CPU = "0", "1"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PING_BODY = b"2024125"
PING_TYPE = "text/plain; charset=utf-8"
LOGS_TYPE = "text/plain"
LOG_LINES, LOG_LINE_BYTES = 100, 60

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH_DIR = os.path.dirname(HERE)
ROOT = os.path.dirname(BENCH_DIR)


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- processes


class Process:
    """A program started under `timeout` (its time bound) and optionally pinned to a CPU."""

    started = []

    def __init__(self, name, argv, limit, tmp, cpu=SERVER_CPU, stdout=None, env=None, stdin=None):
        self.name = name
        command = ["timeout", "-k", "5", str(int(limit))]
        if cpu is not None:
            command += ["taskset", "-c", cpu]
        command += argv
        self.log_path = os.path.join(tmp, f"{name}.log")
        with open(self.log_path, "w") as err:
            self.popen = subprocess.Popen(command, stdout=stdout or subprocess.DEVNULL, stderr=err,
                                          stdin=stdin or subprocess.DEVNULL, env=env)
        Process.started.append(self)
        self.program_pid = None

    def pid(self):
        """The program's own pid: the child of `timeout` (taskset execs the program)."""
        if self.program_pid is None:
            deadline = time.time() + 5
            while time.time() < deadline and self.program_pid is None:
                children = child_pids(self.popen.pid)
                if children:
                    self.program_pid = children[0]
                else:
                    time.sleep(0.02)
            if self.program_pid is None:
                raise BenchError(f"{self.name} did not start: {self.log_text()}")
        return self.program_pid

    def log_text(self):
        try:
            with open(self.log_path) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def running(self):
        return self.popen.poll() is None

    def stop(self):
        """SIGTERM to `timeout`, which passes it on to the program; SIGKILL to both if slow."""
        if self.running():
            try:
                os.kill(self.popen.pid, signal.SIGTERM)
                self.popen.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                for pid in (self.program_pid, self.popen.pid):
                    if pid:
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                self.popen.wait(timeout=10)
        if self in Process.started:
            Process.started.remove(self)


def stop_all():
    for process in list(reversed(Process.started)):
        process.stop()


def child_pids(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def process_tree(pid):
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo += child_pids(p)
    return tree


def cpu_seconds(pids, tree=True):
    """utime + stime of these processes (and their descendants), from /proc/PID/stat."""
    total = 0
    for root in pids:
        for pid in (process_tree(root) if tree else [root]):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except (OSError, IndexError):
                pass
    return total / CLK_TCK


def reaped_children_cpu_seconds(pid):
    """cutime + cstime: the CPU time of the children that PID has waited for."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / CLK_TCK


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise BenchError(f"no {field} for {pid}")


def tcp_sockets(port):
    """The rows of /proc/net/tcp and tcp6 (their fields split) whose local port is PORT."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                rows = [line.split() for line in f]
        except OSError:
            continue
        for fields in rows:
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                yield fields


def sockets_on(port, states):
    """Sockets whose local port is PORT, in any of these /proc/net/tcp states ("0A" listening,
    "06" TIME-WAIT). Read from /proc, not by connecting: a connect to a loopback port that nothing
    listens on can pick that same port as its own and connect to itself, which then holds it."""
    return sum(1 for fields in tcp_sockets(port) if fields[3] in states)


def port_in_use(port):
    return sockets_on(port, ("0A",)) > 0


def wait_port_free(port, seconds, states=("0A",)):
    deadline = time.time() + seconds
    while sockets_on(port, states):
        if time.time() > deadline:
            raise BenchError(f"port {port} stays in use")
        time.sleep(0.5)


def wait_port_open(port, seconds, process=None):
    deadline = time.time() + seconds
    while not port_in_use(port):
        if process is not None and not process.running():
            raise BenchError(f"{process.name} ended: {process.log_text()}")
        if time.time() > deadline:
            raise BenchError(f"nothing listens on {port}")
        time.sleep(0.05)


def run(argv, limit, cpu=None, check=True):
    command = ["timeout", "-k", "5", str(int(limit))] + (["taskset", "-c", cpu] if cpu else []) + argv
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if check and done.returncode != 0:
        raise BenchError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr[-2000:]}")
    return done.stdout


# ---------------------------------------------------------------- HTTP checks


def curl(url, h2=False, method="GET", data=None, content_type=None):
    argv = ["curl", "-s", "--max-time", "10", "-D", "-", "-o", "-"]
    if h2:
        argv.append("--http2-prior-knowledge")
    if method != "GET":
        argv += ["-X", method]
    if data is not None:
        argv += ["--data-binary", data]
    if content_type:
        argv += ["-H", f"content-type: {content_type}"]
    done = subprocess.run(["timeout", "15"] + argv + [url], capture_output=True)
    raw = done.stdout
    end = raw.find(b"\r\n\r\n")
    if done.returncode != 0 or end < 0:
        raise BenchError(f"curl {url} failed ({done.returncode})")
    lines = raw[:end].decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return status, fields, raw[end + 4:]


# ---------------------------------------------------------------- servers


class Server:
    """TREE: count the CPU of the server's descendants too (h2o's helper); not for our service,
    whose descendants are the programs it starts, and their work is not the server's."""

    def __init__(self, name, pids_fn, h1_port=None, h2_port=None, tree=True):
        self.name = name
        self.pids = pids_fn
        self.h1_port = h1_port
        self.h2_port = h2_port
        self.tree = tree

    def url(self, path, h2):
        port = self.h2_port if h2 else self.h1_port
        return f"http://127.0.0.1:{port}{path}"

    def cpu(self):
        return cpu_seconds(self.pids(), self.tree)

    def rss_kib(self):
        return sum(status_kib(p, "VmRSS") for p in self.pids())


class RssSampler:
    """The largest VmRSS of the server seen while a run goes on (every 50 ms)."""

    def __init__(self, server):
        self.server, self.peak, self.stop_flag = server, 0, threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def loop(self):
        while not self.stop_flag.is_set():
            try:
                self.peak = max(self.peak, self.server.rss_kib())
            except (OSError, BenchError):
                pass
            self.stop_flag.wait(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *args):
        self.stop_flag.set()
        self.thread.join()


def start_our_service(ctx, name, namespace=None):
    """NAMESPACE: a Namespace to run it in, whose port 47890 is free whatever the machine runs."""
    argv = [ctx.build + "/keso-service-manager", ctx.build + "/keso-helper-service"]
    if namespace is None:
        wait_port_free(SERVICE_PORT, 60)
    else:
        argv = namespace.wrap(argv)
    manager = Process(name, argv, ctx.limit, ctx.tmp, stdout=subprocess.PIPE)
    deadline = time.time() + 30
    line = ""
    while time.time() < deadline:
        line = manager.popen.stdout.readline().decode()
        if line.startswith("ready pid=") or not line:
            break
    if not line.startswith("ready pid="):
        manager.stop()
        raise BenchError(f"our service did not report ready: {manager.log_text()}")
    service_pid = int(line.split("=")[1])
    # Keep reading the manager's lines so that it never blocks on a full pipe; they say whether the
    # service ended by itself ("exited code=N").
    manager.events = []
    threading.Thread(target=lambda: manager.events.extend(l.decode().strip() for l in manager.popen.stdout),
                     daemon=True).start()
    manager.service_pid = service_pid
    return manager, Server("ours", lambda: [service_pid], SERVICE_PORT, SERVICE_PORT, tree=False)


def stop_our_service(manager):
    """POST /stop first: the service leaves a running child alone when it stops itself."""
    try:
        curl(f"http://127.0.0.1:{SERVICE_PORT}/stop", method="POST")
    except BenchError:
        pass
    leftovers = [p for p in child_pids(manager.service_pid)]
    manager.stop()
    for pid in leftovers:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def fill_logs(ctx):
    """Starts a child that writes 100 lines of 60 bytes and waits; returns the /logs body."""
    body = json.dumps({"path": ctx.build + "/bin/child_script", "arg": f"n:{LOG_LINES}:{LOG_LINE_BYTES} w"})
    status, _, answer = curl(f"http://127.0.0.1:{SERVICE_PORT}/start", method="POST", data=body,
                             content_type="application/json")
    if status != 200:
        raise BenchError(f"start of the log filler failed: {answer!r}")
    expected = LOG_LINES * LOG_LINE_BYTES + LOG_LINES - 1
    deadline = time.time() + 20
    while time.time() < deadline:
        _, _, logs = curl(f"http://127.0.0.1:{SERVICE_PORT}/logs")
        if len(logs) == expected:
            return logs
        time.sleep(0.1)
    raise BenchError("the service did not capture the 100 log lines")


def nginx_config(ctx):
    www, home = ctx.www, ctx.tmp + "/nginx"
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(BENCH_DIR, "peers", "nginx.conf")) as f:
        text = f.read()
    text = text.replace("@HOME@", home).replace("@WWW@", www)
    text = text.replace("@H1_PORT@", str(NGINX_H1_PORT)).replace("@H2_PORT@", str(NGINX_H2_PORT))
    path = home + "/nginx.conf"
    with open(path, "w") as f:
        f.write(text)
    return home, path


def h2o_config(ctx):
    home = ctx.tmp + "/h2o"
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(BENCH_DIR, "peers", "h2o.conf")) as f:
        text = f.read()
    text = text.replace("@HOME@", home).replace("@WWW@", ctx.www).replace("@PORT@", str(H2O_PORT))
    path = home + "/h2o.conf"
    with open(path, "w") as f:
        f.write(text)
    return path


def start_peers(ctx):
    for port in (NGINX_H1_PORT, NGINX_H2_PORT, H2O_PORT, NGHTTPD_PORT):
        wait_port_free(port, 60)
    home, conf = nginx_config(ctx)
    nginx = Process("nginx", ["nginx", "-p", home, "-c", conf], ctx.limit, ctx.tmp)
    h2o = Process("h2o", ["h2o", "-c", h2o_config(ctx)], ctx.limit, ctx.tmp)
    nghttpd = Process("nghttpd", ["nghttpd", "--no-tls", "-n", "1", "-a", "127.0.0.1", "-d", ctx.www,
                                  str(NGHTTPD_PORT)], ctx.limit, ctx.tmp)
    for process, port in ((nginx, NGINX_H1_PORT), (nginx, NGINX_H2_PORT), (h2o, H2O_PORT), (nghttpd, NGHTTPD_PORT)):
        wait_port_open(port, 20, process)
    return {
        "nginx": Server("nginx", lambda: [nginx.pid()], NGINX_H1_PORT, NGINX_H2_PORT),
        "h2o": Server("h2o", lambda: [h2o.pid()], None, H2O_PORT),
        "nghttpd": Server("nghttpd", lambda: [nghttpd.pid()], None, NGHTTPD_PORT),
    }


def verify_answers(servers, logs_body=None):
    """Same bodies and content types everywhere before anything is measured (without LOGS_BODY,
    /ping alone)."""
    notes = []
    expected = {"/ping": (PING_BODY, PING_TYPE)}
    if logs_body is not None:
        expected["/logs"] = (logs_body, LOGS_TYPE)
    for server in servers:
        for h2 in (False, True):
            if (server.h2_port if h2 else server.h1_port) is None:
                continue
            for path, (body, content_type) in expected.items():
                status, fields, got = curl(server.url(path, h2), h2=h2)
                where = f"{server.name} {'h2c' if h2 else 'HTTP/1.1'} {path}"
                if status != 200 or got != body:
                    raise BenchError(f"{where}: status {status}, {len(got)} body bytes differ from ours")
                got_type = fields.get("content-type")
                if got_type != content_type:
                    if server.name == "nghttpd" and got_type is None:
                        notes.append(f"{where}: no content-type (nghttpd takes it from a file extension only)")
                    else:
                        raise BenchError(f"{where}: content-type {got_type!r}, ours {content_type!r}")
    return notes


# ---------------------------------------------------------------- load tools


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk_argv(ctx, url, connections=32, extra=()):
    return ["wrk", "-t1", f"-c{connections}", f"-d{ctx.duration}s", "--latency", *extra, url]


def wrk(ctx, url, connections=32, extra=()):
    return wrk_figures(run(wrk_argv(ctx, url, connections, extra), ctx.duration + 30, cpu=CLIENT_CPU))


def wrk_figures(out):
    requests = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s)", out)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not requests or not rate:
        raise BenchError(f"unexpected wrk output: {out}")
    result = {"requests": int(requests.group(1)), "rps": float(rate.group(1))}
    for name, label in (("p50_ms", "50%"), ("p99_ms", "99%")):
        m = re.search(rf"^\s+{label}\s+([\d.]+)(us|ms|s)", out, re.M)
        if m:
            result[name] = to_ms(m.group(1), m.group(2))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    result["errors"] = (sum(int(x) for x in errors.groups()) if errors else 0) + (int(non2xx.group(1)) if non2xx else 0)
    return result


def h2load(ctx, url, connections, streams):
    argv = ["h2load", "-t1", f"-c{connections}", f"-m{streams}", "-D", str(ctx.duration), url]
    out = run(argv, ctx.duration + 30, cpu=CLIENT_CPU)
    finished = re.search(r"finished in ([\d.]+)s, ([\d.]+) req/s", out)
    counts = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                       r"(\d+) errored, (\d+) timeout", out)
    mean = re.search(r"time for request:\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)", out)
    if not finished or not counts:
        raise BenchError(f"unexpected h2load output: {out}")
    result = {"requests": int(counts.group(4)), "rps": float(finished.group(2)),
              "errors": int(counts.group(5)) + int(counts.group(6)) + int(counts.group(7))}
    if mean:
        result["mean_ms"] = to_ms(mean.group(1), mean.group(2))
    return result


def measured(server, load):
    with RssSampler(server) as sampler:
        before = server.cpu()
        result = load()
        after = server.cpu()
    if result["requests"] <= 0:
        raise BenchError(f"{server.name}: no request succeeded")
    result["cpu_us"] = (after - before) * 1e6 / result["requests"]
    result["peak_rss_kib"] = sampler.peak
    return result


# ---------------------------------------------------------------- figures


class Results:
    def __init__(self):
        self.figures = {}  # key -> {"title", "servers": {name: [run dicts]}}
        self.order = []

    def add(self, key, title, server, result):
        if key not in self.figures:
            self.figures[key] = {"title": title, "servers": {}}
            self.order.append(key)
        self.figures[key]["servers"].setdefault(server, []).append(result)

    def runs(self, key, server):
        return self.figures.get(key, {}).get("servers", {}).get(server, [])

    def values(self, key, server, metric):
        return [r[metric] for r in self.runs(key, server) if metric in r]


def alternate(servers, rep):
    """Ours next to each peer, with the order flipped every other repetition."""
    return servers if rep % 2 == 0 else list(reversed(servers))


def http_figures(ctx, ours, peers, results):
    nginx = peers["nginx"]
    h2_peers = [nginx, peers["h2o"], peers["nghttpd"]]
    pipeline = ["-s", os.path.join(BENCH_DIR, "peers", "pipeline.lua")]
    close = ["-H", "Connection: close"]
    plan = [
        ("h1_ping", "ping, HTTP/1.1 keep-alive (wrk -c32)", [ours, nginx],
         lambda s: wrk(ctx, s.url("/ping", False))),
        ("h1_logs", "logs, HTTP/1.1 keep-alive (wrk -c32)", [ours, nginx],
         lambda s: wrk(ctx, s.url("/logs", False))),
        ("h1_ping_pipelined", "ping, HTTP/1.1 keep-alive, 16 pipelined (wrk -c32)", [ours, nginx],
         lambda s: wrk(ctx, s.url("/ping", False), extra=pipeline)),
        ("h1_ping_close", "ping, HTTP/1.1 new connection per request (wrk -c32)", [ours, nginx],
         lambda s: wrk(ctx, s.url("/ping", False), extra=close)),
        ("h2_ping_m32", "ping, h2c (h2load -c16 -m32)", [ours] + h2_peers,
         lambda s: h2load(ctx, s.url("/ping", True), 16, 32)),
        ("h2_logs_m32", "logs, h2c (h2load -c16 -m32)", [ours] + h2_peers,
         lambda s: h2load(ctx, s.url("/logs", True), 16, 32)),
        ("h2_ping_m1", "ping, h2c (h2load -c16 -m1)", [ours] + h2_peers,
         lambda s: h2load(ctx, s.url("/ping", True), 16, 1)),
        ("h2_logs_m1", "logs, h2c (h2load -c16 -m1)", [ours] + h2_peers,
         lambda s: h2load(ctx, s.url("/logs", True), 16, 1)),
    ]
    # A short warm-up of every server, so that no first figure pays for cold caches.
    for server in [ours, nginx]:
        wrk(ctx.with_duration(1), server.url("/ping", False))
    for key, title, servers, load in plan:
        for rep in range(ctx.reps):
            for server in alternate(servers, rep):
                result = measured(server, lambda: load(server))
                results.add(key, title, server.name, result)
                log(f"{key} #{rep + 1} {server.name}: {result['rps']:.0f} req/s, "
                    f"{result['cpu_us']:.2f} us CPU/req" + (f", p99 {result['p99_ms']:.2f} ms" if "p99_ms" in result else "")
                    + (f", {result['errors']} errors" if result.get("errors") else ""))
        if key == "h1_ping":
            results.add("hwm_after_h1", "VmHWM after the first keep-alive figure", "ours",
                        {"kib": status_kib(ours.pids()[0], "VmHWM")})


def capture_figure(ctx, ours, results):
    tool = ctx.build + "/bin/bench_capture"
    spew = ctx.build + "/bin/bench_spew"
    count, length = str(ctx.capture_lines), "100"
    for rep in range(ctx.reps):
        for who in alternate(["pipe", "ours"], rep):
            if who == "pipe":
                out = run([tool, "pipe", spew, count, length, ctx.tmp, CLIENT_CPU], 180, cpu=SERVER_CPU)
                cpu = int(re.search(r"reader_cpu_ns=(\d+)", out).group(1)) / 1e9
            else:
                before = ours.cpu()
                out = run([tool, "service", str(SERVICE_PORT), spew, count, length, ctx.tmp, CLIENT_CPU], 180,
                          cpu=CLIENT_CPU)
                time.sleep(0.5)  # the last blocks still in the pipe
                cpu = ours.cpu() - before
            m = re.search(r"child_ns=(\d+) wall_ns=(\d+)", out)
            result = {"seconds": int(m.group(1)) / 1e9, "wall": int(m.group(2)) / 1e9, "cpu_s": cpu}
            result["mb_per_s"] = int(count) * int(length) / 1e6 / result["seconds"]
            results.add("capture", f"capture, {count} lines of {length} bytes", who, result)
            log(f"capture #{rep + 1} {who}: {result['seconds']:.3f} s ({result['mb_per_s']:.0f} MB/s), "
                f"reader CPU {cpu:.3f} s")


def cycles_figure(ctx, ours, results, notes):
    tool = ctx.build + "/bin/bench_cycles"
    child = ctx.build + "/bin/child_script"
    n = str(ctx.cycles)
    service_pid = ours.pids()[0]
    for rep in range(ctx.reps):
        for who in alternate(["bare", "ours"], rep):
            if who == "bare":
                out = run([tool, "bare", child, "w", n], 300, cpu=SERVER_CPU)
                m = re.search(r"own_cpu_ns=(\d+) child_cpu_ns=(\d+)", out)
                own, children = int(m.group(1)) / 1e9, int(m.group(2)) / 1e9
            else:
                own_before, children_before = ours.cpu(), reaped_children_cpu_seconds(service_pid)
                out = run([tool, "service", str(SERVICE_PORT), child, "w", n], 300, cpu=CLIENT_CPU)
                own = ours.cpu() - own_before
                children = reaped_children_cpu_seconds(service_pid) - children_before
            m = re.search(r"cycles=(\d+) ns=(\d+)", out)
            cycles = int(m.group(1))
            result = {"per_s": cycles / (int(m.group(2)) / 1e9), "own_cpu_us": own * 1e6 / cycles,
                      "child_cpu_us": children * 1e6 / cycles}
            results.add("cycles", f"start/stop cycles ({n} per run)", who, result)
            log(f"cycles #{rep + 1} {who}: {result['per_s']:.0f} cycles/s, CPU per cycle: "
                f"{result['own_cpu_us']:.0f} us own, {result['child_cpu_us']:.0f} us in the children")
    cycle_syscalls(ctx, ours, results, notes)


def perf_syscalls(ctx, argv, cpu, pid=None, with_output=False):
    """The system calls (the kernel's raw_syscalls:sys_enter count) that PID made while ARGV ran,
    or without PID those of ARGV's own process (taskset's few before its exec included); the
    processes they start are not counted (--no-inherit). WITH_OUTPUT: (count, ARGV's output)."""
    path = os.path.join(ctx.tmp, "perf-stat.csv")
    perf = ["perf", "stat", "--no-inherit", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", path]
    if pid is not None:
        perf += ["-p", str(pid)]
    out = run(perf + ["--", "taskset", "-c", cpu] + argv, 300)
    with open(path) as f:
        for line in f:
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
                return (int(fields[0]), out) if with_output else int(fields[0])
    raise BenchError(f"perf stat counted nothing: {open(path).read()[-500:]}")


def perf_syscalls_by_name(ctx, argv, cpu, pid, names):
    """As perf_syscalls, for the calls NAMES one by one, with how many of them failed (their exit
    tracepoints filtered on a negative return): ({name: (calls, failed)}, ARGV's output). Counting
    tracepoints does not slow the calls as perf trace does. Names the kernel has no tracepoint
    for are left out."""
    names = [n for n in names if os.path.isdir(f"/sys/kernel/tracing/events/syscalls/sys_enter_{n}")]
    path = os.path.join(ctx.tmp, "perf-stat-names.csv")
    perf = ["perf", "stat", "--no-inherit", "-x", ",", "-o", path, "-p", str(pid)]
    for name in names:
        perf += ["-e", f"syscalls:sys_enter_{name}", "-e", f"syscalls:sys_exit_{name}", "--filter", "ret < 0"]
    out = run(perf + ["--", "taskset", "-c", cpu] + argv, 300)
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("syscalls:sys_"):
                counts[fields[2]] = int(fields[0]) if fields[0].isdigit() else 0
    return {n: (counts.get(f"syscalls:sys_enter_{n}", 0), counts.get(f"syscalls:sys_exit_{n}", 0)) for n in names}, out


def perf_trace_calls(ctx, argv, pid=None, limit=300):
    """perf trace -s over ARGV's run: {name: (calls, errors)} summed over the threads of PID (or
    of ARGV's own process), and ARGV's output."""
    path = os.path.join(ctx.tmp, "perf-trace.txt")
    perf = ["perf", "trace", "--no-inherit", "-s", "-o", path] + (["-p", str(pid)] if pid is not None else [])
    out = run(perf + ["--"] + argv, limit)
    calls = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"\s+(\w+)\s+(\d+)\s+(\d+)\s+[\d.]+", line)
            if m:
                before = calls.get(m.group(1), (0, 0))
                calls[m.group(1)] = (before[0] + int(m.group(2)), before[1] + int(m.group(3)))
    return calls, out


def mix_text(calls, per, errors=False):
    """Calls per PER by name, largest first, those under 0.05 left out; ERRORS: the failed ones
    too, as "(n failed)"."""
    parts = []
    for name, (count, failed) in sorted(calls.items(), key=lambda kv: -kv[1][0]):
        if count / per >= 0.05:
            parts.append(f"{name} {count / per:.2f}" + (f" ({failed / per:.2f} failed)" if errors and failed / per >= 0.05
                                                       else ""))
    return ", ".join(parts)


def perf_syscall_mix(ctx, argv, cpu, cycles, pid=None):
    """System calls per cycle by name (perf trace -s, summed over the threads), largest first."""
    calls, _ = perf_trace_calls(ctx, ["taskset", "-c", cpu] + argv, pid)
    return mix_text(calls, cycles)


def cycle_syscalls(ctx, ours, results, notes):
    """System calls per start/stop cycle: the service's own threads (the children it starts left
    out), against the bare loop's own process; a run of 0 cycles takes off what a run costs
    outside its cycles (connecting, or the program's start). Counted in runs of their own, since
    counting slows every call a little."""
    tool = ctx.build + "/bin/bench_cycles"
    child = ctx.build + "/bin/child_script"
    service_pid = ours.pids()[0]
    argv = {"ours": lambda n: [tool, "service", str(SERVICE_PORT), child, "w", str(n)],
            "bare": lambda n: [tool, "bare", child, "w", str(n)]}
    where = {"ours": (CLIENT_CPU, service_pid), "bare": (SERVER_CPU, None)}
    # Without perf (or where it may not count) the rest of the run goes on without these.
    try:
        base = {who: perf_syscalls(ctx, argv[who](0), *where[who]) for who in ("ours", "bare")}
        for rep in range(ctx.reps):
            for who in alternate(["bare", "ours"], rep):
                count = perf_syscalls(ctx, argv[who](ctx.cycles), *where[who])
                per_cycle = (count - base[who]) / ctx.cycles
                results.add("cycle_syscalls", "system calls per start/stop cycle", who, {"per_cycle": per_cycle})
                log(f"system calls #{rep + 1} {who}: {per_cycle:.2f} per cycle")
    except (BenchError, OSError) as error:
        log(f"the system calls per cycle are left out: {error}")
        notes.append(f"start/stop system calls per cycle left out: perf stat failed ({str(error)[:200]})")
        return
    try:
        mixes = []
        for who, name in (("ours", "ours"), ("bare", "bare loop")):
            cpu, pid = where[who]
            mixes.append(f"{name}: " + perf_syscall_mix(ctx, argv[who](ctx.cycles), cpu, ctx.cycles, pid))
        notes.append("start/stop system calls per cycle by name (perf trace -s, which slows the calls, so "
                     "waits that find nothing can differ from the counted runs): " + "; ".join(mixes))
    except (BenchError, OSError) as error:
        notes.append(f"start/stop system calls by name left out: perf trace failed ({str(error)[:200]})")


LINE_GAP_MS, EXIT_DELAY_MS = 20, 30


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def latency_figures(ctx, ours, results):
    """How soon a waiting logs read brings a new line, and the child's end: a bench_stamp child
    writes its CLOCK_MONOTONIC time into its lines and bench_latency reads the same clock when
    the answer arrives. Next to the same child read by a bare pipe reader and waitpid."""
    tool, stamp = ctx.build + "/bin/bench_latency", ctx.build + "/bin/bench_stamp"
    n = str(ctx.latency_samples)
    plan = (("latency_line", "line", LINE_GAP_MS, f"a waiting logs answer after a new line ({n} lines "
                                                  f"{LINE_GAP_MS} ms apart)"),
            ("latency_exit", "exit", EXIT_DELAY_MS, f"an answer saying exited after a child's end ({n} children)"))
    for key, mode, ms, title in plan:
        for rep in range(ctx.reps):
            for who in alternate(["bare", "ours"], rep):
                if who == "bare":
                    out = run([tool, f"bare-{mode}", stamp, n, str(ms)], 120, cpu=SERVER_CPU)
                else:
                    out = run([tool, mode, str(SERVICE_PORT), stamp, n, str(ms)], 120, cpu=CLIENT_CPU)
                seen = key_values(out)
                if "latencies_ns" not in seen:
                    raise BenchError(f"bench_latency {mode} printed no figures: {out!r}")
                ms_values = [int(v) / 1e6 for v in str(seen["latencies_ns"]).split(",")]
                result = {"median_ms": statistics.median(ms_values), "p90_ms": percentile(ms_values, 0.9),
                          "max_ms": max(ms_values), "samples": len(ms_values),
                          **{k: v for k, v in seen.items() if k not in ("latencies_ns", "samples")}}
                results.add(key, title, who, result)
                log(f"{key} #{rep + 1} {who}: median {result['median_ms']:.3f} ms, 90% {result['p90_ms']:.3f} ms, "
                    f"max {result['max_ms']:.3f} ms over {len(ms_values)}" +
                    "".join(f", {k} {v}" for k, v in seen.items() if k not in ("latencies_ns", "samples")))


def process_counts(pid):
    return {"rss_kib": status_kib(pid, "VmRSS"), "threads": len(os.listdir(f"/proc/{pid}/task")),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def soak_figure(ctx, ours, results):
    """RSS, threads and descriptors around many start/stop cycles of a launcher: a child whose own
    child keeps the standard error open and writes on until its pipe breaks."""
    tool = ctx.build + "/bin/bench_cycles"
    child = ctx.build + "/bin/child_script"
    descendant = "l:5:" + b"descendant\n".hex()
    launcher = "g:" + descendant.encode().hex() + " e:" + b"launcher\n".hex() + " w"
    pid = ours.pids()[0]
    run([tool, "service", str(SERVICE_PORT), child, launcher, "100"], 120, cpu=CLIENT_CPU)  # warm-up
    time.sleep(0.5)
    before = process_counts(pid)
    out = run([tool, "service", str(SERVICE_PORT), child, launcher, str(ctx.soak_cycles)], 900, cpu=CLIENT_CPU)
    time.sleep(0.5)
    after = process_counts(pid)
    results.add("soak", f"{ctx.soak_cycles} start/stop cycles of a launcher", "ours",
                {**{k + "_before": v for k, v in before.items()}, **{k + "_after": v for k, v in after.items()}})
    m = re.search(r"cycles=(\d+) ns=(\d+)", out)
    log(f"soak: {m.group(1)} cycles in {int(m.group(2)) / 1e9:.1f} s; before {before}, after {after}")


def startup_figure(ctx, results):
    out = run([ctx.build + "/bin/bench_startup", ctx.build + "/keso-helper-service", str(SERVICE_PORT),
               str(ctx.startups)], 120, cpu=SERVER_CPU)
    for m in re.finditer(r"startup_ns=(\d+) rss_kib=(\d+)", out):
        results.add("startup", "start-up, exec to READY=1", "ours", {"ms": int(m.group(1)) / 1e6})
        results.add("rss_idle", "RSS after start-up", "ours", {"kib": int(m.group(2))})
    times = results.values("startup", "ours", "ms")
    if len(times) < ctx.startups:
        raise BenchError(f"only {len(times)} start-ups were timed: {out}")
    log(f"start-up: median {statistics.median(times):.2f} ms over {len(times)}")


def idle_connections_figure(ctx, servers, results):
    tool = ctx.build + "/bin/bench_idle"
    for rep in range(ctx.reps):
        for server in alternate(servers, rep):
            holder = Process(f"idle-{server.name}", [tool, str(server.h1_port), str(ctx.idle_connections), "60"],
                             90, ctx.tmp, cpu=CLIENT_CPU, stdout=subprocess.PIPE, stdin=subprocess.PIPE)
            line = holder.popen.stdout.readline().decode()
            if not line.startswith("open"):
                holder.stop()
                raise BenchError(f"idle connections failed: {holder.log_text()}")
            time.sleep(0.5)
            kib = server.rss_kib()
            holder.popen.stdin.close()
            holder.popen.wait(timeout=20)
            holder.stop()
            results.add("rss_idle_conns", f"RSS with {ctx.idle_connections} idle keep-alive connections",
                        server.name, {"kib": kib})
            log(f"{ctx.idle_connections} idle connections #{rep + 1} {server.name}: RSS {kib} KiB")
            time.sleep(0.5)


IDLE_H1_CONNECTIONS, IDLE_H2_CONNECTIONS = 100, 10
# perf counts only while the task runs: for a server that never ran in the window it prints
# "<not counted>", which here is a count of 0.
IDLE_CALLS = ("epoll_wait", "timerfd_settime")


def context_switches(pid):
    """Voluntary and non-voluntary context switches, summed over the threads of PID: each is the
    thread going to sleep or being put off the CPU, so a thread that stays asleep adds none."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended
    return total


def established_on(port):
    return sum(1 for state, _ in server_sockets(port).values() if state == "01")


def idle_wakeups_figure(ctx, servers, results, notes):
    """The wakeups of a server holding IDLE_H1_CONNECTIONS HTTP/1.1 keep-alive connections and
    IDLE_H2_CONNECTIONS h2c connections, each of which asked one GET /ping first, over
    ctx.idle_seconds (below every server's idle limit): its threads' context switches, and its
    system calls by name (perf trace -s) over the same window."""
    tool = ctx.build + "/bin/bench_idle"
    held = IDLE_H1_CONNECTIONS + IDLE_H2_CONNECTIONS
    title = (f"{IDLE_H1_CONNECTIONS} idle HTTP/1.1 keep-alive and {IDLE_H2_CONNECTIONS} idle h2c connections, "
             f"{ctx.idle_seconds} s")
    for rep in range(ctx.idle_reps):
        for server in alternate(servers, rep):
            pid = server.pids()[0]
            holder = Process(f"idle-wakeups-{server.name}",
                             [tool, str(server.h1_port), str(IDLE_H1_CONNECTIONS), str(ctx.idle_seconds + 60),
                              str(server.h2_port), str(IDLE_H2_CONNECTIONS)],
                             ctx.idle_seconds + 90, ctx.tmp, cpu=CLIENT_CPU, stdout=subprocess.PIPE, stdin=subprocess.PIPE)
            try:
                line = holder.popen.stdout.readline().decode()
                if not line.startswith("open"):
                    raise BenchError(f"the idle connections failed: {holder.log_text()}")
                time.sleep(1)  # the last answers' ACKs
                switches = context_switches(pid)
                start = time.time()
                calls, how = None, "perf trace -s"
                try:
                    calls, _ = perf_trace_calls(ctx, ["sleep", str(ctx.idle_seconds)], pid, ctx.idle_seconds + 60)
                except (BenchError, OSError) as error:
                    how = f"perf trace failed ({str(error)[:200]})"
                    notes.append(f"idle wakeups: no system call counts for {server.name}: {how}")
                # Without perf, the window is a plain wait.
                time.sleep(max(0.0, ctx.idle_seconds - (time.time() - start)))
                window = time.time() - start
                switches = context_switches(pid) - switches
                still_open = sum(established_on(p) for p in {server.h1_port, server.h2_port})
            finally:
                end_holder(holder, read=False)
            per_minute = 60 / window
            result = {"window_s": window, "switches_per_min": switches * per_minute, "held": still_open}
            if calls is not None:
                result["syscalls_per_min"] = sum(c for c, _ in calls.values()) * per_minute
                for name in IDLE_CALLS:
                    result[f"{name}_per_min"] = calls.get(name, (0, 0))[0] * per_minute
                result["mix"] = mix_text(calls, window / 60) if calls else "none"
            results.add("idle_wakeups", title, server.name, result)
            log(f"idle #{rep + 1} {server.name}: {switches} context switches in {window:.1f} s "
                f"({result['switches_per_min']:.1f} per minute); {still_open} of {held} connections open at the end; "
                f"system calls per minute: {result.get('mix', how)}")
            if calls is not None:
                notes.append(f"idle wakeups #{rep + 1}, {server.name}: system calls per minute by name "
                             f"(perf trace -s): {result['mix']}")
            time.sleep(0.5)
    if ctx.idle_reps == 1:
        notes.append(f"idle wakeups: one repetition of {ctx.idle_seconds} s per server (--idle-reps)")


# One client, so that each figure is the server's cost of one request (or one connection) by
# itself, with no batching across clients; and new connections from 32 clients, where most
# connections are accepted before their request has arrived unless the listener waits for it.
REQUEST_SYSCALL_LOADS = (
    ("syscalls_keepalive", "ping, HTTP/1.1 keep-alive, one connection (wrk -c1)", (), 1),
    ("syscalls_close", "ping, HTTP/1.1 a new connection per request, one at a time (wrk -c1)",
     ("-H", "Connection: close"), 1),
    ("syscalls_close32", "ping, HTTP/1.1 a new connection per request, 32 clients (wrk -c32)",
     ("-H", "Connection: close"), 32),
)


def request_syscalls_figures(ctx, servers, results, notes):
    """System calls per request of each server (perf stat's raw_syscalls:sys_enter count of all
    its threads over the load, over the requests wrk completed), and its CPU per request in a run
    of its own beside it (counting slows every call a little); then once each under perf trace -s
    for the calls by name."""
    for key, title, extra, clients in REQUEST_SYSCALL_LOADS:
        for rep in range(ctx.reps):
            for server in alternate(servers, rep):
                url = server.url("/ping", False)
                result = measured(server, lambda: wrk(ctx, url, clients, extra))
                count, out = perf_syscalls(ctx, wrk_argv(ctx, url, clients, extra), CLIENT_CPU, server.pids()[0],
                                           with_output=True)
                counted = wrk_figures(out)
                result.update(syscalls_per_req=count / counted["requests"], counted_requests=counted["requests"],
                              errors=result["errors"] + counted["errors"])
                results.add(key, title, server.name, result)
                log(f"{key} #{rep + 1} {server.name}: {result['syscalls_per_req']:.2f} system calls per request "
                    f"({counted['requests']} requests counted); {result['rps']:.0f} req/s, "
                    f"{result['cpu_us']:.2f} us CPU/req uncounted" +
                    (f", {result['errors']} errors" if result["errors"] else ""))
        traced, counted = {}, {}
        for server in servers:
            calls, out = perf_trace_calls(ctx, ["taskset", "-c", CLIENT_CPU] +
                                          wrk_argv(ctx, server.url("/ping", False), clients, extra), server.pids()[0])
            requests = wrk_figures(out)["requests"]
            traced[server.name] = {name: (c / requests, e / requests) for name, (c, e) in calls.items()}
        # The same names counted in a run that perf trace does not slow.
        names = sorted({name for mix in traced.values() for name in mix})
        for server in servers:
            calls, out = perf_syscalls_by_name(ctx, wrk_argv(ctx, server.url("/ping", False), clients, extra), CLIENT_CPU,
                                               server.pids()[0], names)
            requests = wrk_figures(out)["requests"]
            counted[server.name] = {name: (c / requests, e / requests) for name, (c, e) in calls.items()}
            results.add(key + "_mix", title + ", system calls per request by name", server.name,
                        {"traced": traced[server.name], "counted": counted[server.name], "counted_requests": requests})
        for how, mixes in (("perf trace -s, which slows the calls, so reads that find nothing can differ from the "
                            "counted runs", traced),
                           ("perf stat of each call's tracepoints, the failed ones by their exit's negative return; "
                            "the names perf trace saw", counted)):
            notes.append(f"{title}: system calls per request by name ({how}): " +
                         "; ".join(f"{name}: {mix_text(m, 1, errors=True)}" for name, m in mixes.items()) +
                         "; " + mix_difference(mixes))


def mix_difference(mixes):
    """What ours calls beyond nginx, and the other way round, per request by name."""
    ours, peer = mixes["ours"], mixes["nginx"]
    more, fewer = [], []
    for name in sorted(set(ours) | set(peer), key=lambda n: -abs(ours.get(n, (0, 0))[0] - peer.get(n, (0, 0))[0])):
        d = ours.get(name, (0, 0))[0] - peer.get(name, (0, 0))[0]
        if abs(d) >= 0.05:
            (more if d > 0 else fewer).append(f"{name} {d:+.2f}")
    return f"ours beyond nginx: {', '.join(more) or 'none'}; nginx beyond ours: {', '.join(fewer) or 'none'}"


def abuse_figures(ctx, ours, results):
    """Our service only: RSS under 600 HTTP/2 streams whose flow control holds their /logs answer
    (the logs filled with 100 lines of 60,000 bytes first), and the CPU that 4 connections sending
    oversized header blocks for 10 s cost it."""
    tool = ctx.build + "/bin/bench_h2_abuse"
    body = json.dumps({"path": ctx.build + "/bin/child_script", "arg": "n:100:60000 w"})
    curl(f"http://127.0.0.1:{SERVICE_PORT}/start", method="POST", data=body, content_type="application/json")
    deadline = time.time() + 20
    while time.time() < deadline and len(curl(f"http://127.0.0.1:{SERVICE_PORT}/logs")[2]) < 100 * 60000:
        time.sleep(0.1)
    before = ours.rss_kib()
    holder = Process("h2-stalled", [tool, "stalled", str(SERVICE_PORT), "6", "100", "60"], 90, ctx.tmp,
                     cpu=CLIENT_CPU, stdout=subprocess.PIPE, stdin=subprocess.PIPE)
    line = holder.popen.stdout.readline().decode()
    if not line.startswith("open"):
        holder.stop()
        raise BenchError(f"the stalled streams failed: {holder.log_text()}")
    time.sleep(0.5)
    held = ours.rss_kib()
    holder.popen.stdin.close()
    holder.popen.wait(timeout=20)
    holder.stop()
    results.add("rss_stalled_streams", "RSS with 600 zero-window /logs streams", "ours",
                {"kib": held, "before_kib": before})
    log(f"600 zero-window /logs streams: RSS {before} -> {held} KiB")
    curl(f"http://127.0.0.1:{SERVICE_PORT}/stop", method="POST")

    cpu_before = ours.cpu()
    out = run([tool, "oversized", str(SERVICE_PORT), "4", "10"], 60, cpu=CLIENT_CPU)
    time.sleep(0.5)
    cpu = ours.cpu() - cpu_before
    blocks = int(re.search(r"blocks=(\d+)", out).group(1))
    results.add("oversized_heads_cpu", "CPU for 4 connections sending oversized header blocks for 10 s", "ours",
                {"cpu_s": cpu, "blocks": blocks})
    log(f"oversized header blocks: {blocks} sent, service CPU {cpu:.3f} s")


# ---------------------------------------------------------------- clients that hold memory

FLOOD_KINDS = (("malformed", "h2c reset flood, never read: HEADERS of :method alone"),
               ("refused", "h2c reset flood, never read: 100 zero-window /logs streams, then streams beyond them"))
CHANGING_LOGS = "n:100:60000 r:20:60000"  # 100 entries of 60,000 bytes (LF included), a new one every 20 ms
CHANGING_LOGS_BYTES = 100 * 60000 + 99  # each entry with its LF, and one LF between entries
# 100 ms between readers: at 40 ms about a fifth of them shared a text with another (the logs'
# changes reach the buffer less evenly than the child writes them), at 100 ms nearly none.
SLOW_READERS, SLOW_SPACING_MS, WINDOW_INTERVAL_S = 100, 100, 20
# Few enough streams that their texts (5.7 MiB each) stay under the 64 MiB answer budget, so that
# what ends them is the minimum answer rate, not the budget.
FEW_SLOW_READERS = 8
AFTER_FLOOD_S, AFTER_SLOW_S = 5, 10


# /proc/net/tcp states of a server's socket once it has sent its FIN (FIN-WAIT-1, FIN-WAIT-2,
# TIME-WAIT, CLOSING), and once the client has sent its own first (CLOSE-WAIT, LAST-ACK).
FIN_STATES, CLIENT_FIN_STATES = ("04", "05", "06", "0B"), ("08", "09")


def server_sockets(port):
    """The sockets whose local port is PORT, by the client's port: (state, bytes unsent)."""
    found = {}
    for fields in tcp_sockets(port):
        if fields[3] == "0A":
            continue
        client = int(fields[2].rsplit(":", 1)[1], 16)
        if found.get(client, ("",))[0] != "01":  # an older socket of the same pair: the live one wins
            found[client] = (fields[3], int(fields[4].split(":")[0], 16))
    return found


class Watch:
    """The server's VmRSS and its connections on PORT (server side, from /proc/net/tcp), every
    PERIOD seconds from the moment it is entered. Until the driver says the clients are leaving,
    a connection that leaves ESTABLISHED was ended by the server: with a FIN (its socket is then
    seen in a FIN state, with what it had not sent yet), or with a reset (its socket is gone at
    once), unless the client's FIN came first ("client": a client tool that ended by itself).
    All have ended once EXPECTED connections were seen and every one of them ended."""

    def __init__(self, server, port, period, expected):
        self.server, self.port, self.period, self.expected = server, port, period, expected
        self.samples = []  # (seconds since entered, RSS KiB or None, established connections)
        self.connections = {}  # the client's port -> {"seen", "ended", "how", "unsent"}
        self.first_end = self.all_ended = None
        self.leaving = False
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.start = None

    def now(self):
        return time.time() - self.start

    def loop(self):
        while not self.stop_flag.is_set():
            try:
                rss = self.server.rss_kib()
            except (OSError, BenchError):
                rss = None
            sockets = server_sockets(self.port)
            t = self.now()
            established = [p for p, (state, _) in sockets.items() if state == "01"]
            self.samples.append((round(t, 2), rss, len(established)))
            if not self.leaving:
                for p in established:
                    self.connections.setdefault(p, {"seen": t, "ended": None, "how": None, "unsent": 0})
                for p, c in self.connections.items():
                    if c["ended"] is not None or p in established:
                        continue
                    state, unsent = sockets.get(p, (None, 0))
                    how = "fin" if state in FIN_STATES else "client" if state in CLIENT_FIN_STATES else "reset"
                    c.update(ended=t, how=how, unsent=unsent)
                    if self.first_end is None:
                        self.first_end = t
                ended = [c for c in self.connections.values() if c["ended"] is not None]
                if self.all_ended is None and len(ended) >= self.expected and len(ended) == len(self.connections):
                    self.all_ended = t
            self.stop_flag.wait(self.period)

    def ends(self):
        """The connections the server ended, in the order it ended them."""
        return sorted((c for c in self.connections.values() if c["ended"] is not None), key=lambda c: c["ended"])

    def clients_leave(self):
        self.leaving = True
        return self.now()

    def peak(self):
        return max((rss for _, rss, _ in self.samples if rss is not None), default=0)

    def __enter__(self):
        self.start = time.time()
        self.thread.start()
        return self

    def __exit__(self, *args):
        self.stop_flag.set()
        self.thread.join()


def start_child(ctx, script):
    body = json.dumps({"path": ctx.build + "/bin/child_script", "arg": script})
    status, _, answer = curl(f"http://127.0.0.1:{SERVICE_PORT}/start", method="POST", data=body,
                             content_type="application/json")
    if status != 200 or answer:
        raise BenchError(f"start of child_script {script[:40]} failed: {answer[:200]!r}")


def wait_logs(size):
    deadline = time.time() + 20
    while time.time() < deadline:
        if len(curl(f"http://127.0.0.1:{SERVICE_PORT}/logs")[2]) == size:
            return
        time.sleep(0.2)
    raise BenchError(f"the logs did not reach {size} bytes")


def end_holder(holder, limit=20, read=True):
    """Ends a tool that holds until its standard input ends; returns what it printed (unless
    something else reads it)."""
    try:
        holder.popen.stdin.close()
    except OSError:
        pass
    try:
        holder.popen.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        pass
    holder.stop()
    return holder.popen.stdout.read().decode() if read else ""


def flood_run(ctx, server, port, kind):
    """One reset flood against SERVER: first a probe that reads what the flood's streams get back,
    then the flood itself, from a client that never reads, until the server ends the connection
    or ctx.flood_seconds pass; VmRSS every 50 ms, and AFTER_FLOOD_S after the client left."""
    tool = ctx.build + "/bin/bench_h2_abuse"
    probe = run([tool, "probe", str(port), kind, "5"], 30, cpu=CLIENT_CPU).strip()
    time.sleep(0.5)
    before = server.rss_kib()
    with Watch(server, port, 0.05, expected=1) as watch:
        # The driver ends the flood (the tool's own bound is later), so that the client's close
        # is never taken for the server's.
        flooder = Process(f"flood-{kind}-{server.name}", [tool, "flood", str(port), kind, str(ctx.flood_seconds + 20)],
                          ctx.flood_seconds + 40, ctx.tmp, cpu=CLIENT_CPU, stdout=subprocess.PIPE, stdin=subprocess.PIPE)
        while flooder.running() and watch.all_ended is None and watch.now() < ctx.flood_seconds:
            time.sleep(0.05)
        left = watch.clients_leave()
        out = end_holder(flooder)
        time.sleep(AFTER_FLOOD_S)
    m = re.search(r"streams=(\d+) bytes=(\d+) progress_ms=(-?\d+) ended_ms=(-?\d+) goaway_last=(-?\d+) "
                  r"goaway_code=(-?\d+)", out)
    if not m:
        raise BenchError(f"the {kind} flood printed no figures: {out!r} {flooder.log_text()}")
    client_saw_end = int(m.group(4)) / 1000 if int(m.group(4)) >= 0 else None
    # The server's socket leaving ESTABLISHED, or else what the client saw: a connection ended
    # within one 50 ms sample may never be seen established.
    server_ended = watch.all_ended if watch.all_ended is not None else client_saw_end
    ends = watch.ends()
    # How: as the server's socket showed it, or else as the client saw it.
    client_how = re.search(r"ended=(fin|reset)", out)
    how = ends[0]["how"] if ends else (client_how.group(1) if client_how else None)
    result = {"before_kib": before, "peak_kib": watch.peak(), "after_kib": watch.samples[-1][1],
              "streams": int(m.group(1)), "bytes": int(m.group(2)), "took_bytes_until_s": int(m.group(3)) / 1000,
              "client_saw_end_s": client_saw_end, "server_ended_s": server_ended, "server_ended_how": how,
              "client_left_s": left,
              "goaway_last": int(m.group(5)), "goaway_code": int(m.group(6)), "probe": probe,
              "rss_series": [(t, rss) for t, rss, _ in watch.samples[::20]]}
    log(f"flood {kind} {server.name}: RSS {before} -> peak {result['peak_kib']} -> {result['after_kib']} KiB after; "
        f"{result['streams']} streams in {result['bytes']} bytes, taken until {result['took_bytes_until_s']:.2f} s; "
        f"server ended it at {server_ended} s ({how}; GOAWAY last stream {result['goaway_last']}, "
        f"code {result['goaway_code']}); probe: {probe}")
    return result


def flood_figures(ctx, nginx_fn, results, notes):
    """Both kinds of reset flood, against a fresh service each (logs of 100 lines of 60 bytes, so
    that /logs answers have a body for a zero window to hold) and against nginx."""
    for kind, title in FLOOD_KINDS:
        manager, ours = start_our_service(ctx, f"service-flood-{kind}")
        try:
            logs_body = fill_logs(ctx)
            if not os.path.exists(ctx.www + "/logs"):
                with open(ctx.www + "/logs", "wb") as f:
                    f.write(logs_body)
            for server, port in ((ours, SERVICE_PORT), (nginx_fn(), NGINX_H2_PORT)):
                result = flood_run(ctx, server, port, kind)
                results.add(f"flood_{kind}", title, server.name, result)
                notes.append(f"reset flood, {kind}, {server.name}: 5 such streams, read: {result['probe']}")
        finally:
            stop_our_service(manager)


def key_values(line):
    """The figures of a tool's report line: "a=1 b=x" -> {"a": 1, "b": "x"}."""
    values = {}
    for word in line.split():
        key, sep, value = word.partition("=")
        if sep:
            values[key] = int(value) if re.fullmatch(r"-?\d+", value) else value
    return values


def slow_reader_run(ctx, kind, readers):
    """A fresh service whose logs are full and change every 20 ms; then READERS slow readers of
    /logs (h2, h2_few: streams of one connection given one byte of window every 20 s; h1:
    connections that never read), held for ctx.abuse_hold s after the last one asked, or until the service
    has ended every connection; VmRSS and the service's sockets every 100 ms until AFTER_SLOW_S
    after they left."""
    manager, ours = start_our_service(ctx, f"service-slow-{kind}")
    try:
        start_child(ctx, CHANGING_LOGS)
        wait_logs(CHANGING_LOGS_BYTES)
        time.sleep(1)
        before = ours.rss_kib()
        if kind.startswith("h2"):
            argv = [ctx.build + "/bin/bench_h2_abuse", "trickle", str(SERVICE_PORT), str(readers),
                    str(SLOW_SPACING_MS), str(WINDOW_INTERVAL_S), str(ctx.abuse_hold + 30)]
        else:
            argv = [ctx.build + "/bin/bench_h1_unread", str(SERVICE_PORT), str(readers), str(SLOW_SPACING_MS),
                    str(ctx.abuse_hold + 30)]
        # As for the flood, the driver ends the hold; the tools' own bound is later.
        with Watch(ours, SERVICE_PORT, 0.1, expected=1 if kind.startswith("h2") else readers) as watch:
            holder = Process(f"slow-{kind}", argv, ctx.abuse_hold + 80, ctx.tmp, cpu=CLIENT_CPU,
                             stdout=subprocess.PIPE, stdin=subprocess.PIPE)
            line = holder.popen.stdout.readline().decode()
            if not line.startswith("asked"):
                holder.stop()
                raise BenchError(f"the {kind} slow readers failed: {holder.log_text()}")
            opened = watch.now()
            # The client says "settled" once it has nothing left to wait for, and keeps its
            # connection until it is told to leave.
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(l.decode() for l in holder.popen.stdout), daemon=True)
            reader.start()
            while (watch.now() < opened + ctx.abuse_hold and watch.all_ended is None and holder.running()
                   and not any(l.startswith("settled") for l in lines)):
                time.sleep(0.1)
            left = watch.clients_leave()
            end_holder(holder, read=False)
            reader.join(timeout=5)
            out = "".join(l for l in lines if not l.startswith("settled"))
            time.sleep(AFTER_SLOW_S)
        curl(f"http://127.0.0.1:{SERVICE_PORT}/stop", method="POST")
    finally:
        stop_our_service(manager)
    client = key_values(out)
    if "heads" not in client:
        raise BenchError(f"the {kind} slow readers printed no figures: {out!r} {holder.log_text()}")
    series = [(t, rss) for t, rss, _ in watch.samples if rss is not None]
    peak_at, peak = max(series, key=lambda sample: sample[1])
    # Held: from the first sample at or above half the rise to the first one below it after that.
    half = before + (peak - before) / 2
    rose = next((t for t, rss in series if rss >= half), None)
    fell = next((t for t, rss in series if rose is not None and t > rose and rss < half), None)
    ends = watch.ends()
    result = {"readers": readers, "before_kib": before, "peak_kib": peak, "peak_s": peak_at, "after_kib": series[-1][1],
              "opened_s": opened, "client_left_s": left, "rose_s": rose, "fell_s": fell, "end_s": series[-1][0],
              "connections_seen": len(watch.connections),
              "server_ends": [{"s": c["ended"], "how": c["how"], "unsent": c["unsent"]} for c in ends],
              "server_first_end_s": watch.first_end, "server_all_ended_s": watch.all_ended,
              "rss_series": series[::5], "client": client}
    log(f"slow readers {kind}: RSS {before} -> peak {peak} at {peak_at} s -> {result['after_kib']} KiB; over half the "
        f"rise from {rose} s to {fell} s; asked by {opened:.1f} s, left at {left:.1f} s; server ended "
        f"{len(ends)} of {len(watch.connections)} connections, {watch.first_end}-{watch.all_ended} s; "
        f"client: {out.strip()}")
    return result


def slow_reader_figures(ctx, results):
    trickle = f"h2c /logs streams given 1 byte of window every {WINDOW_INTERVAL_S} s"
    for kind, readers, title in (("h2", SLOW_READERS, f"{SLOW_READERS} {trickle}"),
                                 ("h2_few", FEW_SLOW_READERS, f"{FEW_SLOW_READERS} {trickle}, under the answer budget"),
                                 ("h1", SLOW_READERS, f"{SLOW_READERS} HTTP/1.1 GET /logs connections that never read")):
        results.add(f"slow_{kind}", title, "ours", slow_reader_run(ctx, kind, readers))


# ---------------------------------------------------------------- held things at scale

SCALE_KINDS = (("h2-wait", "waiting logs reads, h2c (100 streams a connection)"),
               ("h1-wait", "waiting logs reads, HTTP/1.1 (one a connection, a ping before it)"),
               ("h1-idle", "idle HTTP/1.1 keep-alive connections (one ping each)"),
               ("h2-idle", "idle h2c connections (one ping each, SETTINGS settled)"))
SCALE_SIZES = (1_000, 10_000, 80_000)
H2_STREAMS = 100
# Descriptors that the held connections leave: the service's own reserve (32), the pings and the
# client's own.
SCALE_FD_MARGIN = 100
BIG_NONE_MATCH_READS, BIG_NONE_MATCH_BYTES = 20_000, 15 * 1024
SCALE_PINGS, AFTER_LEAVING_S = 20, 10
# The pings have a CPU of their own where there is one, so that the holding client, which answers
# the waits that run out, never delays them.
PROBE_CPU = "2" if (os.cpu_count() or 1) > 2 else CLIENT_CPU


class Namespace:
    """A network namespace of its own, held by a sleeping process, its loopback up: port 47890 is
    free there whatever else the machine runs, and its kernel counters are its own. What runs in
    it goes through nsenter, which execs the program, so its pid is the program's."""

    def __init__(self, ctx, name):
        self.ctx, self.name, self.holder, self.pid = ctx, name, None, None

    def __enter__(self):
        self.holder = Process(self.name, ["unshare", "-n", "sleep", str(self.ctx.limit)], self.ctx.limit, self.ctx.tmp,
                              cpu=None)
        self.pid = self.holder.pid()
        own = os.readlink("/proc/self/ns/net")
        deadline = time.time() + 5
        while os.readlink(f"/proc/{self.pid}/ns/net") == own:
            if time.time() > deadline or not self.holder.running():
                self.holder.stop()
                raise BenchError(f"no network namespace of its own (unshare -n needs root): {self.holder.log_text()}")
            time.sleep(0.02)
        run(self.wrap(["ip", "link", "set", "lo", "up"]), 10)
        return self

    def wrap(self, argv):
        return ["nsenter", "-t", str(self.pid), "-n", "--"] + argv

    def listen_failures(self):
        """TcpExt ListenOverflows and ListenDrops: connections the listener's queue had no room for."""
        with open(f"/proc/{self.pid}/net/netstat") as f:
            lines = f.read().splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            if names.startswith("TcpExt:"):
                counts = dict(zip(names.split()[1:], (int(v) for v in values.split()[1:])))
                return counts.get("ListenOverflows", 0), counts.get("ListenDrops", 0)
        return 0, 0

    def socket_states(self, port):
        """The sockets whose local port is PORT, counted by their /proc/net/tcp state."""
        counts = {}
        with open(f"/proc/{self.pid}/net/tcp") as f:
            next(f)
            for fields in (line.split() for line in f):
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    counts[fields[3]] = counts.get(fields[3], 0) + 1
        return counts

    def __exit__(self, *args):
        self.holder.stop()


def descriptor_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise BenchError(f"no descriptor limit for {pid}")


def settled_cpu(server, quiet_s, limit_s):
    """The server's CPU seconds once it has used none for QUIET_S (less than a clock tick, 10 ms),
    or at LIMIT_S: (seconds, whether it settled)."""
    deadline = time.time() + limit_s
    last, since = server.cpu(), time.time()
    while time.time() < deadline:
        time.sleep(0.1)
        now = server.cpu()
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= quiet_s:
            return now, True
    return server.cpu(), False


def scale_sizes(kind, hard_limit):
    """(asked, measured) per size: a thing that holds a connection each stops where the
    descriptors do (the service's budget is its limit less 32)."""
    most = hard_limit - SCALE_FD_MARGIN
    if kind == "h2-wait":
        most *= H2_STREAMS
    return [(size, min(size, most)) for size in SCALE_SIZES]


def scale_run(ctx, notes, kind, count, none_match_bytes=0, leave=False):
    """A fresh service in a namespace of its own takes in COUNT held things of KIND from one
    bench_held client; its CPU and RSS before and once it has settled, then fresh pings spread
    over one wait (30 s) while they are held, and what the client saw. LEAVE: the RSS
    AFTER_LEAVING_S after the client closed everything too."""
    tool = ctx.build + "/bin/bench_held"
    name = f"scale-{kind}-{count}" + (f"-{none_match_bytes}" if none_match_bytes else "")
    ping_total_s = ctx.scale_ping_spacing_ms * SCALE_PINGS / 1000 + 30
    hold_s = ctx.scale_take_in + ping_total_s + 60
    with Namespace(ctx, "ns-" + name) as ns:
        manager, ours = start_our_service(ctx, "service-" + name, namespace=ns)
        try:
            time.sleep(0.5)
            pid = ours.pids()[0]
            limit = descriptor_limit(pid)
            cpu_before, rss_before = ours.cpu(), ours.rss_kib()
            overflows_before = ns.listen_failures()
            argv = [tool, "hold", str(SERVICE_PORT), kind, str(count), str(ctx.scale_take_in), str(int(hold_s))]
            if none_match_bytes:
                argv.append(str(none_match_bytes))
            holder = Process(name, ns.wrap(argv), hold_s + 30, ctx.tmp, cpu=CLIENT_CPU, stdout=subprocess.PIPE,
                             stdin=subprocess.PIPE)
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(l.decode() for l in holder.popen.stdout), daemon=True)
            reader.start()
            started = time.time()
            while (not any(l.startswith("taken") for l in lines) and holder.running()
                   and time.time() < started + ctx.scale_take_in + 30):
                time.sleep(0.05)
            taken_line = next((l for l in lines if l.startswith("taken")), None)
            if taken_line is None:
                end_holder(holder, read=False)
                raise BenchError(f"bench_held {kind} {count} took nothing in: {holder.log_text()}")
            cpu_after, settled = settled_cpu(ours, 1.0, 10)
            rss_after, fds_held = ours.rss_kib(), len(os.listdir(f"/proc/{pid}/fd"))
            pings = key_values(run(ns.wrap([tool, "ping", str(SERVICE_PORT), str(SCALE_PINGS),
                                            str(ctx.scale_ping_spacing_ms), "20000", str(int(ping_total_s * 1000))]),
                                   ping_total_s + 30, cpu=PROBE_CPU))
            end_holder(holder, limit=60, read=False)
            reader.join(timeout=10)
            rss_left = fds_left = still_open = None
            if leave:
                time.sleep(AFTER_LEAVING_S)
                rss_left, fds_left = ours.rss_kib(), len(os.listdir(f"/proc/{pid}/fd"))
                # CLOSE-WAIT: the client's FIN came and the service has not closed its end yet.
                still_open = ns.socket_states(SERVICE_PORT).get("08", 0)
            overflows_after = ns.listen_failures()
            # A service that ended before it was told to is a result, with what it said.
            ended = None
            if not manager.running() or any(e.startswith(("exited", "stopping")) for e in manager.events):
                ended = "; ".join(manager.events[-2:]) + " " + manager.log_text()[-300:].strip()
                notes.append(f"held things at scale, {kind} {count}: the service ended during the run: {ended}")
        finally:
            manager.stop()
    taken = key_values(taken_line)
    held = key_values(next((l for l in reversed(lines) if l.startswith("held")), taken_line))
    items = max(taken["taken"], 1)
    latencies = [int(v) / 1000 for v in str(pings.get("latencies_us", "-")).split(",") if v != "-"]
    result = {"kind": kind, "asked": count, "none_match_bytes": none_match_bytes, "descriptor_limit": limit,
              "taken": taken, "held": held, "pings": pings, "settled": settled,
              "cpu_s": cpu_after - cpu_before, "cpu_us_per_item": (cpu_after - cpu_before) * 1e6 / items,
              "cpu_tick_us_per_item": 1e6 / CLK_TCK / items, "fds_held": fds_held, "fds_left": fds_left,
              "close_wait_left": still_open, "service_ended": ended,
              "rss_before_kib": rss_before, "rss_kib": rss_after, "rss_left_kib": rss_left,
              "rss_bytes_per_item": (rss_after - rss_before) * 1024 / items,
              "ping_median_ms": statistics.median(latencies) if latencies else None,
              "ping_max_ms": max(latencies) if latencies else None,
              "listen_overflows": overflows_after[0] - overflows_before[0],
              "listen_drops": overflows_after[1] - overflows_before[1]}
    log(f"scale {kind} {count}" + (f" ({none_match_bytes}-byte If-None-Match)" if none_match_bytes else "") +
        f": {taken['taken']} taken in {taken['ms'] / 1000:.1f} s (client CPU {taken['client_cpu_ms'] / 1000:.1f} s), "
        f"service CPU {result['cpu_s']:.2f} s{'' if settled else ' (not settled)'}, "
        f"{result['cpu_us_per_item']:.1f} us/item; RSS {rss_before} -> {rss_after} KiB "
        f"({result['rss_bytes_per_item']:.0f} B/item)" + (f" -> {rss_left} KiB after leaving" if leave else "") +
        f"; pings {pings.get('ok')}/{pings.get('pings')} ok, median {fmt(result['ping_median_ms'], 3)} ms, "
        f"worst {fmt(result['ping_max_ms'], 3)} ms; listen overflows {result['listen_overflows']}; held: "
        + " ".join(f"{k}={held[k]}" for k in ("waiting", "refused", "ran_out", "lost", "resets", "connect_refused")))
    return result


def scale_figures(ctx, results, notes):
    """Each held thing at each size, against a fresh service each; then 20,000 waiting h2c reads
    with a 15 KB If-None-Match, and the RSS once they left."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    for kind, title in SCALE_KINDS:
        for asked, measured_count in scale_sizes(kind, hard):
            if measured_count < asked:
                connections = asked // H2_STREAMS if kind == "h2-wait" else asked
                notes.append(f"held things at scale: {kind} {asked:,} needs {connections:,} connections; the "
                             f"descriptor hard limit here is {hard:,}, so {measured_count:,} were asked")
            result = scale_run(ctx, notes, kind, measured_count)
            result["planned"] = asked
            results.add(f"scale_{kind}_{asked}", f"{title}, {asked:,}", "ours", result)
    result = scale_run(ctx, notes, "h2-wait", BIG_NONE_MATCH_READS, BIG_NONE_MATCH_BYTES, leave=True)
    results.add("scale_big_none_match", f"{BIG_NONE_MATCH_READS:,} waiting h2c reads with a "
                f"{BIG_NONE_MATCH_BYTES // 1024} KB If-None-Match", "ours", result)


def wine_figures(ctx, nginx, results):
    """The Windows build as a service in a Wine prefix of the bench's own; for information."""
    exe = os.path.join(ROOT, "build", "windows", "keso-helper-service.exe")
    if not os.path.exists(exe):
        log("no Windows build; the Wine figure is left out")
        return
    prefix = os.path.join(ROOT, "build", "bench-wine", "prefix")
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    name = "KESOHelperService"  # the name the service registers its handler under

    def wine(*args, limit=120, check=True):
        # Output goes to a file: services.exe, which the first wine command starts, would hold a
        # pipe open for as long as it lives.
        out_path = os.path.join(ctx.tmp, "wine.out")
        with open(out_path, "w") as out:
            done = subprocess.run(["timeout", "-k", "5", str(limit), "taskset", "-c", SERVER_CPU, *args],
                                  stdout=out, stderr=subprocess.STDOUT, env=env, stdin=subprocess.DEVNULL)
        with open(out_path) as f:
            text = f.read()
        if check and done.returncode != 0:
            raise BenchError(f"{' '.join(args)} failed: {text[-1000:]}")
        return text

    # The prefix comes first: a persistent wineserver cannot start in a prefix that is not there.
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        log("creating the bench's Wine prefix")
        wine("wineboot", "-i", limit=180)
        wine("wineserver", "-w", limit=60, check=False)
    wine_server = Process("wineserver", ["wineserver", "-f", "-p"], ctx.limit, ctx.tmp, env=env)
    try:
        # Unlike the Linux build, the Windows build binds without SO_REUSEADDR: the connections that
        # our Linux service closed first must have left TIME-WAIT.
        wait_port_free(SERVICE_PORT, 90, states=("0A", "06"))
        log("starting the Windows build as a Wine service")
        win_path = wine("winepath", "-w", exe).strip().splitlines()[-1]
        wine("wine", "sc", "delete", name, check=False)
        wine("wine", "sc", "create", name, "binPath=", win_path)
        wine("wine", "sc", "start", name, check=False)
        wait_port_open(SERVICE_PORT, 60)
        listener = listener_pid(SERVICE_PORT)
        pids = [listener, wine_server.pid()]
        for pid in pids:
            subprocess.run(["taskset", "-a", "-p", "-c", SERVER_CPU, str(pid)], capture_output=True)
        status, fields, body = curl(f"http://127.0.0.1:{SERVICE_PORT}/ping")
        if status != 200 or body != PING_BODY or fields.get("content-type") != PING_TYPE:
            raise BenchError("the Wine service answers ping differently")
        wine_ours = Server("wine", lambda: pids, SERVICE_PORT, SERVICE_PORT)
        wrk(ctx.with_duration(1), wine_ours.url("/ping", False))
        for rep in range(ctx.reps):
            for server in alternate([wine_ours, nginx], rep):
                result = measured(server, lambda: wrk(ctx, server.url("/ping", False)))
                results.add("wine_h1_ping", "ping, HTTP/1.1 keep-alive, Windows build under Wine (wrk -c32)",
                            server.name, result)
                log(f"wine_h1_ping #{rep + 1} {server.name}: {result['rps']:.0f} req/s, "
                    f"{result['cpu_us']:.2f} us CPU/req, p99 {result.get('p99_ms', 0):.2f} ms")
    finally:
        wine("wine", "sc", "stop", name, limit=60, check=False)
        wine("wine", "sc", "delete", name, limit=60, check=False)
        wine("wineserver", "-k", limit=30, check=False)
        wine_server.stop()


def listener_pid(port):
    out = subprocess.run(["ss", "-Hltnp", f"sport = :{port}"], capture_output=True, text=True).stdout
    m = re.search(r"pid=(\d+)", out)
    if not m:
        raise BenchError(f"no process listens on {port}")
    return int(m.group(1))


# ---------------------------------------------------------------- the table


def med(values):
    return statistics.median(values) if values else None


def spread(values):
    """(max - min) / median, in percent: how much the repetitions of one figure disagree."""
    if len(values) < 2 or not med(values):
        return None
    return (max(values) - min(values)) / med(values) * 100


def fmt(value, digits=2):
    if value is None:
        return "-"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    if abs(value) >= 100:
        return f"{value:.0f}"
    return f"{value:.{digits}f}"


def cell(values, digits=2):
    if not values:
        return "-"
    s = spread(values)
    return fmt(med(values), digits) + (f" ±{s / 2:.0f}%" if s is not None else "")


def paired_ratios(results, key, metric, peer_names, invert=False, best=max):
    """Per repetition: ours / peer (or the best of several peers), so drift between reps cancels."""
    ours = results.values(key, "ours", metric)
    peers = [results.values(key, p, metric) for p in peer_names]
    ratios = []
    for i in range(len(ours)):
        vals = [p[i] for p in peers if i < len(p)]
        if len(vals) != len(peers) or not ours[i]:
            continue
        ref = best(vals)
        ratios.append(ref / ours[i] if invert else ours[i] / ref)
    return ratios


def ratio_text_of(ratios):
    return f"{med(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})" if ratios else "-"


HOW_ENDED = {"fin": "FIN", "reset": "reset", "client": "the client's FIN came first"}
RESET_CODES = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 7: "REFUSED_STREAM", 8: "CANCEL",
               11: "ENHANCE_YOUR_CALM"}
RSS_COURSE_S = (1, 2, 3, 5, 10, 20, 30, 40, 60, 90)


def rss_at(series, t):
    """The last sample at or before T."""
    return next((rss for at, rss in reversed(series) if at <= t), None)


def slow_reader_rows(kind, r):
    """(metric, value) rows of one slow-reader run; they read alike whether the service holds
    the readers or cuts them."""
    c = r["client"]
    h2 = kind.startswith("h2")
    noun = "streams" if h2 else "connections"
    heads = f"{c['heads']} of {c['asked']}" + (f" (of {r['readers']} planned)" if c["asked"] < r["readers"] else "")
    if c["heads"]:
        heads += f", {c['first_head_ms'] / 1000:.1f}-{c['last_head_ms'] / 1000:.1f} s"
    if h2:
        heads += f"; {c['complete']} complete, {c['data']:,} body bytes taken"
    elif c["ok"] != c["heads"]:
        heads += f" ({c['ok']} of them 200)"
    rows = [(f"{noun} asked, answers' heads received (s)", heads),
            ("RSS KiB before -> peak (at s)", f"{r['before_kib']} -> {r['peak_kib']} ({r['peak_s']:.1f})")]
    series = r["rss_series"]
    course = [f"{t} s {rss_at(series, t) / 1024:.0f}" for t in RSS_COURSE_S if t <= r["end_s"] and rss_at(series, t)]
    rows.append(("RSS MiB at s from the first request", ", ".join(course)))
    if r["rose_s"] is None:
        held = "-"
    elif r["fell_s"] is None:
        held = f">= {r['end_s'] - r['rose_s']:.0f} (not back)"
    else:
        held = f"{r['fell_s'] - r['rose_s']:.1f}"
    rows.append((f"s over half the rise (the clients left at {r['client_left_s']:.1f} s, "
                 f"{r['client_left_s'] - r['opened_s']:.1f} s after the last ask)", held))
    rows.append((f"RSS KiB {AFTER_SLOW_S} s after the clients left", f"{r['after_kib']}"))
    ends = []
    if c.get("resets"):
        codes = ", ".join(f"{RESET_CODES.get(int(code), code)} {count}" for code, count in
                          (pair.split(":") for pair in c["reset_codes"].split(",")))
        ends.append(f"{c['resets']} streams reset ({codes}), {c['first_reset_ms'] / 1000:.1f}-"
                    f"{c['last_reset_ms'] / 1000:.1f} s")
    if c.get("goaway", -1) >= 0:
        ends.append(f"GOAWAY {RESET_CODES.get(c['goaway'], c['goaway'])} (last stream {c['goaway_last']}) at "
                    f"{c['goaway_ms'] / 1000:.1f} s")
    server_ends = r["server_ends"]
    if server_ends:
        times = [e["s"] for e in server_ends]
        hows = {}
        for e in server_ends:
            how = e["how"] if e["how"] != "fin" or not e["unsent"] else "fin-unsent"
            hows[how] = hows.get(how, 0) + 1
        how_text = ", ".join(f"{count} {HOW_TEXT_SLOW[how]}" for how, count in sorted(hows.items()))
        if len(times) == 1 and r["connections_seen"] == 1:
            ends.append(f"the connection at {times[0]:.1f} s ({HOW_TEXT_SLOW[next(iter(hows))]})")
        else:
            asking = sum(1 for t in times if t <= r["opened_s"])
            ends.append(f"{len(times)} of {r['connections_seen']} connections, {times[0]:.1f}-{times[-1]:.1f} s, "
                        f"{asking} of them by the last ask at {r['opened_s']:.1f} s ({how_text})")
    if h2 and not server_ends and c.get("ended") not in ("fin", "reset"):
        ends.append(f"the connection open when the client left at {r['client_left_s']:.1f} s")
    if h2 and c.get("ended") in ("fin", "reset"):
        ends.append(f"the client saw a {'FIN' if c['ended'] == 'fin' else 'reset'} at {c['ended_ms'] / 1000:.1f} s")
    elif not h2:
        ends.append(f"the clients saw {c['fin']} FINs and {c['reset']} resets")
    rows.append(("what the server ended (s from the first request)", "; ".join(ends) or "nothing"))
    return rows


HOW_TEXT_SLOW = {"fin": "FIN", "fin-unsent": "FIN behind an unsent answer", "reset": "reset",
                 "client": "the client's FIN first"}


def scale_target_rows(results):
    """The held things' targets, as rows of the main table."""
    rows = []
    runs = {key: results.runs(key, "ours")[0] for key in results.figures if key.startswith("scale_")}
    top = runs.get(f"scale_h2-wait_{SCALE_SIZES[-1]}")
    if top and top["ping_median_ms"] is not None:
        p = top["pings"]
        rows.append((f"held: {SCALE_SIZES[-1]:,} waiting h2c reads", f"fresh ping ms, median (worst) of {p['pings']}",
                     f"{top['ping_median_ms']:.2f} ({top['ping_max_ms']:.2f})", "-", "-", "<= 10",
                     "met" if top["ping_median_ms"] <= 10 and p["ok"] == p["pings"] else "MISSED"))
    base_size = SCALE_SIZES[1]
    for kind, noun in (("h2-wait", "h2c"), ("h1-wait", "HTTP/1.1")):
        base, top = runs.get(f"scale_{kind}_{base_size}"), runs.get(f"scale_{kind}_{SCALE_SIZES[-1]}")
        if not base or not top or not base["cpu_s"]:
            continue
        # The CPU to take them in, against what linear growth from the smaller size would give,
        # with as much room above it as 10x has above 8x.
        linear = top["taken"]["taken"] / base["taken"]["taken"]
        ratio = top["cpu_s"] / base["cpu_s"]
        rows.append((f"held: waiting {noun} reads, {top['taken']['taken']:,} vs {base['taken']['taken']:,}",
                     f"service CPU to take them in, ratio (linear {linear:.2f})", f"{ratio:.2f}", "-", "-",
                     f"<= {linear * 1.25:.2f}", "met" if ratio <= linear * 1.25 else "MISSED"))
    big = runs.get("scale_big_none_match")
    if big:
        title = (f"held: {big['taken']['taken']:,} waiting h2c reads, {big['none_match_bytes'] // 1024} KB "
                 f"If-None-Match")
        rise = big["rss_kib"] - big["rss_before_kib"]
        rows.append((title, "RSS KiB before -> held", f"{big['rss_before_kib']} -> {big['rss_kib']}", "-", "-",
                     "+ <= 196608", "met" if rise <= 192 * 1024 else "MISSED"))
        left = big["rss_left_kib"] - big["rss_before_kib"]
        rows.append((title, f"RSS KiB {AFTER_LEAVING_S} s after they left", f"{big['rss_left_kib']}", "-", "-",
                     "+ <= 65536", "met" if left <= 64 * 1024 else "MISSED"))
    return rows


def scale_trouble(r):
    """What went wrong for the connections of one scale run: the holding client's and the pings'."""
    held, pings = r["held"], r["pings"]
    parts = []
    for count, what in ((held["resets"] + pings.get("reset", 0), "reset"),
                        (held["connect_refused"] + pings.get("refused", 0), "refused"),
                        (held["server_fin"], "closed by the service"), (held["connect_errors"], "failed to connect"),
                        (held["goaways"], "GOAWAY"), (held["stream_resets"], "streams reset"),
                        (pings.get("timeout", 0), "pings timed out (20 s)"), (pings.get("closed", 0), "pings closed"),
                        (r["listen_overflows"], "listen overflows")):
        if count:
            parts.append(f"{count:,} {what}")
    if r.get("service_ended"):
        parts.append("the service ended (notes)")
    return ", ".join(parts) or "none"


def markdown_table(header, rows):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = ["| " + " | ".join(str(h).ljust(w) for h, w in zip(header, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return "\n".join(lines)


def build_scale_table(results):
    """One row per held thing and size; then the large If-None-Match run. Empty without them."""
    rows = []
    for kind, title in SCALE_KINDS:
        for size in SCALE_SIZES:
            runs = results.runs(f"scale_{kind}_{size}", "ours")
            if not runs:
                continue
            r = runs[0]
            taken, held, pings = r["taken"], r["held"], r["pings"]
            asked = f"{size:,}" + (f" ({r['asked']:,})" if r["asked"] < size else "")
            take_in = f"{taken['ms'] / 1000:.1f}" + ("" if taken["complete"] else " (bound)")
            if taken["ran_out"]:
                take_in += f", {taken['ran_out']:,} ran out"
            if kind.endswith("wait"):
                kept = r["asked"] - held["refused"] - held["lost"] - held["other"] - held["woke"]
                share = f"{kept / r['asked']:.1%} ({held['refused']:,} refused)"
                if held["lost"]:
                    share += f", {held['lost']:,} lost"
            else:
                share = f"{held['waiting'] / r['asked']:.1%} open"
            ping = "-" if r["ping_median_ms"] is None else f"{r['ping_median_ms']:.2f} / {r['ping_max_ms']:.2f}"
            if pings.get("ok") != pings.get("pings") or pings.get("pings") != SCALE_PINGS:
                ping += f" ({pings.get('ok', 0)} of {pings.get('pings', 0)} ok)"
            # /proc's CPU times count in clock ticks: for few items, a tick is a large share of each.
            cpu = f"{r['cpu_us_per_item']:.1f}"
            if r["cpu_s"] * CLK_TCK < 20:
                cpu += f" (a tick: {r['cpu_tick_us_per_item']:.1f})"
            rows.append((title, asked, f"{taken['taken']:,} ({taken['connections']:,})", take_in,
                         cpu + ("" if r["settled"] else " (busy)"),
                         f"{r['rss_bytes_per_item']:,.0f}", share, ping, scale_trouble(r),
                         f"{taken['client_cpu_ms'] / 1000:.1f}"))
    text = ""
    if rows:
        header = ("held thing", "asked (measured)", "taken in (connections)", "take-in s", "service CPU us/item",
                  "RSS B/item", "waits held (refused)", "fresh ping ms, median / worst", "resets, refusals",
                  "client CPU s")
        text = markdown_table(header, rows)
    runs = results.runs("scale_big_none_match", "ours")
    if runs:
        r = runs[0]
        held = r["held"]
        kept = r["asked"] - held["refused"] - held["lost"] - held["other"] - held["woke"]
        row = (f"{r['asked']:,} waiting h2c reads, {r['none_match_bytes']:,}-byte If-None-Match",
               f"{r['rss_before_kib']:,}", f"{r['rss_kib']:,} (+{(r['rss_kib'] - r['rss_before_kib']) / 1024:.0f} MiB)",
               f"{r['rss_left_kib']:,} (+{(r['rss_left_kib'] - r['rss_before_kib']) / 1024:.0f} MiB; "
               f"{r['close_wait_left']} of {r['taken']['connections']} connections still open)",
               f"{kept / r['asked']:.1%} ({held['refused']:,} refused)", f"{r['taken']['ms'] / 1000:.1f}",
               scale_trouble(r))
        header = ("held thing", "RSS KiB before", "held", f"{AFTER_LEAVING_S} s after they left",
                  "waits held (refused)", "take-in s", "resets, refusals")
        text += ("\n\n" if text else "") + markdown_table(header, [row])
    return text


def build_table(results, ctx):
    rows = []  # (figure, metric, ours, peers, ratio, target, verdict)

    def ratio_row(figure, metric_label, key, metric, peer_names, target=None, higher_is_better=True,
                  best=max, digits=2):
        ours = results.values(key, "ours", metric)
        if not ours:
            return
        peers_text = ", ".join(f"{p} {cell(results.values(key, p, metric), digits)}" for p in peer_names)
        ratios = paired_ratios(results, key, metric, peer_names, best=best)
        ratio_text, verdict = "-", ""
        if ratios:
            r = med(ratios)
            ratio_text = f"{r:.2f} ({min(ratios):.2f}-{max(ratios):.2f})"
            if target is not None:
                ok = r >= target if higher_is_better else r <= target
                verdict = "met" if ok else "MISSED"
        target_text = "-" if target is None else (f">= {target}" if higher_is_better else f"<= {target}")
        rows.append((figure, metric_label, cell(ours, digits), peers_text, ratio_text, target_text, verdict))

    f = results.figures
    if "h1_ping" in f:
        t = "ping h1 keep-alive"
        ratio_row(t, "server CPU us/req", "h1_ping", "cpu_us", ["nginx"], 1.06, False, best=min)
        ratio_row(t, "req/s", "h1_ping", "rps", ["nginx"], 1.0)
        ratio_row(t, "p50 ms", "h1_ping", "p50_ms", ["nginx"], 1.0, False, best=min, digits=3)
        ratio_row(t, "p99 ms", "h1_ping", "p99_ms", ["nginx"], 1.0, False, best=min, digits=3)
        ratio_row(t, "peak RSS KiB", "h1_ping", "peak_rss_kib", ["nginx"], None, False, best=min)
    if "h1_ping_pipelined" in f:
        t = "ping h1 16 pipelined"
        ratio_row(t, "req/s", "h1_ping_pipelined", "rps", ["nginx"])
        ratio_row(t, "server CPU us/req", "h1_ping_pipelined", "cpu_us", ["nginx"], None, False, best=min)
    if "h1_logs" in f:
        t = "logs h1 keep-alive"
        ratio_row(t, "server CPU us/req", "h1_logs", "cpu_us", ["nginx"], 1.0, False, best=min)
        ratio_row(t, "req/s", "h1_logs", "rps", ["nginx"])
        ratio_row(t, "p50 ms", "h1_logs", "p50_ms", ["nginx"], None, False, best=min, digits=3)
        ratio_row(t, "p99 ms", "h1_logs", "p99_ms", ["nginx"], None, False, best=min, digits=3)
        ratio_row(t, "peak RSS KiB", "h1_logs", "peak_rss_kib", ["nginx"], None, False, best=min)
    if "h1_ping_close" in f:
        t = "ping h1 connection per request"
        ratio_row(t, "server CPU us/req", "h1_ping_close", "cpu_us", ["nginx"], 1.0, False, best=min)
        ratio_row(t, "req/s", "h1_ping_close", "rps", ["nginx"])
        ratio_row(t, "p99 ms", "h1_ping_close", "p99_ms", ["nginx"], None, False, best=min, digits=3)
    h2_peers = ["nginx", "h2o", "nghttpd"]
    # Targets: the rate against the fastest peer, and CPU per request against the leanest.
    # Targets: -m32 rate and CPU per request against h2o's, the leanest and fastest peer there.
    for key, t, target in (("h2_ping_m32", "ping h2c -m32", 1.0), ("h2_logs_m32", "logs h2c -m32", 1.0),
                           ("h2_ping_m1", "ping h2c -m1", None), ("h2_logs_m1", "logs h2c -m1", None)):
        if key not in f:
            continue
        ratio_row(t, "req/s vs h2o", key, "rps", ["h2o"], target)
        ratio_row(t, "server CPU us/req vs h2o", key, "cpu_us", ["h2o"], target, False, best=min)
        ratio_row(t, "req/s vs fastest peer", key, "rps", h2_peers)
        ratio_row(t, "req/s vs nginx", key, "rps", ["nginx"])
        ratio_row(t, "server CPU us/req vs leanest", key, "cpu_us", h2_peers, None, False, best=min)
    for key, t in (("syscalls_keepalive", "ping h1 keep-alive, one connection"),
                   ("syscalls_close", "ping h1 new connection per request, one at a time"),
                   ("syscalls_close32", "ping h1 new connection per request, 32 clients")):
        if key not in f:
            continue
        ratio_row(t, "system calls/req (perf stat)", key, "syscalls_per_req", ["nginx"], 1.0, False, best=min)
        ratio_row(t, "server CPU us/req (uncounted run)", key, "cpu_us", ["nginx"], 1.0, False, best=min)
        ratio_row(t, "req/s (uncounted run)", key, "rps", ["nginx"])
    if "idle_wakeups" in f:
        t = (f"idle: {IDLE_H1_CONNECTIONS} h1 keep-alive + {IDLE_H2_CONNECTIONS} h2c connections, "
             f"{ctx.idle_seconds} s")
        held = IDLE_H1_CONNECTIONS + IDLE_H2_CONNECTIONS
        for label, metric, target in (("wakeups/min (context switches, all threads)", "switches_per_min", 0),
                                      ("system calls/min (perf trace)", "syscalls_per_min", 0),
                                      ("epoll_wait/min", "epoll_wait_per_min", None),
                                      ("timerfd_settime/min", "timerfd_settime_per_min", None),
                                      (f"connections still open at the end (of {held})", "held", None)):
            ours = results.values("idle_wakeups", "ours", metric)
            if not ours:
                continue
            # A ratio to nginx's 0 means nothing: the target is on ours alone.
            rows.append((t, label, cell(ours, 1), f"nginx {cell(results.values('idle_wakeups', 'nginx', metric), 1)}",
                         "-", "-" if target is None else f"{target} (ours)",
                         "" if target is None else "met" if med(ours) <= target else "MISSED"))
    if "capture" in f:
        ours = results.values("capture", "ours", "mb_per_s")
        pipe = results.values("capture", "pipe", "mb_per_s")
        ratios = paired_ratios(results, "capture", "mb_per_s", ["pipe"])
        r = med(ratios)
        rows.append(("capture 100-byte lines", "MB/s written", cell(ours, 0), f"bare pipe {cell(pipe, 0)}",
                     f"{r:.2f} ({min(ratios):.2f}-{max(ratios):.2f})", ">= 0.9", "met" if r >= 0.9 else "MISSED"))
        cpu = results.values("capture", "ours", "cpu_s")
        rows.append(("capture 100-byte lines", "reader CPU s per run", cell(cpu, 3),
                     f"bare pipe {cell(results.values('capture', 'pipe', 'cpu_s'), 3)}",
                     ratio_text_of(paired_ratios(results, "capture", "cpu_s", ["pipe"])), "-", ""))
    if "cycles" in f:
        ours = results.values("cycles", "ours", "per_s")
        bare = results.values("cycles", "bare", "per_s")
        ratios = paired_ratios(results, "cycles", "per_s", ["bare"])
        r = med(ratios)
        rows.append(("start/stop", "cycles/s", cell(ours, 0), f"bare loop {cell(bare, 0)}",
                     f"{r:.2f} ({min(ratios):.2f}-{max(ratios):.2f})", ">= 0.8", "met" if r >= 0.8 else "MISSED"))
        for label, metric in (("CPU us/cycle, own", "own_cpu_us"), ("CPU us/cycle, children", "child_cpu_us")):
            rows.append(("start/stop", label, cell(results.values("cycles", "ours", metric)),
                         f"bare loop {cell(results.values('cycles', 'bare', metric))}",
                         ratio_text_of(paired_ratios(results, "cycles", metric, ["bare"])), "-", ""))
    if "cycle_syscalls" in f:
        # The target is on our own count; the bare loop's is there to show what a cycle needs.
        ours = results.values("cycle_syscalls", "ours", "per_cycle")
        rows.append(("start/stop", "system calls/cycle, own (perf stat)", cell(ours, 1),
                     f"bare loop {cell(results.values('cycle_syscalls', 'bare', 'per_cycle'), 1)}",
                     ratio_text_of(paired_ratios(results, "cycle_syscalls", "per_cycle", ["bare"])), "<= 20 (ours)",
                     "met" if med(ours) <= 20 else "MISSED"))
    for key, figure, label, bare_name, target in (
            ("latency_exit", "state seen after a child ends by itself", "ms from its last line to an answer saying exited",
             "bare waitpid", 100),
            ("latency_line", "a waiting logs answer after a new line", "ms from the line to the answer with it",
             "bare pipe read", 10)):
        if key not in f:
            continue
        samples = results.values(key, "ours", "samples")
        for metric, what, limit in (("median_ms", "median", target), ("p90_ms", "90th percentile", None),
                                    ("max_ms", "largest", None)):
            ours = results.values(key, "ours", metric)
            text = f"{label}, {what} of {samples[0]}" if metric == "median_ms" else f"{label}, {what}"
            rows.append((figure, text, cell(ours, 3), f"{bare_name} {cell(results.values(key, 'bare', metric), 3)}",
                         ratio_text_of(paired_ratios(results, key, metric, ["bare"])),
                         "-" if limit is None else f"<= {limit} (ours)",
                         "" if limit is None else "met" if med(ours) <= limit else "MISSED"))
    if "soak" in f:
        values = {k: results.values("soak", "ours", k)[0] for k in
                  ("rss_kib_before", "rss_kib_after", "threads_before", "threads_after", "fds_before", "fds_after")}
        t = f"soak, {ctx.soak_cycles} launcher cycles"
        rows.append((t, "RSS KiB before -> after", f"{values['rss_kib_before']} -> {values['rss_kib_after']}", "-", "-",
                     "+ <= 1024", "met" if values["rss_kib_after"] - values["rss_kib_before"] <= 1024 else "MISSED"))
        for label, k in (("threads before -> after", "threads"), ("descriptors before -> after", "fds")):
            b, a = values[k + "_before"], values[k + "_after"]
            rows.append((t, label, f"{b} -> {a}", "-", "-", "no more", "met" if a <= b else "MISSED"))
    for key, label, limit in (("rss_idle", "RSS after start-up", 4096),
                              ("rss_idle_conns", f"RSS, {ctx.idle_connections} idle connections", 16384)):
        ours = results.values(key, "ours", "kib")
        if ours:
            nginx = results.values(key, "nginx", "kib")
            rows.append((label, "KiB", cell(ours, 0), f"nginx {cell(nginx, 0)}" if nginx else "-",
                         "-", f"<= {limit}", "met" if med(ours) <= limit else "MISSED"))
    if "rss_stalled_streams" in f:
        run_ = results.runs("rss_stalled_streams", "ours")[0]
        rows.append(("RSS, 600 zero-window /logs streams", "KiB before -> held (6 MB of logs)",
                     f"{run_['before_kib']} -> {run_['kib']}", "-", "-", "+ <= 8192",
                     "met" if run_["kib"] - run_["before_kib"] <= 8192 else "MISSED"))
    if "oversized_heads_cpu" in f:
        run_ = results.runs("oversized_heads_cpu", "ours")[0]
        rows.append(("oversized HTTP/2 header blocks, 4 connections, 10 s", f"service CPU s ({run_['blocks']} blocks sent)",
                     f"{run_['cpu_s']:.3f}", "-", "-", "<= 1.0", "met" if run_["cpu_s"] <= 1.0 else "MISSED"))
    for kind, title in FLOOD_KINDS:
        key = f"flood_{kind}"
        if key not in f:
            continue
        ours = results.runs(key, "ours")[0]
        nginx = (results.runs(key, "nginx") or [None])[0]

        def flood_row(metric, text, ratio_of=None):
            peer = f"nginx {text(nginx)}" if nginx else "-"
            ratio = f"{ours[ratio_of] / nginx[ratio_of]:.2f}" if nginx and ratio_of and nginx[ratio_of] else "-"
            rows.append((title, metric, text(ours), peer, ratio, "-", ""))

        def ended(r):
            if r["server_ended_s"] is None:
                return f"not in {r['client_left_s']:.0f} s"
            how = HOW_ENDED.get(r.get("server_ended_how"))
            return f"{r['server_ended_s']:.2f}" + (f" ({how})" if how else "")

        flood_row("RSS KiB before -> peak", lambda r: f"{r['before_kib']} -> {r['peak_kib']}", "peak_kib")
        flood_row(f"RSS KiB {AFTER_FLOOD_S} s after the client left", lambda r: f"{r['after_kib']}", "after_kib")
        flood_row("streams sent (into the socket's buffers)", lambda r: f"{r['streams']:,}", "streams")
        flood_row("s until the socket took no more", lambda r: f"{r['took_bytes_until_s']:.2f}")
        flood_row("s until the server ended the connection (how)", ended)
        flood_row("GOAWAY read after the end: last stream (code)",
                  lambda r: "-" if r["goaway_last"] < 0 else f"{r['goaway_last']:,} ({r['goaway_code']})")
    for kind in ("h2", "h2_few", "h1"):
        key = f"slow_{kind}"
        if key not in f:
            continue
        r = results.runs(key, "ours")[0]
        title = f"{f[key]['title']}, 6 MB logs changing every 20 ms"
        rows += [(title, metric, value, "-", "-", "-", "") for metric, value in slow_reader_rows(kind, r)]
    rows += scale_target_rows(results)
    if "hwm_after_h1" in f:
        rows.append(("peak RSS, ping h1 keep-alive", "VmHWM KiB", fmt(results.values("hwm_after_h1", "ours", "kib")[0]),
                     "-", "-", "-", ""))
    if "startup" in f:
        times = results.values("startup", "ours", "ms")
        rows.append(("start-up exec to READY=1", f"ms, median of {len(times)}", cell(times), "-", "-", "-", ""))
    if "wine_h1_ping" in f:
        t = "ping h1 keep-alive, Wine"
        for label, metric, hib, best in (("req/s", "rps", True, max), ("server CPU us/req", "cpu_us", False, min),
                                         ("p99 ms", "p99_ms", False, min)):
            ours = results.values("wine_h1_ping", "wine", metric)
            peer = results.values("wine_h1_ping", "nginx", metric)
            ratios = []
            for a, b in zip(ours, peer):
                if b:
                    ratios.append(a / b)
            rows.append((t, label, cell(ours), f"nginx {cell(peer)}",
                         f"{med(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})" if ratios else "-", "-", "info"))

    header = ("figure", "metric", "ours (median ±half-spread)", "peers (median ±half-spread)",
              "ratio ours/peer (range)", "target", "")
    return markdown_table(header, rows)


# ---------------------------------------------------------------- main


class Context:
    def __init__(self, args, tmp):
        self.build = os.path.abspath(args.build)
        self.duration = args.duration
        self.reps = args.reps
        self.tmp = tmp
        self.www = tmp + "/www"
        self.limit = args.limit
        self.capture_lines = args.capture_lines
        self.cycles = args.cycles
        self.latency_samples = args.latency_samples
        self.soak_cycles = args.soak_cycles
        self.startups = args.startups
        self.idle_connections = args.idle_connections
        self.idle_seconds = args.idle_seconds
        self.idle_reps = args.idle_reps
        self.flood_seconds = args.flood_seconds
        self.abuse_hold = args.abuse_hold
        self.scale_take_in = args.scale_take_in
        self.scale_ping_spacing_ms = args.scale_ping_spacing_ms

    def with_duration(self, seconds):
        other = object.__new__(Context)
        other.__dict__.update(self.__dict__)
        other.duration = seconds
        return other


def machine_text():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return f"nproc {os.cpu_count()}, CPU {model}, load average at start {load}"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "linux"))
    parser.add_argument("--duration", type=int, default=5, help="seconds per load run")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--capture-lines", type=int, default=2_000_000)
    parser.add_argument("--cycles", type=int, default=2000)
    parser.add_argument("--latency-samples", type=int, default=100, help="lines, and children, per latency run")
    parser.add_argument("--soak-cycles", type=int, default=10000)
    parser.add_argument("--startups", type=int, default=20)
    parser.add_argument("--idle-connections", type=int, default=1000)
    parser.add_argument("--idle-seconds", type=int, default=60,
                        help="the window of the idle wakeups figure (below the servers' idle limit of 120 s)")
    parser.add_argument("--idle-reps", type=int, default=1, help="repetitions of the idle wakeups figure")
    parser.add_argument("--flood-seconds", type=int, default=40, help="bound of each reset flood")
    parser.add_argument("--abuse-hold", type=int, default=60, help="seconds the slow readers hold at most")
    parser.add_argument("--scale-take-in", type=int, default=180,
                        help="seconds the scale part's client may take to have one size taken in")
    parser.add_argument("--scale-ping-spacing-ms", type=int, default=1500,
                        help="between the scale part's fresh pings (20 of them: one wait of 30 s)")
    parser.add_argument("--limit", type=int, default=1500, help="seconds any started server may live")
    parser.add_argument("--only", default="http,capture,cycles,latency,soak,idle,syscalls,memory,abuse,wine",
                        help="comma-separated parts: http, capture, cycles, latency, soak, idle, syscalls, memory, "
                             "abuse (= flood and slow), wine, and scale (held things at scale, only when asked: "
                             "root, about 8 minutes)")
    parser.add_argument("--out", default=None, help="directory for the table and the raw figures")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    if "abuse" in parts:
        parts |= {"flood", "slow"}

    started = datetime.datetime.now().astimezone()
    machine = machine_text()
    results = Results()
    notes = []
    tmp = tempfile.mkdtemp(prefix="keso-bench-")
    ctx = Context(args, tmp)
    os.makedirs(ctx.www)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    code = 0
    try:
        log(f"{started:%Y-%m-%d %H:%M %Z}; {machine}")
        if parts & {"http", "capture", "cycles", "latency", "soak"}:
            manager, ours = start_our_service(ctx, "service")
            log(f"our service runs as pid {manager.service_pid}")
            peers = {}
            try:
                if "http" in parts:
                    logs_body = fill_logs(ctx)
                    with open(ctx.www + "/ping", "wb") as f:
                        f.write(PING_BODY)
                    with open(ctx.www + "/logs", "wb") as f:
                        f.write(logs_body)
                    peers = start_peers(ctx)
                    notes += verify_answers([ours] + list(peers.values()), logs_body)
                    log("every server answers /ping and /logs with the same bytes")
                    http_figures(ctx, ours, peers, results)
                if "capture" in parts:
                    capture_figure(ctx, ours, results)
                if "cycles" in parts:
                    cycles_figure(ctx, ours, results, notes)
                if "latency" in parts:
                    latency_figures(ctx, ours, results)
                if "soak" in parts:
                    soak_figure(ctx, ours, results)
            finally:
                stop_our_service(manager)
        else:
            peers = {}
        if parts & {"idle", "syscalls"}:
            # A service of their own, so that the idle one holds no connection but the idle ones.
            if "nginx" not in peers:
                peers = start_peers(ctx)
            manager, ours = start_our_service(ctx, "service-requests")
            try:
                notes += verify_answers([ours, peers["nginx"]])
                if "idle" in parts:
                    idle_wakeups_figure(ctx, [ours, peers["nginx"]], results, notes)
                if "syscalls" in parts:
                    request_syscalls_figures(ctx, [ours, peers["nginx"]], results, notes)
            finally:
                stop_our_service(manager)
        if "memory" in parts:
            startup_figure(ctx, results)
            if "nginx" not in peers:
                peers = start_peers(ctx)
            manager, ours = start_our_service(ctx, "service-memory")
            try:
                idle_connections_figure(ctx, [ours, peers["nginx"]], results)
                abuse_figures(ctx, ours, results)
            finally:
                stop_our_service(manager)
        if "flood" in parts:
            def nginx():
                if "nginx" not in peers:
                    peers.update(start_peers(ctx))
                return peers["nginx"]
            flood_figures(ctx, nginx, results, notes)
        if "slow" in parts:
            slow_reader_figures(ctx, results)
        if "scale" in parts:
            scale_figures(ctx, results, notes)
        if "wine" in parts:
            if "nginx" not in peers:
                peers = start_peers(ctx)
            wine_figures(ctx, peers["nginx"], results)
    except (BenchError, KeyboardInterrupt) as error:
        log(f"stopped: {error}")
        code = 1
    finally:
        stop_all()

    ended = datetime.datetime.now().astimezone()
    table = build_table(results, ctx) if results.figures else "(no figures)"
    text = (f"Run of {started:%Y-%m-%d %H:%M %Z} ({(ended - started).seconds} s); {machine}\n"
            f"{ctx.reps} repetitions of {ctx.duration} s per figure; ratios are per repetition, ours next to "
            f"the peer, then the median (range)\n\n{table}\n")
    scale_table = build_scale_table(results)
    if scale_table:
        text += f"\nHeld things at scale (a fresh service for each row):\n\n{scale_table}\n"
    if notes:
        text += "\nNotes:\n" + "\n".join(f"- {n}" for n in sorted(set(notes))) + "\n"
    print("\n" + text)
    out = args.out or os.path.join(ctx.build, "bench-results")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "table.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "figures.json"), "w") as f:
        json.dump({"started": started.isoformat(), "machine": machine, "figures": results.figures}, f, indent=1)
    log(f"table and raw figures in {out}")
    subprocess.run(["rm", "-rf", tmp])
    return code


if __name__ == "__main__":
    sys.exit(main())
