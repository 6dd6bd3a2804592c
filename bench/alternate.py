#!/usr/bin/env python3
"""Every timed scenario on this interpreter, its contenders in alternation.

A ratio between two contenders is only as good as the stretch of time both
were measured in: this machine has slow phases of seconds, and a contender
measured in a stretch of its own takes that stretch's speed with it.  So
each scenario is measured in rounds: in each round every contender of the
process runs once, for a few milliseconds, in an order rotated from round to
round, and a ratio is taken within each round.  A round passes over every
scenario, so that each scenario's rounds spread over the whole process.
bench/report.py pools the per-round ratios of every process and gives their
median and quartiles.

Two kinds of process:

- ``main``: the module, the Python hub, both mypyc builds and the floor, on
  every scenario;
- ``generic``: the generic build and the Python hub, on the single calls.
  The two builds of the module share one import name and the module takes
  one module object per process, so the generic build never meets the
  default build in a process: the two meet only through their ratios to the
  Python hub, each measured beside it.

    python bench/alternate.py --module-path M --generic-path G \\
        --mypyc-path Y --mypyc-plain-path P -o results.json
    python bench/alternate.py --quick -o results.json    # two short rounds: it runs

The driver starts ``--processes`` processes of each kind, alternating the
kinds, process i with the hash seed i + 1, and writes their rounds as JSON: for each process, for each scenario,
for each contender, the seconds per call of every round, in round order.
Absolute times are only those of this run; the ratios are what holds.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import contenders
import scenarios

KINDS = {"main": ("module", "python", "mypyc", "mypyc_plain", "floor"),
         "generic": ("generic", "python")}
FAN_OUT = (10, 100, 1000)
FAN_OUT_QUICK = (1, 10)
# A process's figures differ from another's by more than its rounds do (by up to
# ten per cent on a reset of a live slot, with the same hash seed and without
# address randomisation): the median over nine processes holds from run to run.
PROCESSES = 9
# The seconds one contender's turn in a round lasts, at least.
TURN = 0.005
TURN_QUICK = 0.0002


def single_calls(names, paths):
    """[(scenario, {contender: time function})] of the single calls, and of
    the paths of every call form where `paths`."""
    out = []
    for key, _label, stmt, floor_stmt, id, value, live in scenarios.CALLS:
        fns = {}
        for c in names:
            if c == "floor":
                fns[c] = scenarios.call_function(floor_stmt, id, value,
                                                 table={id: None} if live else {})
            else:
                fns[c] = scenarios.call_function(stmt, id, value)
        out.append((key, fns))
    if paths:
        for label, stmt, id, value in scenarios.PATHS:
            fn = scenarios.call_function(stmt, id, value)
            out.append((label, dict((c, fn) for c in names if c in ("module", "python"))))
    return out


def threaded(names, quick):
    fns = [("ping-pong", dict((c, scenarios.ping_pong) for c in names))]
    for n in FAN_OUT_QUICK if quick else FAN_OUT:
        fan = scenarios.fan_out(n)
        fns.append(("fan-out %d" % n, dict((c, fan) for c in names)))
    return fns


def calibrate(fn, hub, turn):
    """The loop count with which one call of `fn` takes `turn` seconds or more."""
    loops = 1
    while True:
        elapsed = fn(loops, hub)
        if elapsed >= turn:
            return loops
        loops = min(loops * 1000, max(loops * 2, int(loops * 1.2 * turn / max(elapsed, 1e-9))))


def measure(work, hubs, rounds, turn):
    """{scenario: {contender: [seconds per call, one per round]}} for `work`,
    [(scenario, {contender: time function}, calls per loop)].  Rounds are the
    outer loop, so that each scenario's rounds spread over the whole process;
    within a round, the order of the contenders moves on by one each round."""
    loops = dict((s, dict((c, calibrate(fns[c], hubs[c], turn)) for c in fns))
                 for s, fns, _ in work)
    times = dict((s, dict((c, []) for c in fns)) for s, fns, _ in work)
    for r in range(rounds):
        for scenario, fns, inner in work:
            names = sorted(fns)
            shift = r % len(names)
            for c in names[shift:] + names[:shift]:
                n = loops[scenario][c]
                times[scenario][c].append(fns[c](n, hubs[c]) / (n * inner))
    return times


def child(kind, folders, rounds, quick):
    names = [c for c in KINDS[kind] if c in ("python", "floor") or folders.get(c) is not None]
    hubs = {}
    for c in names:
        hubs[c] = contenders.make_hub(contenders.load(c, folders.get(c)))
        # Every hub keeps the live slot of reset_live, so that every scenario
        # sees each hub in the same state.
        if c != "floor":
            scenarios.block_on(hubs[c], scenarios.LIVE_ID)
    work = [(s, f, scenarios.UNROLL) for s, f in single_calls(names, kind == "main")]
    if kind == "main":
        work += [(s, f, 1) for s, f in threaded(names, quick)]
    return {"kind": kind, "pid": os.getpid(),
            "scenarios": measure(work, hubs, rounds, TURN_QUICK if quick else TURN)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-o", "--output", required=True)
    for c in ("module", "generic", "mypyc", "mypyc_plain"):
        parser.add_argument("--%s-path" % c.replace("_", "-"), metavar="DIR",
                            help="where the %s build lies" % c)
    parser.add_argument("--processes", type=int, default=PROCESSES,
                        help="of each kind (%d)" % PROCESSES)
    parser.add_argument("--first-process", type=int, default=0, metavar="I",
                        help="the number of the first process, which sets its hash seed (0)")
    parser.add_argument("--rounds", type=int, default=15, help="per scenario and process (15)")
    parser.add_argument("--quick", action="store_true",
                        help="one process, two short rounds, small fan-outs: it runs")
    parser.add_argument("--child", choices=sorted(KINDS), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    folders = {"module": args.module_path, "generic": args.generic_path,
               "mypyc": args.mypyc_path, "mypyc_plain": args.mypyc_plain_path}
    if args.quick:
        args.processes, args.rounds = 1, 2
    if args.child:
        with open(args.output, "w") as f:
            json.dump(child(args.child, folders, args.rounds, args.quick), f)
        return 0
    # The module of --module-path, else the installed one.
    folders["module"] = folders["module"] or ""
    kinds = ["main"] + (["generic"] if args.generic_path else [])
    processes = []
    t0 = time.time()
    for i in range(args.first_process, args.first_process + args.processes):
        for kind in kinds:
            part = "%s.%s-%d" % (args.output, kind, i)
            cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "-o", part,
                   "--rounds", str(args.rounds)] + (["--quick"] if args.quick else [])
            for c, folder in folders.items():
                if folder is not None:
                    cmd += ["--%s-path" % c.replace("_", "-"), folder]
            # A process's hash seed decides where its strings land in every dict,
            # which moves its ratios by some per cent: each process has its own
            # seed, the same in every run.
            subprocess.check_call(cmd, env=dict(os.environ, PYTHONHASHSEED=str(i + 1)))
            with open(part) as f:
                processes.append(json.load(f))
            os.remove(part)
    result = {"rounds": args.rounds, "processes": processes,
              "turn_seconds": TURN_QUICK if args.quick else TURN,
              "seconds": round(time.time() - t0),
              "python_version": "%d.%d.%d" % sys.version_info[:3]}
    with open(args.output, "w") as f:
        json.dump(result, f, separators=(",", ":"))
    print("%d processes of %d rounds each in %.0f s" % (len(processes), args.rounds,
                                                         time.time() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
