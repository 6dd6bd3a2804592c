#!/usr/bin/env python3
"""Interrupt storms: KeyboardInterrupt at seeded random moments in a busy hub.

    python3 tests/support/storm.py                        # the module, 20 s, seed 1
    python3 tests/support/storm.py --seconds 300 --seeds 1:8
    python3 tests/support/storm.py --seed 5 --until-violation
    python3 tests/support/storm.py --condition threading  # the interpreter's own Condition

The threads, ids, workload and options are the harness's (harness.py, beside this file);
this mode is its interrupt mode.  The main thread and ``--threads`` worker
threads run the workload, mostly on ids whose ``__hash__`` is Python code,
while KeyboardInterrupt lands at random moments inside their hub calls, in
the hub's code and in what it calls back, never in the storm's own
bookkeeping: in the main thread from ``signal.setitimer``, in the workers
from ``PyThreadState_SetAsyncExc``, which takes effect at the thread's next
bytecode (half of these go to a worker that is running hub code rather than
blocked in a wait, when there is one).  The moments of the interrupts come
from generators seeded from the seed too, so a seed reproduces the
conditions of a finding, not its instant.

Slots get a condition whose own code cannot be interrupted (``--condition
quiet``, the default): its ``__enter__`` and ``__exit__`` are those of the
interpreter's C re-entrant lock, and an interrupt that arrives while its
``wait`` or ``notify_all`` runs is held back until the method has done its
work; one that arrives while ``wait`` blocks ends the wait early and is
raised as it returns.  The interpreter's ``threading.Condition`` has Python
code that an interrupt can cut in half (between releasing its lock and
taking it back); with ``--condition threading`` those hazards are counted
separately and nothing found is held against the hub.

What is judged, as the run goes and at its end:

- stranded: a thread blocked in the wait of a slot that is no longer its
  hub's entry for the id (checked holding that slot's condition); no signal
  can reach it.  It is woken directly so that the run goes on;
- governed by a stale slot: a wait on a slot that was in the map while no
  thread had been inside a ``wait_for_signal`` on its id for the whole of a
  check (such stale slots are counted; a retirement whose removal keeps
  failing may leave one, but no later wait may join it), the map's leftovers
  at the end included; empty slot: a map entry whose ``_num`` stays 0 for
  longer than ``--late`` seconds;
- overdue: a wait that runs past the timeout its condition was given by
  more than ``--late`` seconds; stuck: a hub call that spends longer than
  that outside a condition's wait;
- escaped: any exception from a hub call other than KeyboardInterrupt
  (a KeyError or SystemError most of all), also as the context or cause of
  one;
- hung: a thread still inside a hub call after the closing signals;
  left in map: a hub whose ``_slot_map`` is not empty once every thread is
  done.

Every violation is printed with its seed.  Only the quiet condition's runs
are judged: the exit status is 1 if one of them found a violation.
"""
import _thread
import collections
import ctypes
import os
import random
import signal
import sys
import threading
import time
import types

import harness
from harness import LONGEST_TIMEOUT, Color, SwitchingKey, label_of, monotonic

if sys.version_info >= (3, 7):
    _thread_id = ctypes.c_ulong
else:  # the thread id parameter is a signed long there
    _thread_id = ctypes.c_long
_set_async_exc = ctypes.pythonapi.PyThreadState_SetAsyncExc


# --- where an interrupt may land -------------------------------------------------

class Target(object):
    """The interrupt state of one storm thread.

    ``armed`` while it is inside a hub call (interrupts outside one are
    dropped, so that the storm's own bookkeeping never sees them);
    ``masked`` while a quiet condition's method runs, when an interrupt is
    ``deferred`` to the method's end.  A worker's fields change under
    ``lock``, which the injecting thread holds too; the main thread's change
    only in the main thread, where its signal handler runs as well.
    """

    def __init__(self, name, main):
        self.name = name
        self.main = main
        self.ident = None
        self.lock = _thread.allocate_lock()
        self.armed = False
        self.masked = False
        self.deferred = False
        self.pending = False        # an asynchronous interrupt may still be on its way
        self.blocking = None        # (condition, waiter lock) while blocked in a quiet wait
        self.doing = None           # (hub number, label, operation) of the call under way
        self.op_since = 0.0
        self.wait_since = None      # set while in a condition's wait
        self.wait_timeout = None
        self.reported = False       # one overdue or stuck report per call
        self.counts = collections.Counter()       # changed by the thread itself
        self.interrupts = collections.Counter()   # changed where interrupt() runs

    # the hub call

    def arm(self):
        if self.main:
            self.armed = True
            return
        with self.lock:
            self.armed = True

    def disarm(self):
        if self.main:
            self.armed = False
            self.masked = self.deferred = False
            return
        with self.lock:
            self.armed = False
            self.masked = self.deferred = False
            if self.pending:
                # Not delivered yet: it must not land in the storm's own code.
                _set_async_exc(_thread_id(self.ident), None)
                self.pending = False

    # a quiet condition's method

    def mask(self):
        """Raises only before any state is changed."""
        if self.main:
            self.masked = True
            return
        with self.lock:
            # One on its way may still land before this clears it; after it,
            # none can be sent while the lock is held, and the mask then holds.
            _set_async_exc(_thread_id(self.ident), None)
            if self.pending:
                self.pending = False
                self.deferred = True
            self.masked = True

    def unmask(self):
        """Raises the interrupt held back while masked, if any."""
        if self.main:
            self.masked = False
            if self.deferred:
                self.deferred = False
                raise KeyboardInterrupt
            return
        with self.lock:
            self.masked = False
            deferred, self.deferred = self.deferred, False
        if deferred:
            raise KeyboardInterrupt

    # the interrupt itself

    def interrupt(self, frame):
        """Called in the main thread's signal handler for the main thread, by the
        injector (holding ``lock``) for a worker; ``frame`` is where the thread is."""
        if not self.armed or not self.lands(frame):
            self.interrupts["dropped outside a call"] += 1
            return
        if self.masked:
            self.deferred = True
            self.interrupts["held back"] += 1
            if wake(self.blocking):
                self.interrupts["ended a wait"] += 1
            return
        self.interrupts["sent"] += 1
        if self.main:
            self.deferred = False
            raise KeyboardInterrupt
        self.pending = True
        _set_async_exc(_thread_id(self.ident), ctypes.py_object(KeyboardInterrupt))


class Bystander(object):
    """The state of a thread that no interrupt reaches: the monitor's."""

    def mask(self):
        pass

    def unmask(self):
        pass

    blocking = None


BYSTANDER = Bystander()
LOCAL = threading.local()


def current_target():
    return getattr(LOCAL, "target", BYSTANDER)


def wake(blocking):
    """Ends a quiet wait as a notification would. Returns whether it did."""
    if blocking is None:
        return False
    cond, waiter = blocking
    try:
        cond._waiters.remove(waiter)     # whoever takes it out of the queue releases it
    except ValueError:
        return False
    waiter.release()
    return True


class QuietCondition(_thread.RLock):
    """A condition whose methods an interrupt cannot cut in half.

    Entering and leaving are the C lock's own methods.  ``wait`` and
    ``notify_all`` run masked: an interrupt is held back to the method's end,
    and one that comes while the wait blocks ends it early.
    """

    def __init__(self):
        self._waiters = collections.deque()

    def wait(self, timeout=None):
        target = current_target()
        target.mask()
        try:
            if not self._is_owned():
                raise RuntimeError("cannot wait on un-acquired lock")
            stale = vars(self).get("stale")
            if stale is not None:
                # Reported, and not waited out: its timeout may be None.
                stale[0].joined_stale(target, stale)
                return False
            waiter = _thread.allocate_lock()
            waiter.acquire()
            self._waiters.append(waiter)
            saved = self._release_save()
            target.wait_timeout = timeout
            target.wait_since = monotonic()
            target.blocking = (self, waiter)
            if timeout is None:
                woken = waiter.acquire()
            elif timeout > 0:
                woken = waiter.acquire(True, timeout)
            else:
                woken = waiter.acquire(False)
            target.blocking = None
            target.wait_since = None
            self._acquire_restore(saved)
            if not woken:
                try:
                    self._waiters.remove(waiter)
                except ValueError:
                    pass
            return woken
        finally:
            target.unmask()

    def notify_all(self):
        target = current_target()
        target.mask()
        try:
            if not self._is_owned():
                raise RuntimeError("cannot notify on un-acquired lock")
            while True:
                try:
                    waiter = self._waiters.popleft()
                except IndexError:
                    break
                waiter.release()
        finally:
            target.unmask()


class TrackedCondition(threading.Condition):
    """The interpreter's own condition, with its waits made visible to the monitor."""

    def wait(self, timeout=None):
        target = current_target()
        stale = vars(self).get("stale")
        if stale is not None:
            stale[0].joined_stale(target, stale)
            return False
        target.wait_timeout = timeout
        target.wait_since = monotonic()
        target.blocking = (self, None)
        try:
            return threading.Condition.wait(self, timeout)
        finally:
            target.blocking = None
            target.wait_since = None


CONDITIONS = {"quiet": QuietCondition, "threading": TrackedCondition}


def landing_places(module, condition):
    """Where an interrupt may land: the code objects and the source files.

    In the hub call itself (the hub's C code runs in that frame, and checks
    for signals there), in what the hub calls back (the ids' methods, the
    slots' condition) and in a hub written in Python.  Not in the storm's
    bookkeeping, nor in other code the interpreter runs meanwhile (a weakref
    callback started by the garbage collector, say), which is not the hub's.
    """
    codes = _codes([hub_call, QuietCondition.__init__, QuietCondition.wait,
                    QuietCondition.notify_all, TrackedCondition.wait,
                    SwitchingKey.__hash__, SwitchingKey.__eq__, SwitchingKey.__ne__,
                    harness.sleep_zero])
    # The enumeration's hash is the enum module's code.
    files = set([Color.__hash__.__code__.co_filename])
    method = getattr(module.Event, "wait_for_signal", None)
    if isinstance(method, types.FunctionType):
        files.add(method.__code__.co_filename)
    if condition == "threading":
        files.add(threading.Condition.wait.__code__.co_filename)
    return codes, files


def _codes(functions):
    """The code objects of these functions and of everything defined in them."""
    found = set()
    todo = [f.__code__ for f in functions]
    while todo:
        code = todo.pop()
        found.add(code)
        todo += [c for c in code.co_consts if isinstance(c, types.CodeType)]
    return found


def interrupted_call(target, method, key, value):
    """Makes one hub call with interrupts armed. Returns its exception or None."""
    error = None
    try:
        try:
            target.arm()
            hub_call(method, key, value)
        finally:
            target.disarm()
    except BaseException as exc:
        # An interrupt sent as the call returned can still land before the
        # disarming above took hold (the injector decides and sends it as two
        # steps); none can come after it, so disarming once more is final.
        error = exc
    target.disarm()
    return error


def hub_call(method, key, value):
    """The one frame of the storm's own code in which an interrupt may land: any
    interrupt here or in what it calls reaches the caller's handler."""
    return method(key, value)


# --- the storm -------------------------------------------------------------------

class Storm(harness.Run):
    MIX = (0.5, 0.85, 0.95)

    def __init__(self, module, hub_name, seed, threads, hubs, hostile, rate, late, until,
                 switch_in_eq, condition):
        harness.Run.__init__(self, module, hub_name, seed, hubs, hostile, late, until,
                             switch_in_eq)
        self.rate = rate
        self.aim = 0.5
        self.judged = condition == "quiet"
        self.inside = collections.Counter()    # (hub, label) -> threads inside its wait
        self.entered = collections.Counter()   # (hub, label) -> waits started on it
        self.hazards = collections.Counter()
        self.stale_slots = 0
        self.unraisables = collections.Counter()
        self.stale_details = []
        self.held_locks = []
        self.empty_since = {}     # id(slot) -> (first seen empty, slot, reported)
        self.main_done = threading.Event()
        self.condition = condition
        self.targets = [Target("main", True)]
        self.targets += [Target("storm-%d" % n, False) for n in range(1, threads + 1)]
        self.codes, self.files = landing_places(module, condition)
        for target in self.targets:
            target.lands = self.lands

    def lands(self, frame):
        """Whether an interrupt may land in ``frame``, the thread's current one."""
        return frame is not None and (
            frame.f_code in self.codes or frame.f_code.co_filename in self.files)

    def unraisable(self, args):
        """sys.unraisablehook for the storm: an exception the interpreter had to
        drop (in a destructor, say) is counted and shown, not judged."""
        what = "%s in %r" % (getattr(args.exc_type, "__name__", args.exc_type), args.object)
        with self.lock:
            self.unraisables[what] += 1

    # the workers

    def work(self, target, rng):
        LOCAL.target = target
        target.ident = threading.get_ident()
        for hub_no, spec, key, operation, timeout in self.operations(rng):
            value = spec.label if operation == "create_signal" else timeout
            self.call(target, hub_no, spec, operation, key, value)

    def call(self, target, hub_no, spec, operation, *args):
        where = (hub_no, spec.label)
        waits = operation == "wait_for_signal"
        with self.lock:
            if waits:
                self.inside[where] += 1
                self.entered[where] += 1
        target.doing = (hub_no, spec.label, operation)
        target.reported = False
        target.op_since = monotonic()
        error = interrupted_call(target, getattr(self.hubs[hub_no], operation), *args)
        target.doing = None
        with self.lock:
            if waits:
                self.inside[where] -= 1
        if error is None:
            target.counts[operation] += 1
        else:
            self.judge_error(target, operation, spec, error)

    def judge_error(self, target, operation, spec, error):
        chain = []
        link = error
        while link is not None and len(chain) < 10:
            chain.append(link)
            link = link.__cause__ or link.__context__
        foreign = [e for e in chain if not isinstance(e, KeyboardInterrupt)]
        if not foreign:
            target.counts[operation + " interrupted"] += 1
            return
        text = "%s(%s) in %s: %s" % (operation, spec.label, target.name,
                                     " <- ".join(repr(e) for e in chain))
        if not self.judged and any(isinstance(e, RuntimeError) for e in foreign):
            with self.lock:
                self.hazards["lock in a wrong state"] += 1
            return
        self.violation("escaped " + type(foreign[0]).__name__, text)

    # the interrupts

    def start_timer(self, rng):
        # It keeps firing until the main thread has left its last call: an
        # interrupt is what ends a wait that nothing else would.
        def on_alarm(signum, frame):
            signal.setitimer(signal.ITIMER_REAL, rng.expovariate(self.rate))
            self.targets[0].interrupt(frame)
        previous = signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, rng.expovariate(self.rate))
        return previous

    def inject(self, rng):
        workers = self.targets[1:]
        if not workers:
            return
        while not self.stop.is_set():
            time.sleep(rng.expovariate(self.rate * len(workers)))
            target = workers[rng.randrange(len(workers))]
            if rng.random() < self.aim:
                # Workers spend most of their time blocked in a wait; half the
                # interrupts go to one that is running hub code, if there is one.
                frames = sys._current_frames()
                busy = [t for t in workers if t.armed and not t.masked
                        and self.lands(frames.get(t.ident))]
                if busy:
                    target = busy[rng.randrange(len(busy))]
            with target.lock:
                if target.ident is not None:
                    target.interrupt(sys._current_frames().get(target.ident))

    # the checks

    def monitor(self):
        while not self.stop.wait(0.01):
            self.check_stranded()
            self.check_stale()
            self.check_empty()
            self.check_overdue()
        self.ran_for = monotonic() - self.started
        self.drain()
        if not self.main_done.wait(LONGEST_TIMEOUT + 2 * self.late + 5.0):
            # Nothing else will end the main thread's call (a lock that an
            # interrupted threading.Condition left held, say): report from here.
            self.violation("hung", "the main thread never left its call")
            report(self.summary())
            sys.stdout.flush()
            os._exit(1 if self.judged else 0)

    def summary(self):
        counts = collections.Counter()
        for target in self.targets:
            counts.update(target.counts)
            counts.update(target.interrupts)
        return harness.Run.summary(
            self, threads=len(self.targets), condition=self.condition, judged=self.judged,
            counts=dict(counts), hazards=dict(self.hazards), unraisable=dict(self.unraisables),
            **{"stale slots": self.stale_slots, "stale details": list(self.stale_details)})

    def is_entry(self, hub_no, cond):
        return any(getattr(slot, "_cond", None) is cond
                   for slot in list(self.hubs[hub_no]._slot_map.values()))

    def check_stranded(self, rescue_only=False):
        for target in self.targets:
            blocking, doing = target.blocking, target.doing
            if blocking is None or doing is None:
                continue
            cond, waiter = blocking
            if not cond.acquire(True, 1.0):
                continue
            try:
                still = target.blocking is blocking and (
                    waiter is None or waiter in cond._waiters)
                stranded = still and not self.is_entry(doing[0], cond)
            finally:
                cond.release()
            if not stranded:
                continue
            if not rescue_only:
                self.violation("stranded", "%s blocked in %s(%s) on hub %d on a slot that "
                               "is not the map's entry; %.2f s into a wait with timeout %s"
                               % (target.name, doing[2], doing[1], doing[0],
                                  monotonic() - (target.wait_since or monotonic()),
                                  target.wait_timeout))
            self.rescue(target, blocking)

    def rescue(self, target, blocking):
        cond, waiter = blocking
        if waiter is not None:
            wake(blocking)
            return
        # What notify_all does, without holding a lock that an interrupted
        # threading.Condition may have left in the wrong hands.
        while True:
            try:
                cond._waiters.popleft().release()
            except IndexError:
                break
            except RuntimeError:
                pass

    def check_stale(self):
        for hub_no, hub in enumerate(self.hubs):
            with self.lock:
                quiet = dict((where, self.entered[where]) for where in list(self.entered)
                             if where[0] == hub_no and self.inside[where] == 0)
            entries = list(hub._slot_map.items())
            with self.lock:
                stale = [(key, slot) for key, slot in entries
                         if quiet.get((hub_no, label_of(key))) is not None
                         and self.inside[(hub_no, label_of(key))] == 0
                         and self.entered[(hub_no, label_of(key))]
                         == quiet[(hub_no, label_of(key))]]
            for key, slot in stale:
                self.mark_stale(hub_no, key, slot)

    def mark_stale(self, hub_no, key, slot):
        """Notes a slot left in the map with nobody waiting on its id.  A retirement
        whose removal keeps failing may leave one; then no later wait may be
        governed by it, which its condition reports (see QuietCondition.wait)."""
        cond = getattr(slot, "_cond", None)
        if not isinstance(cond, (QuietCondition, TrackedCondition)) or "stale" in vars(cond):
            return
        cond.stale = (self, hub_no, label_of(key), getattr(slot, "_timeout", None))
        with self.lock:
            self.stale_slots += 1
            if self.stale_slots <= self.DETAILS_PER_KIND:
                self.stale_details.append(
                    "seed %d, %.2f s: hub %d id %s: an entry with _num %r, _timeout %r while "
                    "nobody waits on the id" % (self.seed, monotonic() - self.started, hub_no,
                                                label_of(key), getattr(slot, "_num", None),
                                                cond.stale[3]))

    def joined_stale(self, target, stale):
        _, hub_no, label, timeout = stale
        self.violation("governed by a stale slot",
                       "%s waits on hub %d id %s on a slot left with nobody waiting, whose "
                       "_timeout %r would govern the wait" % (target.name, hub_no, label, timeout))

    def check_empty(self):
        """A slot in a map with nobody counted in, for longer than ``late``."""
        now = monotonic()
        seen = {}
        for hub_no, key, slot in self.entries():
            if getattr(slot, "_num", None) != 0:
                continue
            first, _, reported = self.empty_since.get(id(slot), (now, slot, False))
            if not reported and now - first > self.late:
                reported = True
                self.violation("empty slot", "hub %d id %s: _num 0 for %.2f s, _timeout %r"
                               % (hub_no, label_of(key), now - first,
                                  getattr(slot, "_timeout", None)))
            seen[id(slot)] = (first, slot, reported)
        self.empty_since = seen

    def check_overdue(self):
        now = monotonic()
        for target in self.targets:
            doing = target.doing
            if doing is None or target.reported:
                continue
            since, timeout = target.wait_since, target.wait_timeout
            if since is not None:
                if timeout is not None and now - since > timeout + self.late:
                    target.reported = True
                    self.violation("overdue", "%s in %s(%s) on hub %d: %.2f s into a wait "
                                   "with timeout %s" % (target.name, doing[2], doing[1],
                                                        doing[0], now - since, timeout))
            elif now - target.op_since > self.late:
                target.reported = True
                self.violation("stuck", "%s in %s(%s) on hub %d: %.2f s outside a wait"
                               % (target.name, doing[2], doing[1], doing[0],
                                  now - target.op_since))

    def drain(self):
        """Signals every id until every thread has left its hub call; wakes
        directly whoever the signals cannot reach."""
        def signal_one(hub_no, hub, spec):
            if not self.may_signal(hub, spec):
                return
            try:
                hub.create_signal(spec.key, "closing")
            except BaseException as exc:
                self.violation("escaped " + type(exc).__name__,
                               "closing create_signal(%s): %r" % (spec.label, exc))

        self.close(lambda: any(t.doing is not None for t in self.targets), signal_one,
                   each_round=lambda: self.check_stranded(rescue_only=True))
        for target in self.targets:
            doing = target.doing
            if doing is None:
                continue
            self.violation("hung", "%s still in %s(%s) on hub %d after the closing signals"
                           % (target.name, doing[2], doing[1], doing[0]))
            if target.blocking is not None:
                self.rescue(target, target.blocking)

    def may_signal(self, hub, spec):
        """Whether a closing signal for ``spec`` can take its slot's lock. An
        interrupted threading.Condition can leave it held for good."""
        for key, slot in list(hub._slot_map.items()):
            if label_of(key) != spec.label:
                continue
            cond = getattr(slot, "_cond", None)
            if cond is None or cond.acquire(True, 0.05):
                if cond is not None:
                    cond.release()
                return True
            if cond not in self.held_locks:
                self.held_locks.append(cond)
                with self.lock:
                    self.hazards["lock left held"] += 1
                if self.judged:
                    self.violation("lock left held", "hub %d id %s: the slot's lock is held "
                                   "after the storm" % (self.hubs.index(hub), spec.label))
            return False
        return True

    def verdict_at_end(self):
        """Once every thread is done: whatever is still in a map is stale.  The next
        wait on its id must not be governed by it, and must leave the map empty."""
        for hub_no, key, slot in self.entries():
            self.mark_stale(hub_no, key, slot)
            try:
                self.hubs[hub_no].wait_for_signal(key, 0)
            except BaseException as exc:
                self.violation("escaped " + type(exc).__name__,
                               "closing wait_for_signal(%s): %r" % (label_of(key), exc))
        for hub_no, key, slot in self.entries():
            self.violation("left in map", "hub %d id %s: _num %r, _timeout %r" % (
                hub_no, label_of(key), getattr(slot, "_num", None),
                getattr(slot, "_timeout", None)))


def run(hub="native", seconds=20.0, threads=6, seed=1, hubs=1, hostile=0.8, rate=1000.0,
        late=2.0, switch_interval=1e-4, until=None, switch_in_eq=False, condition="quiet"):
    """One storm; returns a summary dict (see ``report``).

    ``rate``: interrupts per second aimed at each thread.  ``until``: None to
    run for ``seconds``, or the violation kinds that end the run early (empty:
    any kind).  ``switch_in_eq``: also switch threads in the ids'
    ``__eq__`` (see harness.make_ids).
    """
    module = harness.load_hub(hub)
    storm = Storm(module, hub, seed, threads, hubs, hostile, rate, late, until, switch_in_eq,
                  condition)
    saved_threading = module.threading
    module.threading = types.SimpleNamespace(Condition=CONDITIONS[condition])
    old_hook = getattr(sys, "unraisablehook", None)
    if old_hook is not None:
        sys.unraisablehook = storm.unraisable
    try:
        with harness.switch_interval(switch_interval):
            play(storm, seconds)
    finally:
        if old_hook is not None:
            sys.unraisablehook = old_hook
        module.threading = saved_threading
        LOCAL.target = BYSTANDER
    return storm.summary()


def play(storm, seconds):
    """The storm's threads, from the first interrupt to the verdict at the end."""
    seed, late = storm.seed, storm.late
    main = storm.targets[0]
    previous = None
    try:
        watchers = [threading.Thread(target=storm.monitor, name="storm-monitor"),
                    threading.Thread(target=storm.inject, name="storm-injector",
                                     args=(random.Random(seed * 7919 + 1),))]
        workers = [threading.Thread(target=storm.work, name=t.name,
                                    args=(t, harness.rng_for(seed, n)))
                   for n, t in enumerate(storm.targets[1:], 1)]
        for thread in watchers + workers:
            thread.daemon = True
            thread.start()
        previous = storm.start_timer(random.Random(seed * 7919 + 2))
        # The main thread waits and signals too, under the timer's interrupts.
        timer = threading.Timer(seconds, storm.stop.set)
        timer.daemon = True
        timer.start()
        storm.work(main, harness.rng_for(seed, 0))
        timer.cancel()
        storm.main_done.set()
        signal.setitimer(signal.ITIMER_REAL, 0)
        for thread in watchers + workers:
            thread.join(LONGEST_TIMEOUT + 2 * late + 5.0)
        alive = [t.name for t in watchers + workers if t.is_alive()]
        if alive:
            storm.violation("hung", "threads that never ended: %s" % ", ".join(alive))
        storm.verdict_at_end()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        if previous is not None:
            signal.signal(signal.SIGALRM, previous)


def report(summary, out=sys.stdout):
    s = summary
    counts = s["counts"]
    write = out.write
    write("storm on hub %s, seed %d, %s condition: %d threads (the main thread one of them) "
          "on %d hubs, %.1f s\n" % (s["hub"], s["seed"], s["condition"], s["threads"],
                                    s["hubs"], s["seconds"]))
    calls = ["wait_for_signal", "create_signal", "reset_timeout"]
    write("calls: %s\n" % ", ".join(
        "%s %d (%d interrupted)" % (c, counts.get(c, 0) + counts.get(c + " interrupted", 0),
                                    counts.get(c + " interrupted", 0)) for c in calls))
    write("interrupts: %d sent, %d held back by the condition (%d of them ended a wait), "
          "%d dropped outside a call\n"
          % (counts.get("sent", 0), counts.get("held back", 0),
             counts.get("ended a wait", 0), counts.get("dropped outside a call", 0)))
    write("stale slots seen: %d (left by a retirement whose removal kept failing, or by a "
          "fault)\n" % s["stale slots"])
    for line in s["stale details"]:
        write("  - %s\n" % line)
    for what, n in sorted(s["unraisable"].items()):
        write("exceptions the interpreter dropped: %d x %s\n" % (n, what))
    if not s["judged"]:
        write("hazards of the condition's own code: %d%s\n" % (
            sum(s["hazards"].values()),
            "".join("\n  %s: %d" % kv for kv in sorted(s["hazards"].items()))))
    harness.write_violations(s, out, "" if s["judged"] else
                             " (not judged: the condition's own code was interrupted too)")


def main(argv=None):
    options = harness.parser(__doc__, 6, "worker threads besides main", False,
                             "stranded, 'governed by a stale slot', 'escaped KeyError', ...")
    options.add_argument("--rate", type=float, default=1000.0,
                         help="interrupts per second aimed at each thread")
    options.add_argument("--condition", choices=sorted(CONDITIONS), default="quiet")
    return harness.main("storm", run, report, options, argv)


if __name__ == "__main__":
    harness.entry(main)
