#!/usr/bin/env python3
"""A seeded, time-bound stress run of a signal hub, each wait watched.

    python3 tests/support/stress.py                       # the module, 20 s, 16 threads
    python3 tests/support/stress.py --seconds 60 --seed 7
    python3 tests/support/stress.py --hub reference --until-violation lost

The threads, ids, workload and options are the harness's (harness.py, beside this file);
this mode adds a recording condition and the checks that it makes possible.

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
"""
import collections
import random
import sys
import threading
import weakref

import harness
from harness import LONGEST_TIMEOUT, label_of, monotonic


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


# What the report calls each operation.
COUNTED_AS = {"create_signal": "signal", "reset_timeout": "reset"}


class Stress(harness.Run):
    def __init__(self, module, hub_name, seed, hubs, hostile, margin, late, until,
                 switch_in_eq):
        harness.Run.__init__(self, module, hub_name, seed, hubs, hostile, late, until,
                             switch_in_eq)
        self.margin = margin
        self.blocked = collections.defaultdict(set)   # label -> records not yet notified
        self.order = collections.defaultdict(int)     # label -> signals notified so far
        self.conds = weakref.WeakSet()
        self.local = threading.local()   # .records: the waits of the current operation
        self.owner = threading.local()   # .hub: the hub number the thread works on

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

    # the workers

    def work(self, rng):
        try:
            for hub_no, spec, key, operation, timeout in self.operations(rng):
                if operation == "wait_for_signal":
                    self.wait(hub_no, spec, key, timeout)
                elif operation == "create_signal":
                    self.send(hub_no, spec, operation, key, Token((hub_no, spec.label)))
                else:
                    self.send(hub_no, spec, operation, key, timeout)
        except BaseException as exc:  # a fault of the harness itself
            self.violation("exception", "worker crashed: %r" % (exc,))

    def call(self, hub_no, operation, *args):
        self.owner.hub = hub_no
        return getattr(self.hubs[hub_no], operation)(*args)

    def send(self, hub_no, spec, operation, key, value):
        """A signal or a reset: counted; any exception it raises is a violation."""
        self.count(COUNTED_AS[operation])
        try:
            self.call(hub_no, operation, key, value)
        except BaseException as exc:
            self.violation("exception", "%s(%s): %r" % (operation, spec.label, exc))

    def wait(self, hub_no, spec, key, timeout):
        self.count("wait")
        label = (hub_no, spec.label)
        records = self.local.records = []
        started = monotonic()
        try:
            result = self.call(hub_no, "wait_for_signal", key, timeout)
        except BaseException as exc:
            self.violation("exception", "wait_for_signal(%s): %r" % (spec.label, exc))
            return
        finally:
            self.local.records = None
        ended = monotonic()
        self.check(label, records, result, started, ended)

    def check(self, label, records, result, started, ended):
        where = "hub %d id %s" % label
        if not records:
            self.violation("never waited", where)
            return
        record = records[-1]
        if record.timeout is not None and ended - started > record.timeout + self.late:
            self.violation("overslept", "%s: %.2f s with timeout %.2f"
                           % (where, ended - started, record.timeout))
        if result is None:
            self.count("timeout")
            if record.woken:
                self.violation("woken, returned None", where)
            elif record.expect is not None:
                if (record.deadline is not None
                        and record.expect_at >= record.deadline - self.margin):
                    self.count("timeout near a signal")
                else:
                    self.violation(
                        "lost", "%s: waited %.3f s of %s, missed signal #%d notified %.3f s in"
                        % (where, ended - record.entered, record.timeout, record.expect,
                           record.expect_at - record.entered))
            return
        if not isinstance(result, Token):
            self.violation("foreign result", "%s: %r" % (where, result))
            return
        self.count("delivery")
        if result.rescue:
            self.violation("rescued", "%s: no signal reached it" % where)
        elif result.label != label:
            self.violation("wrong id", "%s: got %r" % (where, result))
        elif result.order is None:
            self.violation("payload never signalled", where)
        elif record.first_woken is None:
            self.violation("payload from before the wait", "%s: %r" % (where, result))
        elif result.order < record.first_woken:
            self.violation("older payload", "%s: got #%d, woken by #%d"
                           % (where, result.order, record.first_woken))

    # the monitor, in the main thread

    def check_slots(self):
        """Hold each live slot's condition and compare it with what the waiters show."""
        for hub in self.hubs:
            for spec in self.ids:
                slot = hub._slot_map.get(spec.key)
                cond = getattr(slot, "_cond", None)
                if not isinstance(cond, self.RecordingCondition):
                    continue
                with cond:
                    if hub._slot_map.get(spec.key) is not slot:
                        continue        # retired before we held it
                    with self.lock:
                        strays = [r for r in self.blocked[cond.label]
                                  if r.cond is not cond and not r.stray_reported]
                        for record in strays:
                            record.stray_reported = True
                        count, inside = slot._num, len(cond.inside)
                where = "hub %d id %s" % cond.label
                if strays:
                    self.violation("retired slot", "%s: %d thread(s) wait on a slot that is "
                                   "not the map's entry" % (where, len(strays)))
                if count != inside:
                    self.violation("count mismatch", "%s: _num %r, %d inside wait"
                                   % (where, count, inside))

    def drain(self, workers):
        """Signal every id until the workers have finished their last operation;
        wake directly, with a rescue token, whoever the signals cannot reach."""
        grace = 1.0
        if self.violations and self.until is not None:
            grace = -LONGEST_TIMEOUT - self.late + 0.2     # the verdict is in: be quick

        def signal_one(hub_no, hub, spec):
            self.owner.hub = hub_no
            self.count("closing signal")
            try:
                hub.create_signal(spec.key, Token((hub_no, spec.label)))
            except BaseException as exc:
                self.violation("exception", "create_signal(%s): %r" % (spec.label, exc))

        self.close(lambda: any(t.is_alive() for t in workers), signal_one, grace=grace)
        if any(t.is_alive() for t in workers):
            for cond in list(self.conds):
                with cond:
                    cond.slot._data = Token(cond.label, rescue=True)
                    threading.Condition.notify_all(cond)
        for thread in workers:
            thread.join(1.0 + self.late)


def instrument(stress):
    """Rebind the hub module's ``Slots`` to a subclass whose slots record their
    waits.  Returns a function that undoes the rebinding.
    """
    module = stress.module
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
            record = stress.entering_wait(self, timeout)
            self.note("waits, _num %r" % (getattr(self.slot, "_num", None),))
            woken = None
            try:
                woken = threading.Condition.wait(self, timeout)
                return woken
            finally:
                stress.leaving_wait(self, record, bool(woken))
                self.note("woken" if woken else "timed out")

        def notify_all(self):
            stress.notifying(self)
            self.note("notifies")
            threading.Condition.notify_all(self)

    class RecordingSlots(base):
        def __init__(self, id, timeout=None):
            base.__init__(self, id, timeout)
            # the hub the calling thread is working on: set by the caller
            self._cond = RecordingCondition(self, (stress.owner.hub, label_of(id)))
            stress.conds.add(self._cond)

    module.Slots = RecordingSlots
    stress.RecordingCondition = RecordingCondition

    def undo():
        module.Slots = base
    return undo


def run(hub="native", seconds=20.0, threads=16, seed=1, hubs=1, hostile=0.8,
        margin=0.05, late=2.0, switch_interval=1e-4, until=None, switch_in_eq=True):
    """Run the stress; returns a summary dict (see ``report``).

    ``switch_in_eq``: see harness.make_ids.  ``until``: None to run for ``seconds``, or a
    collection of violation kinds that end the run early (empty: any kind).
    """
    stress = Stress(harness.load_hub(hub), hub, seed, hubs, hostile, margin, late, until,
                    switch_in_eq)
    undo = instrument(stress)
    try:
        with harness.switch_interval(switch_interval):
            stress.owner.hub = 0
            workers = []
            for n in range(threads):
                thread = threading.Thread(target=stress.work, name="stress-%d" % n,
                                          args=(harness.rng_for(seed, n),))
                thread.daemon = True
                workers.append(thread)
            for thread in workers:
                thread.start()
            monitor_rng = random.Random(seed)
            deadline = stress.started + seconds
            while not stress.stop.is_set() and monotonic() < deadline:
                stress.check_slots()
                stress.stop.wait(monitor_rng.uniform(0.005, 0.02))
            stress.stop.set()
            stress.ran_for = monotonic() - stress.started
            stress.drain(workers)
            hung = [t.name for t in workers if t.is_alive()]
            if hung:
                stress.violation("hung", "%d thread(s) never ended: %s" % (len(hung), hung))
            for hub_no, key, slot in stress.entries():
                cond = getattr(slot, "_cond", None)
                stress.violation("left in map", "hub %d id %s: _num %r, last events: %s" % (
                    hub_no, label_of(key), getattr(slot, "_num", None),
                    "; ".join(getattr(cond, "history", ()))))
    finally:
        undo()
    counts = stress.counts
    return stress.summary(
        threads=threads,
        operations=dict((k, counts[k]) for k in ("wait", "signal", "reset", "pause")),
        signals=counts["signal"] + counts["closing signal"],
        deliveries=counts["delivery"], timeouts=counts["timeout"],
        **{"closing signals": counts["closing signal"],
           "timeouts near a signal": counts["timeout near a signal"]})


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
    harness.write_violations(s, out)


def main(argv=None):
    options = harness.parser(__doc__, 16, "threads", True,
                             "lost, 'retired slot', 'count mismatch', ...")
    options.add_argument("--margin", type=float, default=0.05,
                         help="a waiter whose deadline is this close to a signal may miss it")
    return harness.main("stress", run, report, options, argv)


if __name__ == "__main__":
    harness.entry(main)
