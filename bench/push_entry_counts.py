#!/usr/bin/env python3
"""A64 instructions executed per function entry that stores a frame, for each
program and real-world title: from a framed function's opening (the three
words every frame record opens with) straight on to the first write-generation
stamp (`stur x3, [x22, #-32]`), which for a function that begins with a PUSH
(or PUSH and VPUSH) is the stamp of that push. Entries whose straight line
returns, jumps through a register or runs 400 words without a stamp are left
out. The figure is the executed words of those lines over the times their
openings ran, from one pchist run of the plugin (../shared/tools/pchist).
A second figure runs a line on to the next stamp when its words up to the
first stamp store no S, D or Q register to guest memory and the words to the
next stamp (40 at most) do: a PUSH and a VPUSH translated one by one, so that
both forms of a prologue are counted whole.

    bench/push_entry_counts.py [--build DIR]   (DIR: a test build, default build/test)
"""

import argparse
import os
import re
import sys
import tempfile

import title_insncount as counts

STAMP = "stur\tx3, [x22, #-32]"
# S, D or Q registers stored to guest memory (not to the guest VFP file).
VFP_STORE = re.compile(r"^st[rpu]+\t[sqd]\d+, (?:[sqd]\d+, )?\[x(?!23\b)\d+")
VPUSH_REACH = 40
OPENING = ("stp\tx29, x30, [sp, #-", "mov\tx29, sp", "str\tx23, [sp, #16]")
BRANCH = re.compile(r"^b\t0x([0-9a-f]+)")
MAX_WORDS = 400


def entry_lines(words):
    """The word offsets of each straight line from an opening to its first stamp."""
    at = {off: i for i, (off, _) in enumerate(words)}
    lines = []
    for i in range(len(words) - 2):
        if words[i][1].startswith(OPENING[0]) and words[i + 1][1] == OPENING[1] and words[i + 2][1] == OPENING[2]:
            path = straight_on(words, at, i, MAX_WORDS)
            if path:
                lines.append(path)
    return lines


def straight_on(words, at, k, limit):
    """Offsets from index k straight on to the next stamp (none when the line
    leaves first or runs past `limit` words)."""
    path = []
    while len(path) < limit and k < len(words):
        off, text = words[k]
        path.append(off)
        if text == STAMP:
            return path
        if text.startswith(("ret", "br\t", "blr\t")):
            return None
        m = BRANCH.match(text)
        if m:
            if int(m.group(1), 16) not in at:
                return None
            k = at[int(m.group(1), 16)]
            continue
        k += 1
    return None


def prologue_line(words, at, line):
    """The line, run on over a VPUSH translated by itself."""
    text = dict(words)
    if any(VFP_STORE.match(text[off]) for off in line):
        return line
    more = straight_on(words, at, at[line[-1]] + 1, VPUSH_REACH)
    if more and any(VFP_STORE.match(text[off]) for off in more):
        return line + more
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(counts.ROOT, "build", "test"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    runtime = os.path.join(build, "tests", "aot_runtime", "aot_runtime")
    if not os.path.exists(runtime):
        sys.exit("missing %s: build the tests first" % runtime)
    print("%-16s %10s %12s %14s %14s" % ("title", "lines", "entries run", "to 1st stamp", "whole pushes"))
    with tempfile.TemporaryDirectory(prefix="ko2vr-push-entries-") as work:
        for name, title in counts.titles_of(build):
            game = counts.game_folder(build, title, name, work)
            words = list(counts.plugin_words(os.path.join(game, "ko2vr_title_aot.so")))
            lines = entry_lines(words)
            at = {off: i for i, (off, _) in enumerate(words)}
            prologues = [prologue_line(words, at, line) for line in lines]
            classes = {off: off for line in prologues for off in line}
            try:
                hist = counts.class_counts(runtime, game, classes, work, name)
            except counts.RunFailed as e:
                print("%-16s the plugin run ends otherwise: %s" % (name, e))
                continue
            entered = sum(hist[line[0]] for line in lines)
            executed = sum(hist[off] for line in lines for off in line)
            whole = sum(hist[off] for line in prologues for off in line)
            per = "%14.1f %14.1f" % (executed / entered, whole / entered) if entered else "%14s %14s" % ("-", "-")
            print("%-16s %10d %12d %s" % (name, len(lines), entered, per))


if __name__ == "__main__":
    main()
