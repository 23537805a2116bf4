#!/usr/bin/env python3
"""A64 instructions executed inside the title plugin per guest instruction,
for each program title (tests/fixtures/make_programs.py) and real-world
title (tests/fixtures/make_realworld.py; for these also their source
package and version, text size and function count). Every run starts in the
console's FPSCR mode (flush-to-zero).

For each title: ko2vr-switch-setup prepares a game folder from the title's
files; an --interpret-only run of `aot_runtime title` with --stats gives the
guest instruction count; a plugin run under qemu-aarch64 with the insncount
plugin (../shared/tools/insncount, built here) restricted to the plugin's
text range, which the runner maps at a fixed address, gives the A64 count.
The ratio is their quotient. Then the share of functions compiled without
a frame record (frameless leaves, and framed bodies that make no call; every
frame record opens with the same three words; the
indirect-call routine has them once too), the share of guest instructions
that ran in compiled code and the plugin run's exits by code. With KO2VR_AOT_FRAMED_LEAVES set in the environment
every function is framed, for the figure before frameless leaves; with
KO2VR_AOT_NO_BASE_CACHES set framed bodies keep no base-register caches,
with KO2VR_AOT_NO_STREAM_READS no stream reads, with KO2VR_AOT_NO_WRITE_TLB no
write TLB, with KO2VR_AOT_NO_FUSERS no idiom of several words fused.

    bench/title_insncount.py [--build DIR] [--no-branch-light]
        (DIR: a test build, default build/test; --no-branch-light: the plugin
        compiled without the branch-light block-end forms, by ko2vr-compile-title)
"""

import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSNCOUNT = os.path.join(os.path.dirname(ROOT), "shared", "tools", "insncount", "insncount.c")
PCHIST = os.path.join(os.path.dirname(ROOT), "shared", "tools", "pchist", "pchist.c")
MAX_STEPS = "200000000"
CONSOLE_FPSCR = ["--fpscr", "0x01000000"]


class RunFailed(Exception):
    pass


def stats_of(stderr):
    stats = {}
    for line in stderr.splitlines():
        key, _, value = line.partition(" ")
        stats[key] = value
    return stats


def run_title(runtime, game, options, qemu_prefix=(), env=None):
    run = subprocess.run(["qemu-aarch64", *qemu_prefix, runtime, "title", game, "--stats", "--max-steps", MAX_STEPS,
                          *CONSOLE_FPSCR, *options], capture_output=True, text=True, env=env)
    stats = stats_of(run.stderr)
    if run.returncode != 0 or stats.get("end") != "exit process":
        raise RunFailed("%s" % (stats.get("end") or run.stderr.strip().splitlines()[:1]))
    return stats


FRAME_OPENING = re.compile(r"stp\tx29, x30, \[sp, #-\d+\]!\n\tmov\tx29, sp\n\tstr\tx23, \[sp, #16\]\n")


def frameless_share(game, functions):
    """Frameless functions of the game's plugin over all its functions."""
    text = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", os.path.join(game, "ko2vr_title_aot.so")],
                          capture_output=True, text=True, check=True).stdout
    body = "".join("\t" + line.split("\t", 1)[1].strip() + "\n" for line in text.splitlines() if "\t" in line)
    framed = len(FRAME_OPENING.findall(body)) - 1
    return "%d/%d" % (functions - framed, functions)


def titles_of(build):
    """(name, folder) of every program and real-world title of the build."""
    titles = []
    for sub, kind in (("programs", "program"), ("realworld", "realworld")):
        path = os.path.join(build, "fixtures", sub, "index.tsv")
        if not os.path.exists(path):
            sys.exit("missing %s: build the tests first" % path)
        rows = [row.split("\t") for row in open(path).read().splitlines()]
        titles += [(row[0], os.path.join(os.path.dirname(path), row[0])) for row in rows if row[1] == kind]
    return titles


def plugin_words(so):
    """(text offset, instruction text) of every word of the plugin."""
    text = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", so], capture_output=True, text=True,
                          check=True).stdout
    for line in text.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(.*)$", line)
        if m:
            yield int(m.group(1), 16), re.sub(r"\s*//.*$", "", m.group(2).strip())


def class_counts(runtime, game, classes, work, name):
    """Executed words per class of a plugin run under pchist; `classes` maps
    the plugin's text offsets to class names."""
    plugin = os.path.join(work, "libpchist.so")
    if not os.path.exists(plugin):
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", plugin, PCHIST], check=True)
    layout = run_title(runtime, game, [])
    lo, hi = int(layout["plugin_text_begin"], 16), int(layout["plugin_text_end"], 16)
    hist = os.path.join(work, name + ".hist")
    run_title(runtime, game, [], ("-plugin", "%s,lo=0x%x,hi=0x%x" % (plugin, lo, hi)), dict(os.environ, PCHIST_OUT=hist))
    total = collections.Counter()
    for line in open(hist):
        pc, n = line.split()
        k = classes.get(int(pc, 16) - lo)
        if k:
            total[k] += int(n)
    return total


def game_folder(build, title, name, work):
    """The game folder ko2vr-switch-setup writes for the title."""
    dump = os.path.join(work, name + "-dump")
    # The sample's extracted folder (RomFS, ExeFS files) with the title's code.
    shutil.copytree(os.path.join(build, "fixtures", "sample", "dumps", "sample-folder"), dump)
    for f in ("code.bin", "exheader.bin"):
        shutil.copy(os.path.join(title, f), dump)
    sd = os.path.join(work, name + "-sd")
    subprocess.run([os.path.join(build, "bin", "ko2vr-switch-setup"), dump, "--nro",
                    os.path.join(build, "fixtures", "sample", "nro", "ko2vr.nro"), "--allow-any", "--skip-shaders",
                    "--out", sd], check=True, stdout=subprocess.DEVNULL)
    for top, _dirs, files in os.walk(sd):
        if "ko2vr_title_aot.so" in files:
            return top
    sys.exit(name + ": the setup wrote no plugin")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "test"))
    parser.add_argument("--no-branch-light", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    runtime = os.path.join(build, "tests", "aot_runtime", "aot_runtime")
    if not os.path.exists(runtime):
        sys.exit("missing %s: build the tests first" % runtime)
    titles = titles_of(build)
    with tempfile.TemporaryDirectory(prefix="ko2vr-insncount-") as work:
        plugin = os.path.join(work, "libinsncount.so")
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", plugin, INSNCOUNT], check=True)
        print("%-16s %12s %14s %12s %10s %10s %10s  %s" % ("title", "guest insns", "a64 in plugin", "a64/guest",
                                                         "entered", "frameless", "compiled", "exits by code 0/1/2/3/4/5"))
        sources = []
        for name, title in titles:
            info_path = os.path.join(title, "title.json")
            if os.path.exists(info_path):
                info = json.load(open(info_path))
                sources.append("%-16s %-44s text %7d bytes, %4d functions" % (name, info["source"], info["text_size"],
                                                                              info["functions"]))
            game = game_folder(build, title, name, work)
            if args.no_branch_light:
                subprocess.run([os.path.join(build, "tests", "emitter_dump", "ko2vr-compile-title"), title,
                                os.path.join(game, "ko2vr_title_aot.so"), "--no-branch-light"], check=True)
            guest = int(run_title(runtime, game, ["--interpret-only"])["interpreted_instructions"])
            try:
                layout = run_title(runtime, game, [])
            except RunFailed as e:
                print("%-16s %12d  the plugin run ends otherwise: %s" % (name, guest, e))
                continue
            counts = os.path.join(work, name + ".count")
            env = dict(os.environ, INSNCOUNT_OUT=counts)
            lo, hi = layout["plugin_text_begin"], layout["plugin_text_end"]
            run_title(runtime, game, [], ("-plugin", "%s,lo=%s,hi=%s" % (plugin, lo, hi)), env)
            words = open(counts).read().split()
            a64 = int(words[words.index("in_range") + 1])
            share = frameless_share(game, int(layout["plugin_functions"]))
            # The share of the guest's instructions that ran in compiled code.
            compiled = 1 - int(layout["interpreted_instructions"]) / guest
            exits = "/".join(layout["exits.%d" % code] for code in range(6))
            print("%-16s %12d %14d %12.3f %10s %10s %9.1f%%  %s" % (name, guest, a64, a64 / guest,
                                                                   layout["plugin_entries"], share, 100 * compiled,
                                                                   exits))
        if sources:
            print("\nreal-world titles (source, text size, functions):")
            print("\n".join(sources))


if __name__ == "__main__":
    main()
