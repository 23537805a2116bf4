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
import os
import re
import tempfile

import title_insncount as ti

KINDS = (("budget", re.compile(r"^(cbz\tw4, |subs\tw4, w4, #(0x2|2)$)")),
         ("park", re.compile(r"^mrs\tx24, NZCV$", re.I)),
         ("restore", re.compile(r"^msr\tNZCV, x24$", re.I)),
         ("reload", re.compile(r"^mul\tw24, w11, w13$")))


def classes(so):
    """Plugin text offset -> the class of its word."""
    out = {}
    for offset, ins in ti.plugin_words(so):
        for k, pattern in KINDS:
            if pattern.match(ins):
                out[offset] = k
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ti.ROOT, "build", "test"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    runtime = os.path.join(build, "tests", "aot_runtime", "aot_runtime")
    with tempfile.TemporaryDirectory(prefix="ko2vr-flagcount-") as work:
        print("%-16s %12s %9s %9s %9s %9s" % ("title", "guest insns", "budget", "parks", "restores", "reloads"))
        for name, title in ti.titles_of(build):
            game = ti.game_folder(build, title, name, work)
            g = int(ti.run_title(runtime, game, ["--interpret-only"])["interpreted_instructions"])
            tot = ti.class_counts(runtime, game, classes(os.path.join(game, "ko2vr_title_aot.so")), work, name)
            print("%-16s %12d %9.4f %9.4f %9.4f %9.4f" % (name, g, tot["budget"] / g, tot["park"] / g,
                                                          tot["restore"] / g, tot["reload"] / g))


if __name__ == "__main__":
    main()
