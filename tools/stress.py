#!/usr/bin/env python3
"""A seeded, time-bound stress run of a signal hub.

    python3 tools/stress.py                       # the module, 20 s, 16 threads
    python3 tools/stress.py --seconds 60 --seed 7
    python3 tools/stress.py --hub reference --until-violation lost

Run it with the built module importable (an installed copy, or
``PYTHONPATH=src`` after an in-place build; the source tree is tried too).

Many threads share one or more hubs and a mix of ids (small ints, strings,
enumeration members and ids whose ``__hash__``/``__eq__`` give the
interpreter lock away) and do random waits, signals, timeout resets and
pauses until the time is up.  Each thread draws its operations from its
own generator seeded from ``--seed``, so a run's sequence of operations is
reproducible from the seed; the interleaving is whatever the machine makes
of it.

What "registered" means is observed, not guessed: every slot the hub makes
gets a recording condition (the hub's ``Slots`` name is rebound for the run
to a subclass that installs one).  A waiter enters the condition's
``wait`` with its lock held, and ``notify_all`` runs under that same lock,
so the set of threads inside a wait for a hub and id is exact at the
moment of each notification.  A signal is owed to every thread that was
already inside such a wait when its ``create_signal`` was called, on
whichever slot that thread waits; a thread that came in later may miss it,
since the signaller may have fetched the slot before that thread joined.
The checks, made as the run goes:

- lost: a waiter that was owed a signal returns None, and its own
  deadline was not within ``--margin`` of that signal's notification;
- older payload / payload from before the wait / wrong id: a woken waiter
  returns anything but the payload of the signal that woke it or of a
  later one for the same hub and id;
- retired slot: a thread blocked in a wait on a slot that is no longer the
  map's entry for its id (checked while holding the entry's condition);
- count mismatch: a slot's ``_num`` differs from the number of threads
  inside its ``wait`` (checked the same way);
- overslept: a wait that returns more than ``--late`` seconds after the
  timeout its slot gave it;
- exception: anything raised by a hub operation;
- rescued / hung: at the end, a waiter that the closing signals could not
  reach and that had to be woken directly, or a thread that never ended;
- left in map: a hub whose ``_slot_map`` is not empty at the end.

The exit status is 1 if any check failed, else 0.
"""
import argparse
import collections
import enum
import os
import random
import sys
import threading
import time
import weakref

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

try:
    monotonic = time.monotonic
except AttributeError:  # pragma: no cover
    monotonic = time.time

_sched_yield = getattr(os, "sched_yield", None) or (lambda: time.sleep(0))


def load_hub(name):
    """The hub module for ``name``: "native" or "reference"."""
    if name == "reference":
        bench = os.path.join(ROOT, "bench")
        if bench not in sys.path:
            sys.path.insert(0, bench)
        import reference_hub
        return reference_hub
    try:
        import tavrik.pypack.system.event as module
    except ImportError:
        sys.path.insert(0, os.path.join(ROOT, "src"))
        import tavrik.pypack.system.event as module
    return module


# --- ids ----------------------------------------------------------------------

class Color(enum.Enum):
    RED = 1
    GREEN = 2
    BLUE = 3


class SwitchingKey(object):
    """An id that gives the interpreter lock away in ``__hash__`` and ``__eq__``.

    Instances with the same name are equal.  Their hashes fall into a few
    small buckets shared with the small-int ids, so dictionary lookups run
    ``__eq__`` against other keys as well.
    """

    __slots__ = ("name", "bucket", "release", "release_in_eq")

    def __init__(self, name, bucket, release, release_in_eq=True):
        self.name = name
        self.bucket = bucket
        self.release = release
        self.release_in_eq = release_in_eq

    def __hash__(self):
        self.release()
        return self.bucket

    def __eq__(self, other):
        if self.release_in_eq:
            self.release()
        if type(other) is not SwitchingKey:
            return NotImplemented
        return self.name == other.name

    def __ne__(self, other):
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def __repr__(self):
        return "SwitchingKey(%r)" % self.name

    def twin(self):
        """An equal key that is a different object."""
        return SwitchingKey(self.name, self.bucket, self.release, self.release_in_eq)


def sleep_zero():
    time.sleep(0)


class IdSpec(object):
    """One logical id: its label and how to get a key object for a call."""

    def __init__(self, label, key, hostile):
        self.label = label
        self.key = key
        self.hostile = hostile

    def pick(self, rng):
        if isinstance(self.key, SwitchingKey) and rng.random() < 0.5:
            return self.key.twin()
        return self.key


def make_ids(switch_in_eq=True):
    ids = [IdSpec("int:%d" % n, n, False) for n in (1, 2, 3)]
    ids += [IdSpec("str:%s" % s, s, False) for s in ("a", "b", "c")]
    ids += [IdSpec("enum:%s" % c.name, c, True) for c in Color]
    for n, release in enumerate([sleep_zero, _sched_yield, sleep_zero, _sched_yield]):
        name = "sw%d" % n
        key = SwitchingKey(name, 1 + n % 3, release, switch_in_eq)
        ids.append(IdSpec("switch:" + name, key, True))
    return ids


def label_of(key):
    if isinstance(key, SwitchingKey):
        return "switch:" + key.name
    if isinstance(key, Color):
        return "enum:" + key.name
    if isinstance(key, int):
        return "int:%d" % key
    return "str:%s" % key


# --- bookkeeping --------------------------------------------------------------

class Token(object):
    """A payload, one per signal: ``started`` is when its create_signal was
    called, ``order`` its place among the signals of its hub and id and
    ``at`` the time, both given when ``notify_all`` runs."""

    __slots__ = ("label", "started", "order", "at", "rescue")

    def __init__(self, label, rescue=False):
        self.label = label
        self.started = monotonic()   # taken just before create_signal is called
        self.order = None
        self.at = None
        self.rescue = rescue

    def __repr__(self):
        return "Token(%s #%s)" % (self.label, self.order)


class WaitRecord(object):
    """One thread inside one condition's ``wait``."""

    __slots__ = ("cond", "label", "timeout", "entered", "deadline", "expect",
                 "expect_at", "first_woken", "woken", "stray_reported", "__weakref__")

    def __init__(self, cond, label, timeout, now):
        self.cond = cond
        self.label = label
        self.timeout = timeout
        self.entered = now
        self.deadline = None if timeout is None else now + timeout
        # the first signal that was raised after it started waiting and was
        # notified while it still waited: its order and when it was notified
        self.expect = None
        self.expect_at = None
        self.first_woken = None   # order of the signal that notified its own condition
        self.woken = None
        self.stray_reported = False


class Harness(object):
    MAX_DETAILS = 20

    def __init__(self, margin, late, until):
        self.margin = margin
        self.late = late
        self.until = until      # None, or the kinds that end the run (empty: any)
        self.lock = threading.Lock()   # a leaf lock: no hub call is made under it
        self.blocked = collections.defaultdict(set)   # label -> records not yet notified
        self.order = collections.defaultdict(int)     # label -> signals notified so far
        self.conds = weakref.WeakSet()
        self.local = threading.local()   # .records: the waits of the current operation
        self.owner = threading.local()   # .hub: the hub number the thread works on
        self.counts = collections.Counter()
        self.violations = collections.Counter()
        self.details = []
        self.stop = threading.Event()

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] += n

    def violation(self, kind, text):
        with self.lock:
            self.violations[kind] += 1
            if len(self.details) < self.MAX_DETAILS:
                self.details.append("%s: %s" % (kind, text))
        if self.until is not None and (not self.until or kind in self.until):
            self.stop.set()

    # called from the recording condition, with its lock held

    def entering_wait(self, cond, timeout):
        record = WaitRecord(cond, cond.label, timeout, monotonic())
        records = getattr(self.local, "records", None)
        if records is not None:
            records.append(record)
        with self.lock:
            self.blocked[cond.label].add(record)
            cond.inside.add(record)
        return record

    def leaving_wait(self, cond, record, woken):
        with self.lock:
            self.blocked[cond.label].discard(record)
            cond.inside.discard(record)
            record.woken = woken

    def notifying(self, cond):
        now = monotonic()
        token = getattr(cond.slot, "_data", None)
        with self.lock:
            self.order[cond.label] += 1
            order = self.order[cond.label]
            if isinstance(token, Token) and token.order is None:
                token.order, token.at = order, now
            # A signal is owed to every thread that was already inside a wait
            # for this hub and id when create_signal was called, on whichever
            # slot it waits.  One that came in later may or may not get it: the
            # signaller may have fetched the slot before that waiter joined.
            started = token.started if isinstance(token, Token) else now
            blocked = self.blocked[cond.label]
            for record in list(blocked):
                if record.expect is None and record.entered < started:
                    record.expect, record.expect_at = order, now
                if record.cond is cond:
                    record.first_woken = order
                    blocked.discard(record)     # woken: later signals may or may not reach it


def instrument(module, harness):
    """Rebind ``module.Slots`` to a subclass whose slots record their waits.

    Returns a function that undoes the rebinding.
    """
    base = module.Slots

    class RecordingCondition(threading.Condition):
        def __init__(self, slot, label):
            threading.Condition.__init__(self)
            self.slot = slot
            self.label = label
            self.inside = set()
            self.history = collections.deque(maxlen=8)   # for the report of a fault
            self.note("made")

        def note(self, what):
            self.history.append("%s %s" % (threading.current_thread().name, what))

        def wait(self, timeout=None):
            record = harness.entering_wait(self, timeout)
            self.note("waits, _num %r" % (getattr(self.slot, "_num", None),))
            woken = None
            try:
                woken = threading.Condition.wait(self, timeout)
                return woken
            finally:
                harness.leaving_wait(self, record, bool(woken))
                self.note("woken" if woken else "timed out")

        def notify_all(self):
            harness.notifying(self)
            self.note("notifies")
            threading.Condition.notify_all(self)

    class RecordingSlots(base):
        def __init__(self, id, timeout=None):
            base.__init__(self, id, timeout)
            # the hub the calling thread is working on: set by the caller
            self._cond = RecordingCondition(self, (harness.owner.hub, label_of(id)))
            harness.conds.add(self._cond)

    module.Slots = RecordingSlots
    harness.RecordingCondition = RecordingCondition

    def undo():
        module.Slots = base
    return undo


# --- the workers --------------------------------------------------------------

LONGEST_TIMEOUT = 1      # of draw_timeout's finite values


def draw_timeout(rng):
    roll = rng.random()
    if roll < 0.10:
        return 0
    if roll < 0.80:
        return rng.uniform(0.001, 0.25)
    if roll < 0.90:
        return rng.uniform(0.25, 0.6)
    if roll < 0.95:
        return LONGEST_TIMEOUT
    return None


class Worker(object):
    def __init__(self, harness, hubs, ids, rng, hostile):
        self.harness = harness
        self.hubs = hubs
        self.ids = ids
        self.hostile_ids = [spec for spec in ids if spec.hostile]
        self.rng = rng
        self.hostile = hostile

    def run(self):
        harness = self.harness
        rng = self.rng
        try:
            while not harness.stop.is_set():
                hub_no = rng.randrange(len(self.hubs))
                pool = self.hostile_ids if rng.random() < self.hostile else self.ids
                spec = pool[rng.randrange(len(pool))]
                roll = rng.random()
                if roll < 0.45:
                    self.wait(hub_no, spec, draw_timeout(rng))
                elif roll < 0.80:
                    self.signal(hub_no, spec)
                elif roll < 0.90:
                    self.reset(hub_no, spec)
                else:
                    harness.count("pause")
                    time.sleep(rng.uniform(0, 0.002))
        except BaseException as exc:  # a fault of the harness itself
            harness.violation("exception", "worker crashed: %r" % (exc,))

    def call(self, hub_no, operation, *args):
        self.harness.owner.hub = hub_no
        return getattr(self.hubs[hub_no], operation)(*args)

    def signal(self, hub_no, spec):
        self.harness.count("signal")
        token = Token((hub_no, spec.label))
        try:
            self.call(hub_no, "create_signal", spec.pick(self.rng), token)
        except BaseException as exc:
            self.harness.violation("exception", "create_signal(%s): %r" % (spec.label, exc))

    def reset(self, hub_no, spec):
        self.harness.count("reset")
        timeout = -1 if self.rng.random() < 0.05 else draw_timeout(self.rng)
        try:
            self.call(hub_no, "reset_timeout", spec.pick(self.rng), timeout)
        except BaseException as exc:
            self.harness.violation("exception", "reset_timeout(%s): %r" % (spec.label, exc))

    def wait(self, hub_no, spec, timeout):
        harness = self.harness
        harness.count("wait")
        label = (hub_no, spec.label)
        records = harness.local.records = []
        started = monotonic()
        try:
            result = self.call(hub_no, "wait_for_signal", spec.pick(self.rng), timeout)
        except BaseException as exc:
            harness.violation("exception", "wait_for_signal(%s): %r" % (spec.label, exc))
            return
        finally:
            harness.local.records = None
        ended = monotonic()
        self.check(label, records, result, started, ended)

    def check(self, label, records, result, started, ended):
        harness = self.harness
        where = "hub %d id %s" % label
        if not records:
            harness.violation("never waited", where)
            return
        record = records[-1]
        if record.timeout is not None and ended - started > record.timeout + harness.late:
            harness.violation("overslept", "%s: %.2f s with timeout %.2f"
                              % (where, ended - started, record.timeout))
        if result is None:
            harness.count("timeout")
            if record.woken:
                harness.violation("woken, returned None", where)
            elif record.expect is not None:
                if (record.deadline is not None
                        and record.expect_at >= record.deadline - harness.margin):
                    harness.count("timeout near a signal")
                else:
                    harness.violation(
                        "lost", "%s: waited %.3f s of %s, missed signal #%d notified %.3f s in"
                        % (where, ended - record.entered, record.timeout, record.expect,
                           record.expect_at - record.entered))
            return
        if not isinstance(result, Token):
            harness.violation("foreign result", "%s: %r" % (where, result))
            return
        harness.count("delivery")
        if result.rescue:
            harness.violation("rescued", "%s: no signal reached it" % where)
        elif result.label != label:
            harness.violation("wrong id", "%s: got %r" % (where, result))
        elif result.order is None:
            harness.violation("payload never signalled", where)
        elif record.first_woken is None:
            harness.violation("payload from before the wait", "%s: %r" % (where, result))
        elif result.order < record.first_woken:
            harness.violation("older payload", "%s: got #%d, woken by #%d"
                              % (where, result.order, record.first_woken))


# --- the run ------------------------------------------------------------------

def check_slots(harness, hubs, ids):
    """Hold each live slot's condition and compare it with what the waiters show."""
    for hub in hubs:
        for spec in ids:
            slot = hub._slot_map.get(spec.key)
            cond = getattr(slot, "_cond", None)
            if not isinstance(cond, harness.RecordingCondition):
                continue
            with cond:
                if hub._slot_map.get(spec.key) is not slot:
                    continue        # retired before we held it
                with harness.lock:
                    strays = [r for r in harness.blocked[cond.label]
                              if r.cond is not cond and not r.stray_reported]
                    for record in strays:
                        record.stray_reported = True
                    count, inside = slot._num, len(cond.inside)
            where = "hub %d id %s" % cond.label
            if strays:
                harness.violation("retired slot", "%s: %d thread(s) wait on a slot that is "
                                  "not the map's entry" % (where, len(strays)))
            if count != inside:
                harness.violation("count mismatch", "%s: _num %r, %d inside wait"
                                  % (where, count, inside))


def run(hub="native", seconds=20.0, threads=16, seed=1, hubs=1, hostile=0.8,
        margin=0.05, late=2.0, switch_interval=1e-4, until=None, switch_in_eq=True):
    """Run the stress; returns a summary dict (see ``report``).

    ``switch_in_eq``: whether the switching ids also let other threads run
    inside ``__eq__``.  A dict insertion whose key comparison does that can
    file a second entry for an equal key (the interpreter's dict, not the
    hub: a plain ``dict.setdefault`` from two threads does the same), so
    runs meant to show zero violations turn it off.

    ``until``: None to run for ``seconds``, or a collection of violation
    kinds that end the run early (empty: any kind).
    """
    module = load_hub(hub)
    harness = Harness(margin, late, None if until is None else frozenset(until))
    undo = instrument(module, harness)
    ids = make_ids(switch_in_eq)
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(switch_interval)
    started = monotonic()
    try:
        harness.owner.hub = 0
        events = [module.Event() for _ in range(hubs)]
        workers = []
        for n in range(threads):
            worker = Worker(harness, events, ids, random.Random(seed * 1000003 + n), hostile)
            thread = threading.Thread(target=worker.run, name="stress-%d" % n)
            thread.daemon = True
            workers.append(thread)
        for thread in workers:
            thread.start()
        monitor_rng = random.Random(seed)
        deadline = started + seconds
        while not harness.stop.is_set() and monotonic() < deadline:
            check_slots(harness, events, ids)
            harness.stop.wait(monitor_rng.uniform(0.005, 0.02))
        harness.stop.set()
        ran_for = monotonic() - started
        drain(harness, events, ids, workers)
        hung = [t.name for t in workers if t.is_alive()]
        if hung:
            harness.violation("hung", "%d thread(s) never ended: %s" % (len(hung), hung))
        for hub_no, event in enumerate(events):
            for key, slot in list(event._slot_map.items()):
                cond = getattr(slot, "_cond", None)
                harness.violation("left in map", "hub %d id %s: _num %r, last events: %s" % (
                    hub_no, label_of(key), getattr(slot, "_num", None),
                    "; ".join(getattr(cond, "history", ()))))
    finally:
        sys.setswitchinterval(old_interval)
        undo()
    counts = harness.counts
    return {
        "hub": hub, "seed": seed, "seconds": round(ran_for, 1), "threads": threads,
        "hubs": hubs, "ids": len(ids), "hostile": hostile,
        "operations": dict((k, counts[k]) for k in ("wait", "signal", "reset", "pause")),
        "signals": counts["signal"] + counts["closing signal"],
        "closing signals": counts["closing signal"],
        "deliveries": counts["delivery"], "timeouts": counts["timeout"],
        "timeouts near a signal": counts["timeout near a signal"],
        "violations": dict(harness.violations), "details": list(harness.details),
    }


def drain(harness, events, ids, workers, grace=1.0):
    """Signal every id until the workers have finished their last operation;
    wake directly, with a rescue token, whoever the signals cannot reach."""
    harness.owner.hub = 0
    if harness.violations and harness.until is not None:
        grace = -LONGEST_TIMEOUT - harness.late + 0.2     # the verdict is in: be quick
    deadline = monotonic() + LONGEST_TIMEOUT + harness.late + grace
    while any(t.is_alive() for t in workers) and monotonic() < deadline:
        for hub_no, event in enumerate(events):
            harness.owner.hub = hub_no
            for spec in ids:
                harness.count("closing signal")
                try:
                    event.create_signal(spec.key, Token((hub_no, spec.label)))
                except BaseException as exc:
                    harness.violation("exception", "create_signal(%s): %r" % (spec.label, exc))
        time.sleep(0.005)
    if any(t.is_alive() for t in workers):
        for cond in list(harness.conds):
            with cond:
                cond.slot._data = Token(cond.label, rescue=True)
                threading.Condition.notify_all(cond)
    for thread in workers:
        thread.join(1.0 + harness.late)


def report(summary, out=sys.stdout):
    s = summary
    ops = s["operations"]
    total = sum(ops.values())
    write = out.write
    write("hub %s, seed %d: %d threads on %d hubs and %d ids (%.0f%% of picks hostile), %.1f s\n"
          % (s["hub"], s["seed"], s["threads"], s["hubs"], s["ids"], 100 * s["hostile"],
             s["seconds"]))
    write("operations: %d (%s)\n" % (total, ", ".join("%s %d" % kv for kv in sorted(ops.items()))))
    write("signals: %d (%d of them closing), deliveries: %d, timeouts: %d "
          "(%d within the margin of a signal)\n"
          % (s["signals"], s["closing signals"], s["deliveries"], s["timeouts"],
             s["timeouts near a signal"]))
    violations = s["violations"]
    write("violations: %d%s\n" % (sum(violations.values()), "".join(
        "\n  %s: %d" % kv for kv in sorted(violations.items()))))
    for line in s["details"]:
        write("  - %s\n" % line)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hub", choices=["native", "reference"], default="native")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--hubs", type=int, default=1, help="independent hubs sharing the ids")
    parser.add_argument("--hostile", type=float, default=0.8,
                        help="share of operations on the hostile ids (0 to 1)")
    parser.add_argument("--margin", type=float, default=0.05,
                        help="a waiter whose deadline is this close to a signal may miss it")
    parser.add_argument("--late", type=float, default=2.0,
                        help="how long a wait may outlast its slot's timeout")
    parser.add_argument("--switch-interval", type=float, default=1e-4)
    parser.add_argument("--quiet-eq", action="store_true",
                        help="switching ids let other threads run in __hash__ only")
    parser.add_argument("--until-violation", nargs="*", metavar="KIND", default=None,
                        help="stop at the first violation (of one of these kinds, if given)")
    args = parser.parse_args(argv)
    summary = run(hub=args.hub, seconds=args.seconds, threads=args.threads, seed=args.seed,
                  hubs=args.hubs, hostile=args.hostile, margin=args.margin, late=args.late,
                  switch_interval=args.switch_interval, until=args.until_violation,
                  switch_in_eq=not args.quiet_eq)
    report(summary)
    return 1 if summary["violations"] else 0


if __name__ == "__main__":
    sys.exit(main())
