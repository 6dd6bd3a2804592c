#!/usr/bin/env python3
"""Scenarios 1-3 of run.py (the single calls) measured by pyperf, one contender per run.

pyperf calibrates the loop count, spreads the samples over worker processes
and summarises them; ``pyperf compare_to`` then sets two contenders' files
side by side, with a significance test.  The timers are run.py's own.

    PYTHONPATH=src python3 bench/calls.py --contender reference -o reference.json
    PYTHONPATH=src python3 bench/calls.py --contender module -o module.json
    python3 -m pyperf compare_to reference.json module.json --table

Any other pyperf option works too (``--fast``, ``--rigorous``, ``-p N``).
pyperf runs on 3.7 and later; on 3.6, run.py's own timeit measurement is the
one there is.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run  # noqa: E402

try:
    import pyperf
except ImportError:  # 3.6, or not installed
    pyperf = None

CONTENDERS = ("module", "reference", "floor")


def pass_contender(cmd, args):
    # The worker processes pyperf starts measure the same contender.
    cmd.extend(["--contender", args.contender, "--module", args.module])


def main():
    if pyperf is None:
        print("calls.py needs pyperf (Python 3.7+: pip install pyperf); "
              "run.py measures the same calls with timeit")
        return 1
    runner = pyperf.Runner(add_cmdline_args=pass_contender)
    runner.argparser.add_argument("--contender", choices=CONTENDERS, default="module")
    runner.argparser.add_argument("--module", default="tavrik.pypack.system.event",
                                  help="the hub module to measure (default: %(default)s)")
    args = runner.parse_args()
    runner.metadata["contender"] = args.contender
    contenders = run.make_contenders(__import__(args.module, fromlist=["Event"]))
    # The live-slot resets need a waiter blocked on that id, in every process.
    blockers = [run.Blocker(c, run.LIVE_ID) for c in contenders if c.name != "floor"]
    for key, _label, timers in run.call_timers(contenders):
        runner.bench_time_func(key, timers[args.contender].timeit)
    for blocker in blockers:
        blocker.release()
    return 0


if __name__ == "__main__":
    sys.exit(main())
