#!/usr/bin/env python3
"""Instructions per call, counted by callgrind, split by where they run.

Time on a shared machine moves; the instructions a call executes do not.
For each scenario and contender, this interpreter runs the scenario's
statement under ``valgrind --tool=callgrind`` twice, for FEW and for MANY
calls, and the difference divided by the calls made is the cost of one call
with start-up, import and warm-up taken out.  Each instruction is charged to
the shared object it ran in:

- own code: the contender's own shared objects (the module's extension, the
  mypyc builds' extensions; the Python hub has none);
- interpreter: the python executable and libpython;
- C library: libc, the dynamic loader, libm, libstdc++, libgcc;
- other: anything else (an extension module of the standard library).

The module's and the mypyc hub's own code is also split by function.

    python bench/instructions.py --module-path M --mypyc-path Y -o instructions.json
    python bench/instructions.py --scenarios wait0 --contenders module -o out.json --keep DIR

``--keep DIR`` keeps callgrind's files, which ``callgrind_annotate FILE`` reads
(``--inclusive=yes`` for the cost below each function).  Runs on 3.6 and
newer wherever valgrind is installed; the Debian root's interpreters run it
as ``.ci/in-newest-root python3.14 bench/instructions.py ...``.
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

import contenders
import scenarios

SCENARIOS = ("wait0", "lost", "reset_missing", "reset_live")
CONTENDERS = ("module", "mypyc", "python")
# Loops of scenarios.UNROLL calls each; --quick's.
FEW, MANY = 200, 1200
QUICK = (2, 12)
C_LIBRARY = re.compile(r"(libc|ld-linux|libm|libpthread|libstdc\+\+|libgcc_s|libdl)[.-]")
INTERPRETER = re.compile(r"(python\d(\.\d+)?[a-z]*|libpython\d\.\d+[a-z]*\.so[.\d]*)$")
# Functions of own code below this many instructions per call are left out of the split.
LEAST = 1.0


def self_costs(path):
    """{(object, function): instructions spent in the function itself}, from a
    callgrind output file (names compressed as ``(id) name``; the cost line
    after ``calls=`` is the callee's inclusive cost, not the caller's own)."""
    tables = {"ob": {}, "fn": {}}
    current = {"ob": None, "fn": None}
    costs = collections.Counter()
    after_call = False
    with open(path) as f:
        for line in f:
            first = line[:1]
            if first.isdigit() or first in "+-*":
                if after_call:
                    after_call = False
                elif current["fn"] is not None:
                    fields = line.split()
                    if len(fields) > 1:
                        costs[(current["ob"], current["fn"])] += int(fields[1])
                continue
            key, sep, value = line.rstrip("\n").partition("=")
            if not sep:
                continue
            if key == "calls":
                after_call = True
                continue
            table = {"ob": "ob", "cob": "ob", "fn": "fn", "cfn": "fn"}.get(key)
            if table is None:
                continue
            match = re.match(r"\((\d+)\)(?: (.*))?$", value)
            if match:
                if match.group(2) is not None:
                    tables[table][match.group(1)] = match.group(2)
                name = tables[table].get(match.group(1), value)
            else:
                name = value
            if key in ("ob", "fn"):
                current[key] = name
    return costs


def part_of(obj, own):
    base = os.path.basename(obj or "")
    if obj in own:
        return "own code"
    if INTERPRETER.match(base):
        return "interpreter"
    if C_LIBRARY.match(base):
        return "C library"
    return "other"


def own_objects(contender, folder):
    """The real paths of the contender's own shared objects."""
    if contender == "python":
        return set()
    if contender == "module":
        module = contenders.load(contender, folder)
        return {os.path.realpath(module.__file__)}
    return {os.path.realpath(os.path.join(folder, name)) for name in os.listdir(folder)
            if name.endswith(".so")}


def count(scenario, contender, folder, loops, out_file):
    """Runs one child under callgrind; its self costs."""
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file,
           sys.executable, os.path.abspath(__file__), "--child", scenario, contender,
           str(loops)]
    if folder is not None:
        cmd.append(folder)
    env = dict(os.environ, PYTHONHASHSEED="0")
    subprocess.check_call(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return self_costs(out_file)


def per_call(scenario, contender, folder, keep, loops=(FEW, MANY)):
    own = own_objects(contender, folder)
    work = keep or tempfile.mkdtemp()
    try:
        few, many = (count(scenario, contender, folder, n,
                           os.path.join(work, "callgrind.%s.%s.%d" % (scenario, contender, n)))
                     for n in loops)
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    calls = float((loops[1] - loops[0]) * scenarios.UNROLL)
    parts = collections.Counter()
    functions = collections.Counter()
    for key in set(few) | set(many):
        cost = (many.get(key, 0) - few.get(key, 0)) / calls
        obj = os.path.realpath(key[0]) if key[0] else key[0]
        part = part_of(obj, own)
        parts[part] += cost
        if part == "own code":
            functions[re.sub(r"'\d+$", "", key[1])] += cost
    return {"total": round(sum(parts.values()), 1),
            "parts": dict((k, round(v, 1)) for k, v in parts.items()),
            "functions": [[name, round(cost, 1)] for name, cost in functions.most_common()
                          if cost >= LEAST]}


def child(scenario, contender, loops, folder):
    """The scenario's statement on the contender's hub, `loops` times UNROLL calls."""
    _key, _label, stmt, _floor, id, value, live = next(
        c for c in scenarios.CALLS if c[0] == scenario)
    hub = contenders.make_hub(contenders.load(contender, folder))
    if live:
        scenarios.block_on(hub, id)
    scenarios.call_function(stmt, id, value)(loops, hub)
    # The daemon thread of a live slot would keep callgrind's last dump waiting.
    os._exit(0)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--child"]:
        child(argv[1], argv[2], int(argv[3]), argv[4] if len(argv) > 4 else None)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--module-path", metavar="DIR")
    parser.add_argument("--mypyc-path", metavar="DIR")
    parser.add_argument("--scenarios", nargs="+", default=SCENARIOS, choices=SCENARIOS)
    parser.add_argument("--contenders", nargs="+", default=CONTENDERS, choices=CONTENDERS)
    parser.add_argument("--keep", metavar="DIR", help="keep callgrind's files there")
    parser.add_argument("--quick", action="store_true",
                        help="the lost signal alone, a few calls: it runs")
    args = parser.parse_args(argv)
    if args.quick:
        args.scenarios, args.contenders = ["lost"], ["module", "python"]
    if shutil.which("valgrind") is None:
        print("no valgrind on PATH")
        return 3
    folders = {"module": args.module_path or "", "mypyc": args.mypyc_path}
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    loops = QUICK if args.quick else (FEW, MANY)
    out = {"python_version": "%d.%d.%d" % sys.version_info[:3],
           "calls": (loops[1] - loops[0]) * scenarios.UNROLL, "scenarios": {}}
    for scenario in args.scenarios:
        out["scenarios"][scenario] = {}
        for contender in args.contenders:
            folder = folders.get(contender)
            if contender == "mypyc" and not folder:
                continue
            result = per_call(scenario, contender, folder or None, args.keep, loops)
            out["scenarios"][scenario][contender] = result
            print("%-14s %-7s %7.0f  %s" % (scenario, contender, result["total"], ", ".join(
                "%s %.0f" % kv for kv in sorted(result["parts"].items()))))
            sys.stdout.flush()
    with open(args.output, "w") as f:
        json.dump(out, f, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
