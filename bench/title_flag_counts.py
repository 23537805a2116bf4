#!/usr/bin/env python3
"""Executed budget tests and guest-flag moves per guest instruction, for each
program and real-world title: budget tests (CBZ W4, and SUBS W4, W4, #2 of
the two-unit form), flag parks (MRS X24, NZCV), restores of parked flags
(MSR NZCV, X24) and flag reloads from the guest state (the MUL into W24 of
the reload). The plugin runs under qemu-aarch64 with the pchist plugin
(../shared/tools/pchist); each executed word of the plugin's text is sorted
by its disassembly. Guest instructions are those of the --interpret-only run.

    bench/title_flag_counts.py [--build DIR]   (DIR: a test build, default build/test)
"""
import argparse
import collections
import os
import re
import subprocess
import tempfile

import title_insncount as ti

PCHIST = os.path.join(os.path.dirname(ti.ROOT), "shared", "tools", "pchist", "pchist.c")
KINDS = (("budget", re.compile(r"^(cbz\tw4, |subs\tw4, w4, #(0x2|2)$)")),
         ("park", re.compile(r"^mrs\tx24, NZCV$", re.I)),
         ("restore", re.compile(r"^msr\tNZCV, x24$", re.I)),
         ("reload", re.compile(r"^mul\tw24, w11, w13$")))


def classes(so):
    """Plugin text offset -> the class of its word."""
    text = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", so], capture_output=True, text=True,
                          check=True).stdout
    out = {}
    for line in text.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(.*)$", line)
        if not m:
            continue
        ins = re.sub(r"\s*//.*$", "", m.group(2).strip())
        for k, pattern in KINDS:
            if pattern.match(ins):
                out[int(m.group(1), 16)] = k
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ti.ROOT, "build", "test"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    runtime = os.path.join(build, "tests", "aot_runtime", "aot_runtime")
    titles = []
    for path, kind in ((os.path.join(build, "fixtures", "programs", "index.tsv"), "program"),
                       (os.path.join(build, "fixtures", "realworld", "index.tsv"), "realworld")):
        rows = [r.split("\t") for r in open(path).read().splitlines()]
        titles += [(r[0], os.path.join(os.path.dirname(path), r[0])) for r in rows if r[1] == kind]
    with tempfile.TemporaryDirectory(prefix="ko2vr-flagcount-") as work:
        plugin = os.path.join(work, "libpchist.so")
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", plugin, PCHIST], check=True)
        print("%-16s %12s %9s %9s %9s %9s" % ("title", "guest insns", "budget", "parks", "restores", "reloads"))
        for name, title in titles:
            game = ti.game_folder(build, title, name, work)
            g = int(ti.run_title(runtime, game, ["--interpret-only"])["interpreted_instructions"])
            layout = ti.run_title(runtime, game, [])
            lo, hi = int(layout["plugin_text_begin"], 16), int(layout["plugin_text_end"], 16)
            hist = os.path.join(work, name + ".hist")
            env = dict(os.environ, PCHIST_OUT=hist)
            ti.run_title(runtime, game, [], ("-plugin", "%s,lo=0x%x,hi=0x%x" % (plugin, lo, hi)), env)
            cls = classes(os.path.join(game, "ko2vr_title_aot.so"))
            tot = collections.Counter()
            for line in open(hist):
                pc, n = line.split()
                k = cls.get(int(pc, 16) - lo)
                if k:
                    tot[k] += int(n)
            print("%-16s %12d %9.4f %9.4f %9.4f %9.4f" % (name, g, tot["budget"] / g, tot["park"] / g,
                                                          tot["restore"] / g, tot["reload"] / g))


if __name__ == "__main__":
    main()
