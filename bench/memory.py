#!/usr/bin/env python3
"""Memory on this interpreter: what pyperf does not measure.

- bytes per live slot: tracemalloc's traced size before and after SLOTS
  threads each wait on an id of their own;
- resident memory: the process's RSS after the first MARK and after the last
  of OPS mixed operations (lost signals, resets, zero-timeout waits and
  round trips), whose difference a leak would make grow.

The module, the Python hub and the floor run one after another in this one
process; the figures are written as JSON.

    python bench/memory.py -o memory.json
    python bench/memory.py --quick -o memory.json      # a few slots and operations
"""
import argparse
import gc
import json
import os
import sys
import threading
import tracemalloc

import contenders
import scenarios

NAMES = ("module", "python", "floor")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def bytes_per_slot(hub, slots):
    ids = ["slot-%d" % i for i in range(slots)]
    results = []
    go = threading.Event()

    def waiter(id):
        go.wait()
        results.append(hub.wait_for_signal(id, scenarios.LONG_WAIT))
    # The threads are started before the trace: what is traced is the slots.
    threads = [threading.Thread(target=waiter, args=(i,), daemon=True) for i in ids]
    for t in threads:
        t.start()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        go.set()
        scenarios.wait_until(lambda: sum(contenders.count(hub, i) for i in ids) == slots,
                             "%d live slots" % slots)
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    for i in ids:
        hub.create_signal(i, "done")
    for t in threads:
        t.join(scenarios.LONG_WAIT)
    if results != ["done"] * slots or hub._slot_map:
        raise RuntimeError("the slots did not all retire")
    return (after - before) / float(slots)


def mixed_operations(hub, total, mark):
    """(RSS after op `mark`, RSS after op `total`)."""
    signal, reset, wait = hub.create_signal, hub.reset_timeout, hub.wait_for_signal
    scenarios.block_on(hub, scenarios.LIVE_ID)
    fresh = [("fresh", i) for i in range(64)]
    ops, cycle, at_mark = 0, 0, None
    while ops < total:
        signal(scenarios.LOST_ID, [cycle])
        signal(scenarios.LOST_ID, (cycle, cycle))
        signal(scenarios.LOST_ID, str(cycle))
        reset(scenarios.LOST_ID, 1.0)
        reset(scenarios.LOST_ID, None)
        reset(scenarios.LIVE_ID, 30.0)
        reset(scenarios.LIVE_ID, float(cycle))
        wait(fresh[cycle % 64], 0)
        ops += 8
        if cycle % 100 == 0:
            scenarios.ping_pong(1, hub)
            ops += 2
        cycle += 1
        if at_mark is None and ops >= mark:
            at_mark = resident_bytes()
    return at_mark, resident_bytes()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--module-path", metavar="DIR")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    slots, ops, mark = (50, 20000, 1000) if args.quick else (1000, 1000000, 1000)
    out = {"slots": slots, "ops": ops, "mark": mark, "bytes_per_slot": {}, "rss": {}}
    for name in NAMES:
        module = contenders.load(name, args.module_path if name == "module" else None)
        # A short run first: the process's first operations grow its heap
        # (arenas, first-use caches) whichever contender makes them.
        mixed_operations(contenders.make_hub(module), ops // 50, mark)
        out["bytes_per_slot"][name] = bytes_per_slot(contenders.make_hub(module), slots)
        out["rss"][name] = mixed_operations(contenders.make_hub(module), ops, mark)
        print("%-8s %6.0f B per live slot, RSS %+.0f KiB from op %d to op %d" % (
            name, out["bytes_per_slot"][name],
            (out["rss"][name][1] - out["rss"][name][0]) / 1024.0, mark, ops))
    with open(args.output, "w") as f:
        json.dump(out, f, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
