#!/usr/bin/env python3
"""Times whole commands in turn: each round runs every command once, in order.

A shared or virtual machine drifts by tens of percent over minutes; timing
one command's runs in a block and then the next command's lets that drift
fall on one of them. Taking turns run by run makes it fall on all alike, so
the ratios compare like with like.

Usage: interleave.py SPEC.json RUNS [WARMUP]

SPEC is a list of objects:
  name     the row's name
  command  the timed command, run as `sh -c 'exec COMMAND'` (the same
           start-up for every row)
  prepare  optional shell command run before every run, untimed
  ref      optional name of the row this one is compared with
  env_from optional map of variable -> name of a variable of this process:
           the timed command gets the first set to the second's value (a
           token passed this way is in no command line and no file)
Prints, per row, the mean, median and fastest time in seconds, and against
its reference the ratio of the means and of the medians.
"""
import json
import os
import statistics
import subprocess
import sys
import time


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        rows = json.load(f)
    runs = int(sys.argv[2])
    warmup = int(sys.argv[3]) if len(sys.argv) == 4 else 1
    times = {row["name"]: [] for row in rows}
    for n in range(warmup + runs):
        for row in rows:
            if row.get("prepare"):
                subprocess.run(row["prepare"], shell=True, check=True)
            env = dict(os.environ)
            for var, source in row.get("env_from", {}).items():
                env[var] = os.environ[source]
            start = time.perf_counter()
            done = subprocess.run(["sh", "-c", "exec " + row["command"]], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            took = time.perf_counter() - start
            if done.returncode != 0:
                print(f"{row['name']} failed with status {done.returncode}: {row['command']}",
                      file=sys.stderr)
                return 1
            if n >= warmup:
                times[row["name"]].append(took)
    print(f"{'command':<28} {'mean':>7} {'median':>7} {'min':>7}   ratio (means; medians)")
    for row in rows:
        t = times[row["name"]]
        mean, median = statistics.mean(t), statistics.median(t)
        line = f"{row['name']:<28} {mean:7.3f} {median:7.3f} {min(t):7.3f}"
        ref = row.get("ref")
        if ref:
            r = times[ref]
            line += (f"   {mean / statistics.mean(r):.2f} x; "
                     f"{median / statistics.median(r):.2f} x {ref}")
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
