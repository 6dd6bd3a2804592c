"""The double-fault search, run in a child process by test_double_faults.py.

    python double_fault_child.py [--reference] [--stop-after N] MODE OP [OP ...] [--after CASE]

Each operation of the hub runs with a fault injected at point i, and then,
for every point j that the run with only that fault went on to reach (the
cleanup that follows it), again with a second fault at point j.  MODE says
what the points are and how they fail:

    ticks   the Python code the hub calls: the id's __hash__ and __eq__,
            Slots(), threading.Condition(), the condition's __enter__,
            __exit__, wait and notify_all, and the truth of wait's answer.
            Each fault is either raised by Python code ("py") or by the
            interpreter's own C code ("c": a str from __hash__, an __eq__ or
            wait answer whose __bool__ returns no bool, int() of a bad
            literal elsewhere), which before 3.12 is stored unnormalised.
    counts  the same, with a waiter count of a Python type whose +=, -=
            and == 0 are ticks too; each of them runs once, as in the
            Python hub, so a failed one leaves what the Python hub leaves.
    mixed   a fault at a tick, then allocation number j counted from it.
    allocs  allocation number i of the operation, then number j after it
            (the alloc_faults helper module numbers and fails them).

Lines on stdout: "try CASE" before each case, "bad CASE WHAT" for a broken
promise, "note CASE WHAT" for a fault of the interpreter's own code (not the
hub's), and "done MODE OP CASES" at the end of an operation.  A CASE reads
OP:KIND_I:I:KIND_J:J, with J 0 for the single fault.  After a crash the
parent starts a new child with --after the case that crashed.

--reference searches the Python hub of tests/support/ instead (with that folder
on PYTHONPATH), the control that shows whether a failure is the interpreter's own; --stop-after N ends the search
after N cases, to bisect damage that shows only when the process ends.
"""
import gc
import os
import sys
import threading
import time
import traceback
import types

import tavrik.pypack.system.event as event

try:
    import alloc_faults
except ImportError:
    alloc_faults = None

LONG = 30
OrigSlots = event.Slots


def say(*words):
    # os.write: unbuffered, so the last "try" is out before a crash.
    os.write(1, (" ".join(str(w) for w in words) + "\n").encode())


def wait_until(predicate, what):
    deadline = time.time() + LONG
    while not predicate():
        if time.time() > deadline:
            raise AssertionError("not reached: " + what)
        time.sleep(0.0005)


class Boom(Exception):
    pass


# --- the plan of one case ------------------------------------------------------

class Fault(object):
    """One planned fault: its kind, and its point counted from the previous fault."""

    def __init__(self, kind, at):
        self.kind = kind      # "py", "c" or "alloc"
        self.at = at
        self.fired = False
        self.site = None      # where a tick fault fired
        self.raised = None    # the exception object of a "py" fault
        self.tag = None       # what names a "c" fault in its message
        self.type = None      # and the type the interpreter raises for it


class Plan(object):
    """The faults of the running case, and the ticks seen since it started."""

    def __init__(self):
        self.armed = False
        self.paused = False
        self.thread = None
        self.faults = []
        self.ticks = 0        # ticks counted towards the pending tick fault
        self.sites = []       # every tick's site, in order
        self.sites_after = None   # index in sites just after the last fault fired
        self.counting = False     # whether the allocation helper numbers allocations

    def start(self, faults, counting):
        self.faults = faults
        self.counting = counting
        self.ticks = 0
        self.sites = []
        self.sites_after = None
        self.thread = threading.current_thread()
        self.paused = False
        self.armed = True

    def pending(self):
        for fault in self.faults:
            if not fault.fired:
                return fault
        return None

    def tick(self, site):
        """Returns the fault to raise at this tick, or None."""
        if not self.armed or self.paused or threading.current_thread() is not self.thread:
            return None
        self.sites.append(site)
        fault = self.pending()
        if fault is None or fault.kind == "alloc":
            return None
        self.ticks += 1
        if self.ticks != fault.at:
            return None
        self.fired(fault)
        fault.site = site
        return fault

    def fired(self, fault):
        fault.fired = True
        self.ticks = 0
        self.sites_after = len(self.sites)
        if self.counting:
            # allocations are counted from here, and a planned one fails
            following = self.pending()
            alloc_faults.fail_later(following.at if following is not None else 0)


PLAN = Plan()
TAG_TYPES = {}


def tag_type(n):
    """A class whose name marks fault number n in the interpreter's message."""
    if n not in TAG_TYPES:
        TAG_TYPES[n] = type("fault%d" % n, (object,), {})
    return TAG_TYPES[n]


def fault_number(fault):
    return PLAN.faults.index(fault) + 1


def raise_at(site):
    """Raises the fault planned for this tick, if any (for sites with no result to spoil)."""
    fault = PLAN.tick(site)
    if fault is None:
        return
    if fault.kind == "py":
        fault.raised = Boom("%s, fault %d" % (site, fault_number(fault)))
        raise fault.raised
    fault.tag, fault.type = "'fault%d'" % fault_number(fault), ValueError
    int("fault%d" % fault_number(fault))    # ValueError, set by the interpreter


class BadTruth(object):
    """An answer whose __bool__ returns an instance of a tag class."""

    def __init__(self, n):
        self.n = n

    def __bool__(self):
        return tag_type(self.n)()


# The interpreter's TypeError for a __bool__ that returns no bool names the type of
# what it returned, in each version's own words.
TRUTH_RESULT_ERROR = ("must return a bool, not fault%d" if sys.version_info >= (3, 15)
                      else "should return bool, returned fault%d")


def spoiled_truth(site, value, direct=False):
    """``value``, or what makes its truth test fail at this tick; ``direct`` for
    the result of a __bool__ itself."""
    fault = PLAN.tick(site)
    if fault is None:
        return value
    if fault.kind == "py":
        fault.raised = Boom("%s, fault %d" % (site, fault_number(fault)))
        raise fault.raised
    fault.tag, fault.type = TRUTH_RESULT_ERROR % fault_number(fault), TypeError
    if direct:
        return tag_type(fault_number(fault))()
    return BadTruth(fault_number(fault))


# --- instrumented ids, slots and conditions --------------------------------------

class Key(object):
    """Ids equal by name; ``hashed`` picks the hash, so a decoy can share it."""

    def __init__(self, name, hashed="k"):
        self.name = name
        self.hashed = hashed

    def __hash__(self):
        fault = PLAN.tick("__hash__")
        if fault is not None:
            if fault.kind == "py":
                fault.raised = Boom("__hash__, fault %d" % fault_number(fault))
                raise fault.raised
            fault.tag, fault.type = "__hash__ method should return an integer", TypeError
            return "not an int"
        return hash(self.hashed)

    def __eq__(self, other):
        same = isinstance(other, Key) and other.name == self.name
        return spoiled_truth("__eq__", same)

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return "Key(%r)" % self.name


class Count(int):
    """The waiter count, its steps and its test against 0 being ticks."""

    def __iadd__(self, other):
        raise_at("_num+=")
        return Count(int(self) + other)

    def __isub__(self, other):
        raise_at("_num-=")
        return Count(int(self) - other)

    def __eq__(self, other):
        return spoiled_truth("_num==", int(self) == other)

    __hash__ = int.__hash__


# Whether the waiter count is a Count (mode "counts") or the hub's own int.
COUNT_TICKS = False


class TickSlots(OrigSlots):
    def __init__(self, *args):
        raise_at("Slots()")
        self.__class__.__bases__[0].__init__(self, *args)
        if COUNT_TICKS:
            self._num = Count(0)


class Answer(object):
    """What wait returns: its truth is a tick."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return spoiled_truth("bool(wait)", self.value, direct=True)


class TickCondition(threading.Condition):
    deliver = None    # set by the signalled wait: delivers the signal from inside wait

    def __init__(self, *args):
        raise_at("Condition()")
        threading.Condition.__init__(self, *args)

    def __enter__(self):
        raise_at("__enter__")
        return threading.Condition.__enter__(self)

    def __exit__(self, *exc):
        # The lock goes first: a condition failing after its own work.
        result = threading.Condition.__exit__(self, *exc)
        raise_at("__exit__")
        return result

    waited = False

    def wait(self, timeout=None):
        raise_at("wait")
        if not (PLAN.armed and threading.current_thread() is PLAN.thread):
            self.waited = True
            return threading.Condition.wait(self, timeout)
        if TickCondition.deliver is not None:
            TickCondition.deliver()
            return Answer(True)
        return Answer(threading.Condition.wait(self, timeout))

    def notify_all(self):
        raise_at("notify_all")
        return threading.Condition.notify_all(self)


def quietly(func, *args):
    """Runs func with no ticks counted and no allocation numbered."""
    PLAN.paused = True
    if alloc_faults is not None:
        alloc_faults.pause(True)
    try:
        return func(*args)
    finally:
        if alloc_faults is not None:
            alloc_faults.pause(False)
        PLAN.paused = False


# --- the operations ------------------------------------------------------------------

class Setup(object):
    """A hub with a decoy slot (same hash, other id, so every lookup compares) and,
    for some operations, a slot of the id with one waiter counted in (no thread)."""

    def __init__(self, op):
        self.op = op
        self.hub = event.Event()
        self.key = Key("k")
        self.decoy = Key("decoy")
        self.decoy_slot = quietly(TickSlots, self.decoy, LONG)
        self.decoy_slot._num = Count(1) if COUNT_TICKS else 1
        self.hub._slot_map[self.decoy] = self.decoy_slot
        self.live = None
        if op in ("create_signal", "reset_timeout", "wait-joins"):
            # stored under an equal id of its own, so the operation's id is compared
            self.live = quietly(TickSlots, Key("k"), 0)
            self.live._num = Count(1) if COUNT_TICKS else 1
            self.hub._slot_map[Key("k")] = self.live

    def run(self):
        hub, key = self.hub, self.key
        op = self.op
        if op == "wait-expires" or op == "wait-joins":
            return hub.wait_for_signal(key, 0)
        if op == "wait-signalled":
            return hub.wait_for_signal(key, LONG)
        if op == "create_signal":
            return hub.create_signal(key, "payload")
        if op == "reset_timeout":
            return hub.reset_timeout(key, 5)
        if op == "Slots":
            return OrigSlots(key, 0)
        if op == "Event":
            return event.Event()
        raise ValueError(op)


def deliver_for(setup):
    def deliver():
        quietly(setup.hub.create_signal, Key("k"), "payload")
    return deliver


OPS = ["wait-expires", "wait-signalled", "wait-joins", "create_signal", "reset_timeout",
       "Slots", "Event"]


class Outcome(object):
    def __init__(self, setup, result, error, faults, numbered):
        self.setup = setup
        self.result = result
        self.error = error
        self.faults = faults
        self.fired = [f for f in faults if f.fired]
        self.numbered = numbered      # allocations after the last fault (or in all)
        self.sites_after = [] if PLAN.sites_after is None else PLAN.sites[PLAN.sites_after:]


def run_case(mode, op, faults):
    setup = Setup(op)
    TickCondition.deliver = deliver_for(setup) if op == "wait-signalled" else None
    gc.collect()
    result = error = None
    counting = mode in ("mixed", "allocs")
    if counting:
        first = faults[0]
        points = []
        if first.kind == "alloc":
            points = [first.at] + [first.at + f.at for f in faults[1:]]
    PLAN.start(faults, counting)
    if counting:
        alloc_faults.arm(points)
    try:
        result = setup.run()
    except BaseException as exc:
        error = exc
    finally:
        PLAN.armed = False
        numbered = 0
        if counting:
            numbered, failed, mark = alloc_faults.disarm()
            if faults[0].kind == "alloc":
                for fault, point in zip(faults, points):
                    fault.fired = point in failed
                mark = faults[0].at if faults[0].fired else numbered
            elif len(faults) > 1:
                faults[1].fired = bool(failed)
            numbered -= mark
        TickCondition.deliver = None
    return Outcome(setup, result, error, faults, numbered)


# --- the verdict -------------------------------------------------------------------------

def matches(error, fault):
    if error is None:
        return False
    if fault.kind == "py":
        return error is fault.raised
    if fault.kind == "c":
        # An empty message: the interpreter raised it, but could not allocate its text.
        return fault.tag is not None and (fault.tag in str(error) or (
            type(error) is fault.type and str(error) == ""))
    # a failed allocation, or the failed lock allocation of threading.Condition
    return isinstance(error, MemoryError) or str(error) == "can't allocate lock"


def context_chain(error):
    seen = []
    error = error.__context__
    while error is not None and len(seen) < 10:
        seen.append(error)
        error = error.__context__
    return seen


def verdict_on_error(outcome):
    """What is wrong with the exception that propagated, or None."""
    error, fired = outcome.error, outcome.fired
    if isinstance(error, (SystemError, KeyError, AssertionError)):
        return "raised-%s:%r" % (type(error).__name__, str(error)[:80])
    if not fired:
        if error is not None:
            return "raised-without-a-fault:%s" % type(error).__name__
        return None
    first = fired[0]
    if error is None:
        # The interpreter itself may recover from a failed allocation.
        return None if first.kind == "alloc" else "fault-swallowed"
    if len(fired) == 1:
        if not matches(error, first):
            return "not-the-original:%s:%r" % (type(error).__name__, str(error)[:60])
        if first.kind == "py" and error.__context__ is not None:
            return "original-changed:context-%s" % type(error.__context__).__name__
        return None
    second = fired[1]
    if matches(error, second):
        # The cleanup failed: its error, with the original as its context.
        chain = context_chain(error)
        if first.kind == "alloc" or second.kind == "alloc":
            if any(matches(e, first) for e in chain):
                return None
        elif chain and matches(chain[0], first):
            return None
    if matches(error, first):
        # The original, unchanged: the failed step must have been retried.
        if first.kind == "py" and error.__context__ is not None:
            return "original-changed:context-%s" % type(error.__context__).__name__
        if second.kind == "alloc" or second.site in outcome.sites_after:
            return None
        return "cleanup-error-lost:%s" % second.site
    if matches(error, second):
        return "cleanup-error-without-the-original-as-context"
    return "neither-fault:%s:%r" % (type(error).__name__, str(error)[:60])


def interpreter_note(outcome):
    """A failure that lies in the interpreter's own code, or None."""
    error = outcome.error
    if error is None or not any(f.kind == "alloc" for f in outcome.fired):
        return None
    # The interpreter's own messages for a failure without an exception: an
    # instruction of Python code (ceval), or a Python function of ours that
    # returned without one.  The hub's functions are named in their own message.
    tb = traceback.extract_tb(error.__traceback__)
    where = tb[-1][2] if tb else None
    if where in TICK_FUNCTIONS and tb[-1][0] == THIS_FILE and isinstance(error, MemoryError) \
            and not any(matches(e, outcome.fired[0]) for e in [error] + context_chain(error)):
        # The allocation failed in our tick's own Python code, while it raised.
        return "the-original-could-not-be-raised"
    if outcome.fired[0].kind != "alloc" and len(outcome.fired) == 2 \
            and isinstance(error, MemoryError) \
            and not any(matches(e, outcome.fired[0]) for e in context_chain(error)):
        # Raising the original takes allocations of the interpreter's own (the
        # exception, its message, its traceback); the one that failed may be one
        # of them.  Whether the hub keeps the original as the context of its
        # cleanup's error is judged in the "ticks" mode.
        return "the-original-could-not-be-raised"
    if tb and tb[-1][0] == threading.__file__ and not isinstance(error, SystemError) \
            and not any(matches(error, f) for f in outcome.fired):
        return "threading.Condition-failed:" + tb[-1][2]
    text = str(error)
    if isinstance(error, SystemError) and (
            text in ("error return without exception set", "")
            or text.startswith("_PyEval_EvalFrameDefault returned NULL without setting")
            or (text.startswith("<function ") and "without setting an exception" in text
                and not text.startswith(("<function Event.", "<function Slots.")))):
        return "interpreter-lost-the-exception: " + text.split(" at 0x")[0]
    return None


THIS_FILE = __file__
TICK_FUNCTIONS = {"raise_at", "spoiled_truth", "__hash__", "__eq__", "__bool__", "__iadd__",
                  "__isub__", "__init__", "__enter__", "__exit__", "wait", "notify_all", "tick",
                  "fired", "pending", "tag_type", "fault_number"}


def check_state(case, outcome, note=None):
    """The map, the counts, the locks, then a new wait and signal on the id."""
    setup = outcome.setup
    hub, key = setup.hub, setup.key
    if setup.op in ("Slots", "Event"):
        if outcome.error is None and setup.op == "Event" and outcome.result._slot_map != {}:
            say("bad", case, "new-hub-not-empty")
        setup.hub._slot_map.pop(setup.decoy, None)
        next_round(case, event.Event(), key)
        return
    smap = hub._slot_map
    # A count of a Python type is changed and tested once, as the statements are:
    # when its `-= 1` failed, the waiter stays counted, as in the Python hub; when
    # its `== 0` failed, the slot stays until the next waiter finds it empty.
    fired_at = {f.site for f in outcome.fired}
    stays_counted = COUNT_TICKS and "_num-=" in fired_at
    undecided = COUNT_TICKS and "_num==" in fired_at
    if smap.get(setup.decoy) is not setup.decoy_slot or setup.decoy_slot._num != 1:
        say("bad", case, "decoy-slot-touched")
    ids = [k for k in smap if k is not setup.decoy]
    if any(k != key for k in ids) or len(ids) > 1:
        say("bad", case, "map-holds", ids)
    slot = smap.get(key)
    for held in {id(s): s for s in (slot, setup.live) if s is not None}.values():
        if held._cond._is_owned():
            tb = traceback.extract_tb(outcome.error.__traceback__) if outcome.error else []
            # threading.Condition.__exit__ (or ours around it) failing before it
            # released: the condition's fault, not the hub's.
            alloc = any(f.kind == "alloc" for f in outcome.fired)
            if tb and (tb[-1][0] == threading.__file__
                       or (tb[-1][0] == THIS_FILE and tb[-1][2] == "__exit__")):
                say("note", case, "threading.Condition-kept-its-lock")
            elif note is not None:
                say("note", case, "condition-lock-left-held-after:" + note)
            elif alloc and isinstance(outcome.error, MemoryError) \
                    and "__exit__" not in PLAN.sites:
                # __exit__ never ran: the interpreter could not make its frame
                # (the Python hub of tests/support/ shows the same).
                say("note", case, "no-memory-for-the-frame-of-__exit__")
            else:
                say("bad", case, "condition-lock-left-held")
            held._cond.release()
    if setup.live is not None:
        if slot is not setup.live or int(slot._num) != (2 if stays_counted else 1):
            say("bad", case, "live-slot", slot is setup.live,
                None if slot is None else slot._num, "|", describe(outcome))
        del smap[key]
    elif slot is not None:
        # Nobody waits: no slot may stay, unless its removal kept failing; even
        # then no later wait may be governed by it.
        kept_failing = len(outcome.fired) == 2 and outcome.error is not None \
            and matches(outcome.error, outcome.fired[1])
        if stays_counted:
            if int(slot._num) != 1:
                say("bad", case, "count-step-repeated", slot._num, "|", describe(outcome))
        elif not (kept_failing or undecided):
            say("bad", case, "stale-slot", slot._num, "|", describe(outcome))
        # A later wait that joined it would wait on its condition.
        slot._timeout = 0
        slot._cond.waited = False
        hub.wait_for_signal(key, 0)
        if slot._cond.waited and not stays_counted:
            say("bad", case, "later-wait-governed-by-stale-slot", "|", describe(outcome))
        smap.pop(key, None)
    elif stays_counted:
        say("bad", case, "count-step-repeated", "|", describe(outcome))
    if setup.op == "wait-signalled" and not outcome.fired and outcome.result != "payload":
        say("bad", case, "got", repr(outcome.result))
    next_round(case, hub, key)
    if set(smap) - {setup.decoy}:
        say("bad", case, "entry-left-after-next-round")


class Runner(object):
    def __init__(self, func, *args):
        self.result = self.error = None
        self.finished = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(func,) + args)
        self.thread.daemon = True
        self.thread.start()

    def run(self, func, *args):
        try:
            self.result = func(*args)
        except BaseException as exc:
            self.error = exc
        finally:
            self.finished.set()


def next_round(case, hub, key):
    waiter = Runner(hub.wait_for_signal, Key("k"), LONG)
    wait_until(lambda: waiter.finished.is_set()
               or (key in hub._slot_map and hub._slot_map[key]._num == 1), "next waiter")
    hub.create_signal(key, "next")
    if not waiter.finished.wait(LONG):
        say("bad", case, "next-waiter-not-woken")
        return
    if (waiter.result, waiter.error) != ("next", None):
        say("bad", case, "next-round", repr(waiter.result), repr(waiter.error))


# --- the search ----------------------------------------------------------------------------

KIND_PAIRS = {
    "ticks": [("py", "py"), ("py", "c"), ("c", "py"), ("c", "c")],
    "counts": [("py", "py"), ("py", "c"), ("c", "py"), ("c", "c")],
    "mixed": [("py", "alloc"), ("c", "alloc")],
    "allocs": [("alloc", "alloc")],
}


def case_name(op, ki, i, kj, j):
    return "%s:%s:%d:%s:%d" % (op, ki, i, kj, j)


def describe(outcome):
    """The faults that fired and the exception chain that propagated, in one word."""
    fired = ",".join("%s@%s" % (f.kind, f.site or "alloc") for f in outcome.fired)
    chain = []
    error = outcome.error
    while error is not None and len(chain) < 4:
        chain.append(type(error).__name__)
        error = error.__context__
    return "fired=%s raised=%s" % (fired, "<-".join(chain) or "nothing")


def judge(case, outcome):
    note = interpreter_note(outcome)
    if note is not None:
        say("note", case, note)
    else:
        what = verdict_on_error(outcome)
        if what is not None:
            say("bad", case, what, "|", describe(outcome))
    check_state(case, outcome, note)


def later_points(outcome, kind_j):
    """How many points of kind_j the run reached after its fault."""
    if kind_j == "alloc":
        return outcome.numbered
    return sum(1 for site in outcome.sites_after)


STOP_AFTER = [None]


def stop_if_due():
    """With --stop-after N, ends the search before its N+1-th case: a damage
    that shows only when the process ends can be bisected to its case."""
    if STOP_AFTER[0] is not None:
        STOP_AFTER[0] -= 1
        if STOP_AFTER[0] < 0:
            say("stopped")
            sys.exit(0)


def search(mode, op, after):
    """Every case of ``op`` in order, starting after ``after`` ((pair, i, j) or None)."""
    cases = 0
    for pair, (ki, kj) in enumerate(KIND_PAIRS[mode]):
        if after is not None and pair < after[0]:
            continue
        resume = after[1:] if after is not None and pair == after[0] else None
        i = resume[0] if resume else 1
        while True:
            single = case_name(op, ki, i, kj, 0)
            if resume is not None and resume[1] == 0:
                resume = None   # the single fault at i ended the last child
                i += 1
                continue
            if resume is None:
                say("try", single)
                stop_if_due()
            outcome = run_case(mode, op, [Fault(ki, i)])
            if not outcome.fired:
                break
            if resume is None:
                judge(single, outcome)
                cases += 1
            first_j = resume[1] + 1 if resume else 1
            resume = None
            for j in range(first_j, later_points(outcome, kj) + 1):
                double = case_name(op, ki, i, kj, j)
                say("try", double)
                stop_if_due()
                judge(double, run_case(mode, op, [Fault(ki, i), Fault(kj, j)]))
                cases += 1
            i += 1
    say("done", mode, op, cases)


def use_reference_hub():
    """Searches the Python hub of tests/support/ instead: the control that tells the
    interpreter's own failures from the module's."""
    global event, OrigSlots
    import reference_hub
    event = reference_hub
    OrigSlots = reference_hub.Slots
    TickSlots.__bases__ = (reference_hub.Slots,)


def main(argv):
    if argv[0] == "--reference":
        use_reference_hub()
        argv = argv[1:]
    if argv[0] == "--stop-after":
        STOP_AFTER[0] = int(argv[1])
        argv = argv[2:]
    mode, ops = argv[0], argv[1:]
    after = None
    if "--after" in ops:
        where = ops.index("--after")
        after_case = ops[where + 1]
        ops = ops[:where]
        after_op, ki, i, kj, j = after_case.split(":")
        ops = ops[ops.index(after_op):]
        after = (KIND_PAIRS[mode].index((ki, kj)), int(i), int(j))
    if mode in ("mixed", "allocs") and alloc_faults is None:
        say("unavailable")
        return
    global COUNT_TICKS
    COUNT_TICKS = mode == "counts"
    event.threading = types.SimpleNamespace(Condition=TickCondition)
    event.Slots = TickSlots
    sys.setswitchinterval(60)
    for n, op in enumerate(ops):
        search(mode, op, after if n == 0 else None)


if __name__ == "__main__":
    main(sys.argv[1:])
