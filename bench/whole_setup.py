#!/usr/bin/env python3
"""Whole setup of the large generated title, as a user runs it: the
ko2vr-switch-setup of a release build on large.cxi with a sample runtime NRO,
into a fresh SD folder each run (so nothing is cached), with and without the
shader step, on 1 and on 8 workers. Prints the median of the program's own
step times (compile step and total) over the runs.

    bench/whole_setup.py [--build DIR] [--runs N]   (DIR: a build with
    -DKO2VR_BENCH=ON, default build/bench; the title is generated into
    DIR/fixtures/large when absent, as the benchmarks do)
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

import nro_format  # noqa: E402

STEP = re.compile(r"\[(\d)/(\d)\] (.*?)\s+(\d+\.\d+)s$")
READY = re.compile(r"Ready in (\d+\.\d+)s")


def run_setup(tool, title, nro, out, jobs, shaders):
    args = [tool, title, "--allow-any", "--nro", nro, "--out", out, "--jobs", str(jobs)]
    if not shaders:
        args.append("--skip-shaders")
    run = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, NO_COLOR="1"))
    if run.returncode != 0:
        sys.exit("setup failed:\n" + run.stdout + run.stderr)
    times = {}
    for line in run.stdout.splitlines():
        line = line.strip()
        if m := STEP.search(line):
            text = m.group(3)
            key = "compile" if text.startswith("Compiled") else "shaders" if "shader" in text.lower() else None
            if key:
                times[key] = float(m.group(4))
        if m := READY.search(line):
            times["total"] = float(m.group(1))
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    tool = os.path.join(a.build, "bin", "ko2vr-switch-setup")
    large = os.path.join(a.build, "fixtures", "large")
    if not os.path.exists(tool):
        sys.exit("no %s: build with -DKO2VR_BENCH=ON first" % tool)
    if not os.path.exists(os.path.join(large, "large.cxi")):
        subprocess.run([sys.executable, "-B", os.path.join(ROOT, "tests", "fixtures", "make_sample.py"),
                        os.path.dirname(large), "--large"], check=True)
    with tempfile.TemporaryDirectory(prefix="ko2vr_whole_setup_") as tmp:
        nro = os.path.join(tmp, "ko2vr.nro")
        with open(nro, "wb") as f:
            f.write(nro_format.nro())
        print("%-22s %10s %10s %10s" % ("", "compile", "shaders", "total"))
        fresh = iter(range(1 << 30))
        for shaders in (False, True):
            for jobs in (1, 8):
                runs = [run_setup(tool, os.path.join(large, "large.cxi"), nro,
                                  os.path.join(tmp, "sd%d" % next(fresh)), jobs, shaders) for _ in range(a.runs)]
                med = {k: statistics.median(r.get(k, 0.0) for r in runs) for k in ("compile", "shaders", "total")}
                print("%-22s %9.3fs %9.3fs %9.3fs" % ("jobs %d%s" % (jobs, ", shaders" if shaders else ""),
                                                      med["compile"], med["shaders"], med["total"]))


if __name__ == "__main__":
    main()
