#!/usr/bin/env python3
"""Benchmarks of ``tavrik.pypack.system.event``.

Three contenders run every scenario in one process, in alternation, so that
a noisy machine hits them alike:

module     the native hub, ``tavrik.pypack.system.event.Event``
reference  the same hub written in plain Python (``bench/reference_hub.py``)
floor      the least work that does the same job: a bare
           ``threading.Condition`` and a dict, in the most direct Python; for
           the lost signal and ``reset_timeout`` it is one native method call
           doing one lookup, ``d.get(id)``

Scenarios:

1. ``create_signal`` for an id nobody waits on (the lost-signal path)
2. ``wait_for_signal(id, 0)`` for a fresh id (create, register, time out,
   retire)
3. ``reset_timeout`` on a live slot and on a missing id
4. ping-pong between two threads through two ids (time per round trip)
5. fan-out: one ``create_signal`` to N waiters, time until every waiter has
   returned
6. memory: bytes per live slot (tracemalloc), and the growth of the
   process's resident memory between the first thousand and the millionth
   mixed operation

Usage, from the repository root after an in-place build::

    PYTHONPATH=src python3 bench/run.py            # full run, prints the report
    PYTHONPATH=src python3 bench/run.py --write    # also writes the docs' section and the plot
    PYTHONPATH=src python3 bench/run.py --quick    # a few seconds, for CI
    PYTHONPATH=src python3 bench/run.py --breakdown --json out.json

``--write`` describes this interpreter alone; ``bench/matrix.py`` runs this
program once on every interpreter it finds and writes the full section,
with the matrix of targets and the breakdowns (``--breakdown``, measured by
``bench/breakdown.py`` in the same process as the scenarios).  Both write
through ``bench/report.py``, from the record that ``--json`` saves.

Times are medians over repeats; the single calls take their loop counts from
``timeit.Timer.autorange``.  A missed target is reported, never raised:
the exit status is non-zero only when a scenario itself fails.
"""
import argparse
import datetime
import gc
import importlib
import itertools
import json
import os
import platform
import statistics
import sys
import threading
import time
import timeit
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import reference_hub  # noqa: E402
import report  # noqa: E402

try:
    clock = time.perf_counter_ns

    def elapsed(t0, t1):
        return (t1 - t0) * 1e-9
except AttributeError:  # Python 3.6
    clock = time.perf_counter

    def elapsed(t0, t1):
        return t1 - t0

REPRODUCE = ("python3 setup.py build_ext --inplace -q && "
             "PYTHONPATH=src python3 bench/run.py --write")

# A wait in a threaded scenario never needs this long; reaching it means a
# signal went astray, which is reported as a failure.
LONG_WAIT = 30.0
DEADLINE = 60.0

LOST_ID = "sensor.heartbeat"
LIVE_ID = "sensor.live"
FRESH_ID = "sensor.fresh"
PING_ID = "ping"
PONG_ID = "pong"
FAN_ID = "fan"

# The floor of scenario 2: create, wait with a zero timeout, retire.
FLOOR_WAIT = ("c = d[k] = Condition()\n"
              "with c:\n"
              "    c.wait(0)\n"
              "del d[k]\n")


class Settings(object):
    """Iteration counts of one run."""

    def __init__(self, quick):
        self.quick = quick
        if quick:
            self.sample_time = 0.002
            self.repeats = 3
            self.pingpong_blocks = 3
            self.fanout = [(1, 5), (10, 4), (100, 3)]
            self.slots = 50
            self.slot_rounds = 1
            self.mixed_ops = 20000
            self.mixed_mark = 1000
            self.mixed_warmup = 2000
        else:
            self.sample_time = 0.02
            self.repeats = 25
            self.pingpong_blocks = 600
            self.fanout = [(1, 200), (10, 100), (100, 60), (1000, 40)]
            self.slots = 1000
            self.slot_rounds = 3
            self.mixed_ops = 1000000
            self.mixed_mark = 1000
            # The process's first mixed run grows its heap (allocator arenas,
            # first-use caches) whichever contender it is; a short run of
            # each before the measured ones keeps that out of the figures.
            self.mixed_warmup = 20000


# --------------------------------------------------------------------------
# Contenders


class Hub(object):
    """A contender that is a hub: the module or the Python reference."""

    def __init__(self, name, module, ev=None):
        self.name = name
        self.module = module
        self.ev = ev if ev is not None else module.Event()
        self.wait = self.ev.wait_for_signal
        self.signal = self.ev.create_signal
        self.reset = self.ev.reset_timeout

    def count(self, id):
        slot = self.ev._slot_map.get(id)
        return slot._num if slot is not None else 0

    def live(self):
        return sum(s._num for s in list(self.ev._slot_map.values()))

    def entries(self):
        return len(self.ev._slot_map)


class FloorHub(object):
    """The least a rendezvous on ids can do: a dict of bare conditions.

    Count in, wait, count out, drop the entry when the last waiter leaves.
    No validation, no slot class, no guard against races: only the work
    that any hub of this kind has to do.
    """

    def __init__(self):
        self.d = {}

    def wait(self, id, timeout=None):
        d = self.d
        c = d.get(id)
        if c is None:
            c = d[id] = threading.Condition()
            c.n = 0
        with c:
            c.n += 1
            data = c.data if c.wait(timeout) else None
            c.n -= 1
            if not c.n:
                del d[id]
        return data

    def signal(self, id, data):
        c = self.d.get(id)
        if c is not None:
            with c:
                c.data = data
                c.notify_all()

    def reset(self, id, timeout):
        self.d.get(id)


class Floor(object):
    name = "floor"

    def __init__(self):
        self.hub = FloorHub()
        self.wait = self.hub.wait
        self.signal = self.hub.signal
        self.reset = self.hub.reset

    def count(self, id):
        c = self.hub.d.get(id)
        return c.n if c is not None else 0

    def live(self):
        return sum(c.n for c in list(self.hub.d.values()))

    def entries(self):
        return len(self.hub.d)


def make_contenders(module):
    return [Hub("module", module), Hub("reference", reference_hub), Floor()]


# --------------------------------------------------------------------------
# Helpers


def wait_until(predicate, what):
    end = time.time() + DEADLINE
    while not predicate():
        if time.time() > end:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.0001)


def median(values):
    return statistics.median(values)


def rotated(items, k):
    k %= len(items)
    return items[k:] + items[:k]


def resident_bytes():
    """Current resident set size of the process, in bytes."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, IOError, ValueError):
        import resource
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return peak if sys.platform == "darwin" else peak * 1024


class Blocker(object):
    """One thread blocked on an id of a contender, so that its slot is live."""

    def __init__(self, contender, id):
        self.contender = contender
        self.id = id
        self.result = None
        self.thread = threading.Thread(target=self._run, name="blocker")
        self.thread.daemon = True
        self.thread.start()
        wait_until(lambda: contender.count(id) == 1, "a live slot")

    def _run(self):
        self.result = self.contender.wait(self.id, 3600)

    def release(self):
        self.contender.signal(self.id, "released")
        self.thread.join(DEADLINE)
        if self.result != "released":
            raise RuntimeError("%s: live waiter ended with %r"
                               % (self.contender.name, self.result))


# --------------------------------------------------------------------------
# Scenarios 1-3: single calls, timed with timeit in alternation


def call_timers(contenders):
    """Per scenario, a timeit.Timer per contender."""
    floor_dict = {LIVE_ID: threading.Condition()}
    scenarios = []

    def hub_timer(c, stmt, id, value):
        return timeit.Timer(stmt, setup="ev = _ev; k = _k; v = _v",
                            globals={"_ev": c.ev, "_k": id, "_v": value})

    def get_timer(id):
        return timeit.Timer("d.get(k)", setup="d = _d; k = _k",
                            globals={"_d": floor_dict, "_k": id})

    def timers(stmt, id, value, floor):
        out = {}
        for c in contenders:
            out[c.name] = floor if c.name == "floor" else hub_timer(c, stmt, id, value)
        return out

    scenarios.append(("lost", "create_signal, nobody waiting",
                      timers("ev.create_signal(k, v)", LOST_ID, 2222,
                             get_timer(LOST_ID))))
    # The same call with the hub in a global, as a module-level caller has it.
    scenarios.append(("lost_global", "create_signal, nobody waiting, hub in a global",
                      dict((c.name, timeit.Timer(
                          "d.get(k)" if c.name == "floor" else "ev.create_signal(k, v)",
                          globals={"ev": getattr(c, "ev", None), "d": floor_dict,
                                   "k": LOST_ID, "v": 2222}))
                           for c in contenders)))
    floor_wait = timeit.Timer(
        FLOOR_WAIT,
        setup="d = {}; k = _k; Condition = _Condition",
        globals={"_k": FRESH_ID, "_Condition": threading.Condition})
    scenarios.append(("wait0", "wait_for_signal(id, 0), fresh id",
                      timers("ev.wait_for_signal(k, 0)", FRESH_ID, None,
                             floor_wait)))
    scenarios.append(("reset_live", "reset_timeout, live slot",
                      timers("ev.reset_timeout(k, v)", LIVE_ID, 30.0,
                             get_timer(LIVE_ID))))
    scenarios.append(("reset_missing", "reset_timeout, missing id",
                      timers("ev.reset_timeout(k, v)", LOST_ID, 30.0,
                             get_timer(LOST_ID))))
    return scenarios


QUICK_LOOPS = 1000


def loops_per_sample(timer, settings):
    """Loops for one sample of ``settings.sample_time``, from timeit's own
    calibration (``autorange``: loops enough for 0.2 s, by which time the
    interpreter has specialised the statement).  A quick run checks only that
    each timer runs, with a fixed count."""
    if settings.quick:
        return QUICK_LOOPS
    number, took = timer.autorange()
    return max(1, int(number * settings.sample_time / took))


def time_calls(timers, settings):
    """Median seconds per call of each timer, run in alternation."""
    names = sorted(timers)
    numbers = dict((name, loops_per_sample(timers[name], settings)) for name in names)
    samples = dict((name, []) for name in names)
    for r in range(settings.repeats):
        for name in rotated(names, r):
            samples[name].append(timers[name].timeit(numbers[name]) / numbers[name])
    return dict((name, median(samples[name])) for name in names)


def run_calls(contenders, settings):
    blockers = [Blocker(c, LIVE_ID) for c in contenders if c.name != "floor"]
    try:
        results = {}
        for key, _label, timers in call_timers(contenders):
            results[key] = time_calls(timers, settings)
            for c in contenders:
                if c.entries() != (1 if c.name != "floor" else 0):
                    raise RuntimeError("%s: %s left entries behind: %r"
                                       % (c.name, key, c.entries()))
    finally:
        for b in blockers:
            b.release()
    return results


# --------------------------------------------------------------------------
# Scenario 4: ping-pong


def ping_pong(contenders, blocks, block):
    """Seconds per round trip of each contender, median over trips.

    One responder thread answers every ping on PING_ID with a pong on
    PONG_ID.  The contenders take turns in blocks of ``block`` round trips,
    so that a change in the machine's mood hits them alike.  Each round trip
    is timed on its own, from the ping to the return of the pong wait.  The
    responder registers for the next ping before the pong wakes the calling
    thread, so the last trip of a block, which includes the next
    contender's registration, is not counted.
    """
    schedule = []
    for b in range(blocks):
        for c in rotated(contenders, b):
            schedule += [c] * block
    times = dict((c.name, []) for c in contenders)
    errors = []
    sleep = time.sleep

    def responder():
        try:
            for c in schedule:
                x = c.wait(PING_ID, LONG_WAIT)
                if x is None:
                    raise RuntimeError("%s: ping lost" % c.name)
                while not c.count(PONG_ID):
                    sleep(0)
                c.signal(PONG_ID, x)
        except BaseException as e:
            errors.append(e)

    t = threading.Thread(target=responder, name="responder")
    t.daemon = True
    t.start()
    last = len(schedule) - 1
    for k, c in enumerate(schedule):
        count = c.count
        while not count(PING_ID):
            if errors:
                raise errors[0]
            sleep(0)
        t0 = clock()
        c.signal(PING_ID, k)
        r = c.wait(PONG_ID, LONG_WAIT)
        t1 = clock()
        if r != k:
            raise RuntimeError("%s: pong lost or wrong" % c.name)
        if k < last and schedule[k + 1] is c:
            times[c.name].append(elapsed(t0, t1))
    t.join(DEADLINE)
    if errors:
        raise errors[0]
    return times


def run_ping_pong(contenders, settings):
    ping_pong(contenders, 2, 10)  # warm-up
    times = ping_pong(contenders, settings.pingpong_blocks, 20)
    return dict((name, median(v)) for name, v in times.items())


# --------------------------------------------------------------------------
# Scenarios 5 and 6a: many threads waiting at once


class Round(object):
    def __init__(self, fn, n, id=None, ids=None, payload=None):
        self.fn = fn
        self.n = n
        self.id = id
        self.ids = iter(ids) if ids is not None else None
        self.payload = payload
        self.finished = itertools.count()
        self.done = threading.Event()
        self.t_end = None
        self.bad = []


class Pool(object):
    """Threads parked on a semaphore, released a round at a time."""

    def __init__(self, size):
        self.size = size
        self.go = threading.Semaphore(0)
        self.round = None
        self.stopping = False
        old = threading.stack_size()
        try:
            threading.stack_size(512 * 1024)
        except (ValueError, RuntimeError):
            pass
        self.threads = [threading.Thread(target=self._work, name="pool-%d" % i)
                        for i in range(size)]
        try:
            for t in self.threads:
                t.daemon = True
                t.start()
        finally:
            threading.stack_size(old)

    def _work(self):
        while True:
            self.go.acquire()
            if self.stopping:
                return
            rnd = self.round
            id = next(rnd.ids) if rnd.ids is not None else rnd.id
            try:
                r = rnd.fn(id, LONG_WAIT)
                if r is not rnd.payload:
                    rnd.bad.append(r)
            except BaseException as e:
                rnd.bad.append(e)
            if next(rnd.finished) == rnd.n - 1:
                rnd.t_end = clock()
                rnd.done.set()

    def release(self, k):
        for _ in range(k):
            self.go.release()

    def finish(self, rnd, who):
        if not rnd.done.wait(DEADLINE):
            raise RuntimeError("%s: waiters did not all return" % who)
        if rnd.bad:
            raise RuntimeError("%s: waiters returned %r" % (who, rnd.bad[:3]))

    def close(self):
        self.stopping = True
        self.release(self.size)
        for t in self.threads:
            t.join(DEADLINE)


def fanout_round(pool, c, n):
    payload = object()
    rnd = Round(c.wait, n, id=FAN_ID, payload=payload)
    pool.round = rnd
    # The first waiter creates the slot alone; the rest join it.  That keeps
    # the reference hub clear of its known registration race.
    pool.release(1)
    wait_until(lambda: c.count(FAN_ID) == 1, "the first waiter")
    pool.release(n - 1)
    wait_until(lambda: c.count(FAN_ID) == n, "%d waiters" % n)
    t0 = clock()
    c.signal(FAN_ID, payload)
    pool.finish(rnd, c.name)
    wait_until(lambda: c.entries() == 0, "the slot to retire")
    return elapsed(t0, rnd.t_end)


def run_fanout(contenders, pool, settings):
    results = {}
    for n, rounds in settings.fanout:
        samples = dict((c.name, []) for c in contenders)
        for c in contenders:
            fanout_round(pool, c, n)
        for r in range(rounds):
            for c in rotated(contenders, r):
                samples[c.name].append(fanout_round(pool, c, n))
        results[n] = samples
    return results


def slot_bytes_round(pool, c, m):
    """Traced bytes held per live slot with one waiter blocked on each."""
    ids = ["slot-%d" % i for i in range(m)]
    payload = object()
    rnd = Round(c.wait, m, ids=list(ids), payload=payload)
    pool.round = rnd
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        pool.release(m)
        wait_until(lambda: c.live() == m, "%d live slots" % m)
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    for id in ids:
        c.signal(id, payload)
    pool.finish(rnd, c.name)
    wait_until(lambda: c.entries() == 0, "the slots to retire")
    return (after - before) / float(m)


def run_slot_bytes(contenders, pool, settings, m=None):
    m = m or settings.slots
    samples = dict((c.name, []) for c in contenders)
    for r in range(settings.slot_rounds):
        for c in rotated(contenders, r):
            samples[c.name].append(slot_bytes_round(pool, c, m))
    return dict((name, median(v)) for name, v in samples.items())


# --------------------------------------------------------------------------
# Scenario 6b: resident memory over many mixed operations


def mixed_operations(c, total, mark):
    """Resident bytes after op ``mark`` and after op ``total``.

    The mix: lost signals with fresh payloads, resets of a live slot and of
    a missing id, zero-timeout waits on a rotating set of fresh ids, and now
    and then a signalled round trip with a responder thread.
    """
    wait, signal, reset, count = c.wait, c.signal, c.reset, c.count
    fresh = [("fresh", i) for i in range(64)]
    blocker = Blocker(c, LIVE_ID)
    stop = []
    errors = []

    def responder():
        try:
            while True:
                x = wait(PING_ID, LONG_WAIT)
                if stop:
                    return
                while not count(PONG_ID):
                    time.sleep(0)
                signal(PONG_ID, x)
        except BaseException as e:
            errors.append(e)

    t = threading.Thread(target=responder, name="responder")
    t.daemon = True
    t.start()
    ops = 0
    at_mark = None
    cycle = 0
    while ops < total:
        signal(LOST_ID, [cycle])
        signal(LOST_ID, (cycle, cycle))
        signal(LOST_ID, str(cycle))
        signal(LOST_ID, None)
        reset(LOST_ID, 1.0)
        reset(LOST_ID, None)
        reset(LIVE_ID, 30.0)
        reset(LIVE_ID, float(cycle))
        wait(fresh[cycle % 64], 0)
        ops += 9
        if cycle % 100 == 0:
            wait_until(lambda: count(PING_ID) == 1, "the responder")
            payload = [cycle]
            signal(PING_ID, payload)
            if wait(PONG_ID, LONG_WAIT) is not payload:
                raise RuntimeError("%s: round trip lost" % c.name)
            ops += 2
        cycle += 1
        if at_mark is None and ops >= mark:
            at_mark = resident_bytes()
    at_end = resident_bytes()
    stop.append(True)
    wait_until(lambda: count(PING_ID) == 1 or errors, "the responder")
    signal(PING_ID, None)
    t.join(DEADLINE)
    blocker.release()
    if errors:
        raise errors[0]
    return at_mark, at_end


def run_mixed(contenders, settings):
    for c in contenders:
        mixed_operations(c, settings.mixed_warmup, settings.mixed_mark)
    results = {}
    for c in contenders:
        results[c.name] = mixed_operations(c, settings.mixed_ops,
                                           settings.mixed_mark)
    return results


# --------------------------------------------------------------------------
# The record of a run


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except (OSError, IOError):
        pass
    return platform.processor() or platform.machine()


def machine_line():
    return "%s, %s, %d CPUs" % (platform.platform(), cpu_name(), os.cpu_count() or 0)


def interpreter_line():
    return "%s %s" % (platform.python_implementation(), platform.python_version())


# --------------------------------------------------------------------------


def run_breakdown(module, settings, floor_wait_stmt):
    """Raw medians (seconds per call) of the parts in bench/breakdown.py."""
    import breakdown
    ev, timers = breakdown.call_timers(module, reference_hub, LIVE_ID, LOST_ID)
    timers["mod_reset_live"] = breakdown.live_reset_timer(ev, LIVE_ID)
    # The live reset needs a slot of that hub: one waiter blocks on it.
    blocker = Blocker(Hub("module", module, ev), LIVE_ID)
    try:
        raw = time_calls(timers, settings)
    finally:
        blocker.release()
    raw.update(time_calls(breakdown.wait_timers(module, reference_hub,
                                                FRESH_ID, floor_wait_stmt),
                          settings))
    return raw


def run(module, settings, with_breakdown=False):
    contenders = make_contenders(module)
    res = {}
    t_start = time.time()

    def step(name):
        print("  %-28s %6.1f s" % (name, time.time() - t_start))
        sys.stdout.flush()

    res["calls"] = run_calls(contenders, settings)
    step("single calls")
    res["pingpong"] = run_ping_pong(contenders, settings)
    step("ping-pong")
    res["mixed"] = run_mixed(contenders, settings)
    step("mixed operations (RSS)")
    pool = Pool(max(max(n for n, _ in settings.fanout), settings.slots))
    try:
        res["slot_bytes"] = run_slot_bytes(contenders, pool, settings)
        if with_breakdown:
            # Half as many slots: what the slots share shows as the
            # difference between the two per-slot figures.
            res["slot_bytes_half"] = run_slot_bytes(
                contenders, pool, settings, m=max(1, settings.slots // 2))
        step("bytes per live slot")
        res["fanout"] = run_fanout(contenders, pool, settings)
        step("fan-out")
    finally:
        pool.close()
    if with_breakdown:
        res["breakdown"] = run_breakdown(module, settings, FLOOR_WAIT)
        step("breakdown")
    return res


def print_breakdown(raw):
    import breakdown
    parts = breakdown.derive(raw)
    print("\nbreakdown (per call)")
    for key in sorted(parts):
        value = parts[key]
        print("  %-20s %12s" % (key, report.fmt_time(value) if value >= 0
                                else "-" + report.fmt_time(-value)))


def json_results(res, settings, module_name):
    """The run as plain data (JSON's: the fan-out's sizes as strings): what
    bench/report.py writes from and bench/matrix.py reads; the targets are
    added from report.build_report."""
    out = dict(res)
    out["fanout"] = dict((str(n), v) for n, v in res["fanout"].items())
    out["mixed"] = dict((k, list(v)) for k, v in res["mixed"].items())
    return {
        "interpreter": interpreter_line(),
        "version": list(sys.version_info[:3]),
        "executable": sys.executable,
        "machine": machine_line(),
        "date": datetime.date.today().isoformat(),
        "module": module_name,
        "quick": settings.quick,
        "slots": settings.slots,
        "mixed_ops": settings.mixed_ops,
        "mixed_mark": settings.mixed_mark,
        "results": out,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="tiny iteration counts; checks that every "
                             "scenario runs, says nothing about speed")
    parser.add_argument("--write", action="store_true",
                        help="rewrite the documentation's benchmark section "
                             "and bench/fanout.png with this interpreter's "
                             "run alone (bench/matrix.py writes them for "
                             "every interpreter)")
    parser.add_argument("--breakdown", action="store_true",
                        help="also measure the parts the scenarios are made "
                             "of (bench/breakdown.py)")
    parser.add_argument("--json", metavar="FILE",
                        help="write the results, targets and breakdown as "
                             "JSON to FILE")
    parser.add_argument("--module", default="tavrik.pypack.system.event",
                        help="the hub module to measure (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.quick and args.write:
        parser.error("--write records a full run; drop --quick")

    module = importlib.import_module(args.module)
    settings = Settings(args.quick)
    print("%s, %s" % (interpreter_line(), machine_line()))
    print("measuring %s (%s run)" % (args.module, "quick" if args.quick else "full"))
    res = run(module, settings, with_breakdown=args.breakdown)
    record = json_results(res, settings, args.module)
    rows, targets, record["targets"] = report.build_report(record)
    print()
    print(report.text_table(report.ROW_HEAD, rows))
    print()
    if args.quick:
        # Too few iterations for a ratio to mean anything: nothing is judged.
        print("quick run: every scenario ran; the targets are judged by a full run only")
    else:
        print(report.text_table(report.TARGET_HEAD, targets))
        missed = [t for t in targets if t[3] != "met"]
        print("\n%d of %d targets met" % (len(targets) - len(missed), len(targets)))
    if args.breakdown:
        print_breakdown(res["breakdown"])
    if args.json:
        with open(args.json, "w") as f:
            json.dump(record, f, indent=1, sort_keys=True)
        print("wrote %s" % args.json)
    if args.write:
        report.write([record], record, ["Reproduce with:", "", "```", REPRODUCE, "```"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
