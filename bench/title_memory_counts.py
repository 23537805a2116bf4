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
import os
import re
import tempfile

import title_insncount as ti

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
    out = {}
    prev = ""
    for addr, ins in ti.plugin_words(so):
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
    with tempfile.TemporaryDirectory(prefix="ko2vr-memcount-") as work:
        print("%-16s %12s %12s %9s %9s %9s %9s %9s" % ("title", "guest insns", "guest mem", "probes", "c.probes",
                                                     "resolves", "c.resolv", "stamps"))
        for name, title in ti.titles_of(build):
            game = ti.game_folder(build, title, name, work)
            st = ti.run_title(counting, game, ["--interpret-only"])
            mem = int(st["interpreted_memory"])
            tot = ti.class_counts(runtime, game, classes(os.path.join(game, "ko2vr_title_aot.so")), work, name)
            g = int(st["interpreted_instructions"])
            print("%-16s %12d %12d %9.3f %9.3f %9.3f %9.3f %9.3f" % (name, g, mem, tot["probe"] / mem,
                  tot["cprobe"] / mem, tot["resolve"] / mem, tot["cresolve"] / mem, tot["stamp"] / mem))


if __name__ == "__main__":
    main()
