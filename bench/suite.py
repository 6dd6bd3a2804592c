#!/usr/bin/env python3
"""Every timed scenario on this interpreter, measured by pyperf.

Benchmarks are named ``SCENARIO[CONTENDER]``; pyperf runs each in worker
processes of its own, which load that one contender (bench/contenders.py).
The module is the installed one unless ``--module-path`` names a build; the
generic and mypyc builds take part where their folders are given.

    python bench/suite.py -o results.json               # pyperf's own settings
    python bench/suite.py --quick -o results.json       # one value each: it runs, nothing more
    python bench/suite.py --generic-path G --mypyc-path M -o results.json

Any pyperf option works too (``--fast``, ``-p N``, ``--affinity``, ...).
bench/matrix.py runs this on every interpreter and bench/report.py makes the
tables from the JSON.
"""
import sys

import pyperf

import contenders
import scenarios

FAN_OUT = (10, 100, 1000)
FAN_OUT_QUICK = (1, 10)
OPTIONS = ("module_path", "generic_path", "mypyc_path")


def pass_options(cmd, args):
    # Worker processes must register the same benchmarks, in the same order.
    for option in OPTIONS:
        if getattr(args, option):
            cmd.extend(["--" + option.replace("_", "-"), getattr(args, option)])
    if args.quick:
        cmd.append("--quick")


class Lazy(object):
    """A contender's hub, made the first time a worker measures it."""

    def __init__(self, name, folder):
        self.name = name
        self.folder = folder
        self.hub = None

    def get(self, live_ids=()):
        if self.hub is None:
            self.hub = contenders.make_hub(contenders.load(self.name, self.folder))
            for id in live_ids:
                scenarios.block_on(self.hub, id)
        return self.hub


def register(runner, args):
    folders = {"module": args.module_path, "generic": args.generic_path,
               "mypyc": args.mypyc_path}
    names = [n for n in contenders.NAMES if n not in folders or folders[n] or n == "module"]
    lazy = dict((n, Lazy(n, folders.get(n))) for n in names)

    def bench(name, contender, fn, inner=1, live=()):
        runner.bench_time_func("%s[%s]" % (name, contender),
                               lambda loops: fn(loops, lazy[contender].get(live)),
                               inner_loops=inner)

    for key, _label, stmt, floor_stmt, id, value, live in scenarios.CALLS:
        for c in names:
            if c == "floor":
                fn = scenarios.call_function(floor_stmt, id, value, table={id: None} if live
                                             else {})
            else:
                fn = scenarios.call_function(stmt, id, value)
            # Every hub keeps the live slot of reset_live, so that the
            # workers of every call scenario see one hub in the same state.
            bench(key, c, fn, scenarios.UNROLL, (scenarios.LIVE_ID,) if c != "floor" else ())
    for label, stmt, id, value in scenarios.PATHS:
        for c in ("module", "python"):
            bench(label, c, scenarios.call_function(stmt, id, value), scenarios.UNROLL)
    # The two builds differ in attribute access alone, which the threaded
    # scenarios would not show through their waits.
    threaded = [c for c in names if c != "generic"]
    for c in threaded:
        bench("ping-pong", c, scenarios.ping_pong)
    for n in FAN_OUT_QUICK if args.quick else FAN_OUT:
        for c in threaded:
            bench("fan-out %d" % n, c, scenarios.fan_out(n))


def main():
    if "--quick" in sys.argv[1:]:
        sys.argv.append("--debug-single-value")
    runner = pyperf.Runner(add_cmdline_args=pass_options)
    for option in OPTIONS:
        runner.argparser.add_argument("--" + option.replace("_", "-"), metavar="DIR")
    runner.argparser.add_argument("--quick", action="store_true",
                                  help="one value of each benchmark, fewer fan-out sizes")
    args = runner.parse_args()
    register(runner, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
