#!/usr/bin/env python3
"""Where our service spends its time under the bench's loads (bench/run --profile): for each
load, system calls and context switches per request next to the peer's (perf stat), then a flat
profile of our service (perf record at a fixed rate; the Release build keeps no frame pointers,
so only the sampled functions themselves are shown). Writes profile.md next to the table.
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time

import driver as d


def perf_stat(pids, seconds, inherit=True):
    """Counts for the processes over SECONDS; started before the load, ended after it."""
    argv = ["perf", "stat"] + ([] if inherit else ["--no-inherit"]) + ["-x", ",", "-e", "raw_syscalls:sys_enter,context-switches,task-clock",
            "-p", ",".join(str(p) for p in pids), "--", "sleep", str(seconds)]
    done = subprocess.run(["timeout", str(seconds + 30)] + argv, capture_output=True, text=True)
    counts = {}
    for line in done.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].replace(".", "").isdigit():
            counts[fields[2]] = float(fields[0])
    return counts


def perf_top(pid, seconds, path, limit=25, comm="keso-helper"):
    """Flat profile of the service's own threads, threads it starts included (capture), the
    programs it starts left out (they appear under their own command name)."""
    subprocess.run(["timeout", str(seconds + 30), "perf", "record", "-F", "2999", "-p", str(pid), "-o", path,
                    "--", "sleep", str(seconds)], capture_output=True)
    report = subprocess.run(["timeout", "120", "perf", "report", "-i", path, "--stdio", "--no-children", "-g", "none",
                             "--sort", "comm,dso,sym", "--percent-limit", "0.01"], capture_output=True, text=True).stdout
    rows, by_dso, total = [], {}, 0.0
    for line in report.splitlines():
        m = re.match(r"\s+([\d.]+)%\s+(\S+)\s+(\S+)\s+\[(.)\]\s+(.*)", line)
        if not m or not m.group(2).startswith(comm):
            continue
        share, dso, symbol = float(m.group(1)), m.group(3), m.group(5).strip()
        total += share
        by_dso[dso] = by_dso.get(dso, 0) + share
        rows.append((share, dso, symbol[:140]))
    if total <= 0:
        return [], {}
    rows = [(share * 100 / total, dso, sym) for share, dso, sym in rows[:limit]]
    by_dso = {k: v * 100 / total for k, v in by_dso.items()}
    return rows, by_dso



def samples_text(who, by_dso, rows=()):
    """Lines for the profile: the share of samples by object, then the table of functions."""
    lines = [f"{who}, share of its samples by object: " +
             ", ".join(f"{k} {v:.0f}%" for k, v in sorted(by_dso.items(), key=lambda kv: -kv[1])[:6])]
    if rows:
        lines.append("\n| share | object | function |\n|---|---|---|")
        lines += [f"| {share:.1f}% | {dso} | `{sym}` |" for share, dso, sym in rows]
    return lines

def syscall_mix(pids, seconds, path):
    """System calls by name, summed over the threads, from perf trace -s over SECONDS."""
    subprocess.run(["timeout", str(seconds + 30), "perf", "trace", "-s", "-p", ",".join(str(p) for p in pids),
                    "-o", path, "--", "sleep", str(seconds)], capture_output=True)
    calls = {}
    try:
        with open(path) as f:
            for line in f:
                m = re.match(r"\s+(\w+)\s+(\d+)\s+(\d+)\s+[\d.]+", line)
                if m:
                    calls[m.group(1)] = calls.get(m.group(1), 0) + int(m.group(2))
    except OSError:
        pass
    return calls


def in_background(fn):
    box = {}
    thread = threading.Thread(target=lambda: box.setdefault("result", fn()), daemon=True)
    thread.start()
    return thread, box


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(d.ROOT, "build", "linux"))
    parser.add_argument("--duration", type=int, default=6)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()

    tmp = d.tempfile.mkdtemp(prefix="keso-profile-")
    ns = argparse.Namespace(build=args.build, duration=args.duration, reps=1, limit=600, capture_lines=2_000_000,
                            cycles=2000, latency_samples=0, soak_cycles=0, startups=0, idle_connections=0,
                            idle_seconds=0, idle_reps=0, flood_seconds=0, abuse_hold=0)
    ctx = d.Context(ns, tmp)
    os.makedirs(ctx.www)
    out_dir = args.out or os.path.join(ctx.build, "bench-results")
    os.makedirs(out_dir, exist_ok=True)
    text = [f"# Profile of our service, {time.strftime('%Y-%m-%d %H:%M %Z')}; {d.machine_text()}\n"]
    code = 0
    manager = None
    try:
        manager, ours = d.start_our_service(ctx, "service")
        logs = d.fill_logs(ctx)
        for name, body in (("ping", d.PING_BODY), ("logs", logs)):
            with open(f"{ctx.www}/{name}", "wb") as f:
                f.write(body)
        peers = d.start_peers(ctx)
        d.verify_answers([ours] + list(peers.values()), logs)
        nginx, h2o = peers["nginx"], peers["h2o"]
        close = ["-H", "Connection: close"]
        loads = [
            ("ping, HTTP/1.1 keep-alive (wrk -t1 -c32)", nginx, lambda s: d.wrk(ctx, s.url("/ping", False))),
            ("logs, HTTP/1.1 keep-alive (wrk -t1 -c32)", nginx, lambda s: d.wrk(ctx, s.url("/logs", False))),
            ("ping, HTTP/1.1 connection per request", nginx, lambda s: d.wrk(ctx, s.url("/ping", False), extra=close)),
            ("ping, h2c (h2load -c16 -m32)", h2o, lambda s: d.h2load(ctx, s.url("/ping", True), 16, 32)),
            ("logs, h2c (h2load -c16 -m32)", h2o, lambda s: d.h2load(ctx, s.url("/logs", True), 16, 32)),
        ]
        for title, peer, load in loads:
            d.log(f"profiling: {title}")
            text.append(f"\n## {title}\n")
            text.append("| server | req/s | CPU us/req | syscalls/req | context switches/req |\n|---|---|---|---|---|")
            for server in (ours, peer):
                thread, box = in_background(lambda: perf_stat(server.pids(), ctx.duration + 1))
                time.sleep(0.3)
                result = d.measured(server, lambda: load(server))
                thread.join()
                counts = box.get("result", {})
                n = result["requests"]
                text.append(f"| {server.name} | {result['rps']:.0f} | {result['cpu_us']:.2f} | "
                            f"{counts.get('raw_syscalls:sys_enter', 0) / n:.2f} | "
                            f"{counts.get('context-switches', 0) / n:.3f} |")
            mixes = []
            for server in (ours, peer):
                thread, box = in_background(lambda: syscall_mix(server.pids(), ctx.duration + 1, f"{tmp}/trace.txt"))
                time.sleep(0.5)
                result = load(server)
                thread.join()
                calls = box.get("result", {})
                n = result["requests"]
                mixes.append(f"{server.name}: " + ", ".join(
                    f"{name} {count / n:.2f}" for name, count in sorted(calls.items(), key=lambda kv: -kv[1])[:14]))
            text.append("\nSystem calls per request (perf trace, which slows the servers): " + "; ".join(mixes))
            thread, box = in_background(lambda: load(peer))
            time.sleep(0.5)
            _, peer_dso = perf_top(peer.pids()[0], ctx.duration - 2, f"{tmp}/perf.data", comm=peer.name)
            thread.join()
            text += samples_text(f"\n{peer.name}", peer_dso)
            thread, box = in_background(lambda: load(ours))
            time.sleep(0.5)
            rows, by_dso = perf_top(ours.pids()[0], ctx.duration - 2, f"{tmp}/perf.data")
            thread.join()
            text += samples_text("\nOur service", by_dso, rows)

        d.log("profiling: capture")
        text.append("\n## capture, 6,000,000 lines of 100 bytes\n")
        thread, box = in_background(lambda: d.run([ctx.build + "/bin/bench_capture", "service", str(d.SERVICE_PORT),
                                                   ctx.build + "/bin/bench_spew", "6000000", "100", tmp, d.CLIENT_CPU],
                                                  180, cpu=d.CLIENT_CPU))
        rows, by_dso = perf_top(ours.pids()[0], 2, f"{tmp}/perf.data")
        thread.join()
        text.append(f"Run: {box.get('result', '').strip()}\n")
        text += samples_text("Our service", by_dso, rows)

        d.log("profiling: start/stop")
        text.append("\n## start/stop cycles\n")
        thread, box = in_background(lambda: d.run([ctx.build + "/bin/bench_cycles", "service", str(d.SERVICE_PORT),
                                                   ctx.build + "/bin/child_script", "w", "3000"], 180,
                                                  cpu=d.CLIENT_CPU))
        time.sleep(0.3)
        counts = perf_stat(ours.pids(), 2, inherit=False)
        rows, by_dso = perf_top(ours.pids()[0], 2, f"{tmp}/perf.data")
        thread.join()
        text.append(f"Run: {box.get('result', '').strip()}; in a 2 s window: "
                    f"{counts.get('raw_syscalls:sys_enter', 0):.0f} system calls, "
                    f"{counts.get('context-switches', 0):.0f} context switches, "
                    f"{counts.get('task-clock', 0):.0f} ms CPU in the service's threads that existed when "
                    "the window opened (not the capture threads it starts, nor the children)\n")
        text += samples_text("Our service", by_dso, rows)
    except (d.BenchError, KeyboardInterrupt) as error:
        d.log(f"stopped: {error}")
        code = 1
    finally:
        if manager is not None:
            d.stop_our_service(manager)
        d.stop_all()
        subprocess.run(["rm", "-rf", tmp])
    report = "\n".join(text) + "\n"
    with open(os.path.join(out_dir, "profile.md"), "w") as f:
        f.write(report)
    print(report)
    d.log(f"profile in {out_dir}/profile.md")
    return code


if __name__ == "__main__":
    sys.exit(main())
