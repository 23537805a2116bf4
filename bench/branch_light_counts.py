#!/usr/bin/env python3
"""Per-function counts of conditional branches (B.cond), flag parking
(MRS X24, NZCV), conditional compares (CCMP/CCMN), conditional selects and
negates (CSEL/CSNEG/CNEG) and CBZ/CBNZ in the plugin of each program title
(tests/fixtures/make_programs.py) and of the conditional-code corpus title,
compiled with the branch-light block-end forms and without them
(ko2vr-compile-title), from llvm-objdump. Prints the functions whose counts
differ and the totals.

    bench/branch_light_counts.py [--build DIR]   (DIR: a test build, default build/test)
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = [("b.cond", re.compile(r"^b\.[a-z]+$")), ("mrs x24", None), ("ccmp", re.compile(r"^cc(mp|mn)$")),
         ("csel", re.compile(r"^(csel|csneg|cneg|csinc|cset|csinv)$")), ("cbz", re.compile(r"^cbn?z$"))]


def counts(plugin):
    """Counters per function, keyed by the function's order in the plugin (its
    frame-information record: the plugin has no symbol table)."""
    fdes = subprocess.run(["llvm-dwarfdump", "--eh-frame", plugin], capture_output=True, text=True,
                          check=True).stdout
    ranges = [(int(a, 16), int(b, 16)) for a, b in re.findall(r"FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+)", fdes)]
    ranges.sort()
    out = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", plugin], capture_output=True, text=True,
                         check=True).stdout
    per_fn = collections.OrderedDict(("fn#%d" % k, collections.Counter()) for k in range(len(ranges)))
    k = 0
    for line in out.splitlines():
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if not m:
            continue
        address, op, args = int(m.group(1), 16), m.group(2), m.group(3)
        while k < len(ranges) and address >= ranges[k][1]:
            k += 1
        if k >= len(ranges) or address < ranges[k][0]:
            continue
        c = per_fn["fn#%d" % k]
        c["insns"] += 1
        for name, pattern in KINDS:
            if name == "mrs x24":
                if op == "mrs" and args.lower().startswith("x24, nzcv"):
                    c[name] += 1
            elif pattern.match(op):
                c[name] += 1
    return per_fn


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "test"))
    args = ap.parse_args()
    tool = os.path.join(args.build, "tests", "emitter_dump", "ko2vr-compile-title")
    titles = []
    programs = os.path.join(args.build, "fixtures", "programs")
    for name in sorted(os.listdir(programs)):
        if os.path.exists(os.path.join(programs, name, "code.bin")):
            titles.append((name, os.path.join(programs, name)))
    titles.append(("corpus:cond_forms", os.path.join(args.build, "fixtures", "corpus-titles", "cond_forms")))
    names = [k for k, _ in KINDS] + ["insns"]
    totals = {False: collections.Counter(), True: collections.Counter()}
    with tempfile.TemporaryDirectory() as work:
        for title, folder in titles:
            result = {}
            for on in (False, True):
                plugin = os.path.join(work, "%s-%d.so" % (title.replace(":", "_"), on))
                cmd = [tool, folder, plugin] + ([] if on else ["--no-branch-light"])
                if subprocess.run(cmd, capture_output=True).returncode != 0:
                    sys.exit("%s: compile failed" % title)
                result[on] = counts(plugin)
            print("== %s" % title)
            for fn in result[True]:
                off, on = result[False].get(fn, collections.Counter()), result[True][fn]
                totals[False].update(off)
                totals[True].update(on)
                if any(off[k] != on[k] for k in names):
                    print("  %-22s " % fn + "  ".join("%s %d->%d" % (k, off[k], on[k]) for k in names))
    print("== total (forms off -> on)")
    print("  " + "  ".join("%s %d->%d" % (k, totals[False][k], totals[True][k]) for k in names))


if __name__ == "__main__":
    main()
