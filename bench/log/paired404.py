#!/usr/bin/env python3
"""Server builds against each other on a 404 answer, the cheapest request
that writes an access line, so that the log's cost per request shows.

    scripts/netns.sh /usr/bin/python3 bench/log/paired404.py NAME=BINARY ...

Each round starts every binary in turn on a minimal site (a dead API, two
one-word templates), runs wrk on GET /x against it and stops it with SIGTERM.
It prints each round's requests/s and, per binary, the median, the median
of its per-round ratios to the first binary (the figure to read: drifts of a
shared machine cancel) and the server's context switches per request.

    C  connections (default 32)    S  seconds per run (default 4)
    R  rounds (default 6)
The server runs on cores $QV_BENCH_SERVE_CPUS (default 0-3), wrk on
$QV_BENCH_LOAD_CPUS (default 4-7); its stdout goes to a file.
"""
import os
import pathlib
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "site"))
from ab import context_switches  # noqa: E402

CONNS = int(os.environ.get("C", "32"))
SECONDS = os.environ.get("S", "4")
ROUNDS = int(os.environ.get("R", "6"))
SERVE = os.environ.get("QV_BENCH_SERVE_CPUS", "0-3")
LOAD = os.environ.get("QV_BENCH_LOAD_CPUS", "4-7")


def site(work: pathlib.Path):
    views = work / "site" / "web" / "templates" / "views"
    views.mkdir(parents=True)
    for name in ("Pokemons", "PaginationPokemons"):
        (views / f"{name}.gohtml").write_text(f'{{{{define "views/{name}.gohtml"}}}}x{{{{end}}}}')
    (work / "config.toml").write_text(f'TemplateLocation = "{work / "site"}"\nAPIHost = "127.0.0.1:9"\n')


def listening() -> bool:
    try:
        socket.create_connection(("127.0.0.1", 8080), 0.2).close()
        return True
    except OSError:
        return False


def one_run(binary: str, work: pathlib.Path, name: str):
    with open(work / f"{name}.stdout", "wb") as out:
        p = subprocess.Popen(["taskset", "-c", SERVE, binary], cwd=work, stdout=out,
                             stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + 20
            while not listening():
                if time.monotonic() > end or p.poll() is not None:
                    sys.exit(f"{name}: the server did not listen")
                time.sleep(0.05)
            before = context_switches(p.pid)
            text = subprocess.run(["taskset", "-c", LOAD, "wrk", "-t", str(min(CONNS, 4)), "-c", str(CONNS),
                                   "-d", f"{SECONDS}s", "http://127.0.0.1:8080/x"],
                                  capture_output=True, text=True, check=True).stdout
            after = context_switches(p.pid)
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=30)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    total = int(re.search(r"(\d+) requests in", text).group(1))
    return rps, (after - before) / max(total, 1)


def main():
    variants = [a.split("=", 1) for a in sys.argv[1:]]
    if not variants or any(len(v) != 2 for v in variants):
        sys.exit(__doc__)
    rps = {n: [] for n, _ in variants}
    sw = {n: [] for n, _ in variants}
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        site(work)
        print(f"GET /x (404); server on cores {SERVE}, wrk on {LOAD}; {CONNS} connection(s), "
              f"{ROUNDS} rounds of {SECONDS} s", flush=True)
        for r in range(ROUNDS):
            parts = []
            for name, binary in variants:
                x, s = one_run(binary, work, name)
                rps[name].append(x)
                sw[name].append(s)
                parts.append(f"{name} {x:.0f}")
            print(f"round {r + 1}: " + ", ".join(parts), flush=True)
    base = variants[0][0]
    for name, _ in variants:
        ratios = [a / b for a, b in zip(rps[name], rps[base])]
        print(f"{name:10} {statistics.median(rps[name]):8.0f}/s  vs {base} {statistics.median(ratios):.3f} "
              f"(rounds {' '.join(f'{x:.2f}' for x in ratios)})  switches/request {statistics.median(sw[name]):.2f}")


if __name__ == "__main__":
    main()
