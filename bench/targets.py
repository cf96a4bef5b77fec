#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the conversion, decoder and loop benchmarks of one build once and
prints the figures of the per-frame targets as ratios measured in that run.

    python3 bench/targets.py BUILD_DIR [--cpu N] [--frames N]

--cpu pins every benchmark to one core (taskset); --frames is loop_bench's
frame count (default 1000)."""
import argparse
import json
import os
import re
import subprocess
import sys


def run(cmd, cpu):
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=1800)
    if done.returncode != 0:
        sys.exit("%s failed (%d):\n%s" % (" ".join(cmd), done.returncode, done.stderr))
    return done.stdout


def google_bench(binary, cpu):
    out = run([binary, "--benchmark_format=json", "--benchmark_repetitions=5",
               "--benchmark_report_aggregates_only=true"], cpu)
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            times[b["run_name"]] = b["real_time"] * unit  # microseconds
    return times


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--cpu", type=int)
    p.add_argument("--frames", type=int, default=1000)
    a = p.parse_args()
    bench = os.path.join(a.build, "bench")

    conv = google_bench(os.path.join(bench, "convert_bench"), a.cpu)
    dec = google_bench(os.path.join(bench, "results_decoder_bench"), a.cpu)
    loop = run([os.path.join(bench, "loop_bench"), str(a.frames)], a.cpu)
    print(loop)

    for name, t in sorted(conv.items()):
        print("%-60s %10.1f us" % (name, t))
    for name, t in sorted(dec.items()):
        print("%-60s %10.1f us" % (name, t))

    libc = conv["BM_memcpy_libc_same_bytes"]
    loop_copy = conv["BM_copy_loop_same_bytes"]
    fair = min(libc, loop_copy)
    hot = conv["BM_NC1HWC2_int8_to_NCHW_int8"]
    cold = conv["BM_convert_cold_source_recycled_destination/manual_time"]
    print("\nTargets")
    print("  conversion / fair memcpy (hot, 80 classes): %.2fx  (libc %.1f us, copy loop %.1f us, conversion %.1f us)"
          % (hot / fair, libc, loop_copy, hot))
    m = re.search(r" 80 classes, pool .*?\n\s+service CPU [0-9.]+ ms/frame: convert ([0-9.]+).*?"
                  r"minor page faults/frame: process ([0-9.]+), service parts ([0-9.]+)", loop, re.S)
    if m:
        in_loop = float(m.group(1)) * 1000
        print("  conversion in the loop / cold-source benchmark: %.2fx  (%.1f us in the loop, %.1f us cold)"
              % (in_loop / cold, in_loop, cold))
        print("  minor page faults per frame in the loop: process %s, service parts %s" % (m.group(2), m.group(3)))
    print("  post_process / bare scan (objects): %.2fx" % (dec["BM_post_process/objects"] /
                                                         dec["BM_bare_objectness_scan/objects"]))
    for frame in ["objects", "scattered_50", "scattered_1000", "scattered_10000", "every_cell"]:
        pp = dec["BM_post_process/" + frame]
        print("  %-16s post_process %9.1f us; float decoder / post_process %7.1fx; post_process / bare scan %7.1fx"
              % (frame, pp, dec["BM_float_decoder/" + frame] / pp, pp / dec["BM_bare_objectness_scan/" + frame]))


if __name__ == "__main__":
    main()
