#!/usr/bin/env python3
"""Executed address translations per guest memory access, for each program
and real-world title: page-table probes (register and constant forms),
region-table resolves (register and constant forms) and write-generation
stamps. The plugin runs under qemu-aarch64 with the pchist plugin
(../shared/tools/pchist); each executed word of the plugin's text is sorted
by its disassembly. Guest memory accesses are the loads and stores (single,
extra, multiple, VFP) of the --interpret-only run, which does not depend on
the plugin.

    bench/title_memory_counts.py [--build DIR] [--counting-runtime FILE]
        (DIR: a test build, default build/test; FILE: an aot_runtime whose
        --stats counts interpreted memory words, default DIR's own)
"""
import argparse
import collections
import os
import re
import subprocess
import tempfile

import title_insncount as ti

PCHIST = os.path.join(os.path.dirname(ti.ROOT), "shared", "tools", "pchist", "pchist.c")
IMM = r"#(0x[0-9a-f]+|\d+)"
# The page-table entry load of a probe (page index in x10), and of a constant
# probe (table pinned in x19, or loaded into x9 by the word before).
PROBE = re.compile(r"^ldr\tx\d+, \[x\d+, x10, lsl #3\]$")
CPROBE19 = re.compile(r"^ldr\tx11, \[x19, " + IMM + r"\]$")
CPROBE9 = re.compile(r"^ldr\tx11, \[x9, " + IMM + r"\]$")
TABLE_LOAD = ("ldur\tx9, [x22, #-0x8]", "ldur\tx9, [x22, #-8]")
# The region entry load of a resolve (region index in x11), and of a constant one.
RESOLVE = re.compile(r"^ldr\tx\d+, \[x22, x11, lsl #3\]$")
CRESOLVE = re.compile(r"^ldr\tx\d+, \[x22(, " + IMM + r")?\]$")
# The generation store of a stamp.
STAMP = re.compile(r"^stur\tx3, \[x22, #-(0x20|32)\]$")


def classes(so):
    """Plugin text offset -> the translation class of its word."""
    text = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", so], capture_output=True, text=True,
                          check=True).stdout
    out = {}
    prev = ""
    for line in text.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(.*)$", line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        ins = re.sub(r"\s*//.*$", "", m.group(2).strip())
        k = None
        if PROBE.match(ins):
            k = "probe"
        elif CPROBE19.match(ins) or (CPROBE9.match(ins) and prev in TABLE_LOAD):
            k = "cprobe"
        elif RESOLVE.match(ins):
            k = "resolve"
        elif CRESOLVE.match(ins):
            k = "cresolve"
        elif STAMP.match(ins):
            k = "stamp"
        if k:
            out[addr] = k
        prev = ins
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ti.ROOT, "build", "test"))
    parser.add_argument("--counting-runtime")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    runtime = os.path.join(build, "tests", "aot_runtime", "aot_runtime")
    counting = args.counting_runtime or runtime
    titles = []
    for path, kind in ((os.path.join(build, "fixtures", "programs", "index.tsv"), "program"),
                       (os.path.join(build, "fixtures", "realworld", "index.tsv"), "realworld")):
        rows = [r.split("\t") for r in open(path).read().splitlines()]
        titles += [(r[0], os.path.join(os.path.dirname(path), r[0])) for r in rows if r[1] == kind]
    with tempfile.TemporaryDirectory(prefix="ko2vr-memcount-") as work:
        plugin = os.path.join(work, "libpchist.so")
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", plugin, PCHIST], check=True)
        print("%-16s %12s %12s %9s %9s %9s %9s %9s" % ("title", "guest insns", "guest mem", "probes", "c.probes",
                                                     "resolves", "c.resolv", "stamps"))
        for name, title in titles:
            game = ti.game_folder(build, title, name, work)
            st = ti.run_title(counting, game, ["--interpret-only"])
            mem = int(st["interpreted_memory"])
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
            g = int(st["interpreted_instructions"])
            print("%-16s %12d %12d %9.3f %9.3f %9.3f %9.3f %9.3f" % (name, g, mem, tot["probe"] / mem,
                  tot["cprobe"] / mem, tot["resolve"] / mem, tot["cresolve"] / mem, tot["stamp"] / mem))

if __name__ == "__main__":
    main()
