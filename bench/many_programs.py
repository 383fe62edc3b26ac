"""A set of programs at once, against the scan limit of one thread.

    python bench/many_programs.py [--programs 8] [--size 12MB] [--kind simple]
                                  [--runs 3] [--scan-limit PATH] [--inputs DIR]

`--programs` copies of one generated program (bench/gen_programs.py) are run
at the same time by as many Python threads of one fresh interpreter, each
with nc_to_batches reading its file (input_is_path) and exporting every
batch. The aggregate speed (all bytes over the wall time of the set) is
given as a ratio to the scan limit of one thread on the same file
(bench/scan_limit.cpp), best of `--runs`, with the CPU time spent per
megabyte. The interpreter runs on every core this process may use; the
pool's size is left to them (RAYON_NUM_THREADS is not passed on).
"""

import argparse
import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from throughput import child_env, ensure_input, ensure_scan_limit, parse_size, scan_limit_run  # noqa: E402

CHILD = r"""
import json, resource, sys, threading, time
import kelvane
paths = sys.argv[1:]
failures = []

def run(path):
    try:
        for batch in kelvane.nc_to_batches(path, input_is_path=True):
            schema, array = batch.__arrow_c_array__()
            del schema, array
    except BaseException as e:  # reported, not lost in a thread
        failures.append(repr(e))

threads = [threading.Thread(target=run, args=(p,)) for p in paths]
start = time.perf_counter()
cpu0 = time.process_time()
for t in threads: t.start()
for t in threads: t.join()
seconds = time.perf_counter() - start
cpu = time.process_time() - cpu0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(json.dumps({"seconds": seconds, "cpu": cpu, "peak_mb": peak, "failures": failures}))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--programs", type=int, default=8)
    ap.add_argument("--size", default="12MB")
    ap.add_argument("--kind", default="simple")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--scan-limit", default=str(HERE / ".build" / "scan_limit"))
    ap.add_argument("--inputs", default=str(HERE / ".inputs"))
    args = ap.parse_args()

    path = ensure_input(args.kind, args.size, pathlib.Path(args.inputs))
    exe = ensure_scan_limit(args.scan_limit)
    size = path.stat().st_size
    import os
    cpus = sorted(os.sched_getaffinity(0))
    best_scan, best = None, None
    for _ in range(args.runs):
        s = scan_limit_run(exe, path, cpus[:1])
        best_scan = s if best_scan is None else min(best_scan, s)
        out = subprocess.run([sys.executable, "-c", CHILD] + [str(path)] * args.programs,
                             capture_output=True, text=True, check=False, env=child_env())
        if out.returncode != 0:
            raise SystemExit(f"the set failed:\n{out.stderr}")
        r = json.loads(out.stdout.strip().splitlines()[-1])
        if r["failures"]:
            raise SystemExit(f"runs failed: {r['failures']}")
        if best is None or r["seconds"] < best["seconds"]:
            best = r
    total_mb = size * args.programs / 1e6
    scan_mbps = size / 1e6 / best_scan
    agg = total_mb / best["seconds"]
    print(f"{args.programs} x {args.kind} {size / 1e6:.1f} MB on {len(cpus)} cores: "
          f"{agg:.0f} MB/s aggregate, {agg / scan_mbps:.2f} x the one-thread scan limit "
          f"({scan_mbps:.0f} MB/s); {best['cpu'] / total_mb * 1000:.1f} ms CPU per MB, "
          f"peak {best['peak_mb']:.0f} MB")


if __name__ == "__main__":
    main()
