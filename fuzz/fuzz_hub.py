"""Coverage-guided fuzzing of the signal hub (atheris, libFuzzer).

Each input is a program: its bytes pick a sequence of hub operations (waits
with various timeouts, signals, resets, direct `Slots(...)` calls, calls with
odd argument forms, waits in other threads) and arm faults in the objects the
hub calls into.  Ids, payloads, conditions, the slot class and the slot map
are stand-ins whose `__hash__`, `__eq__`, `__bool__`, `__enter__`,
`__exit__`, `wait`, `notify_all` and release (`__del__`) can, at a chosen
call, raise a Python exception, make the interpreter's own C code raise, give
the interpreter lock to another thread, call back into the hub, or replace an
instance dict.

After the program the faults are switched off and the verdict is taken:

- no call ever raised SystemError, and every exception that escaped a hub
  call is one the armed faults can cause (no KeyError, no RuntimeError from a
  condition used unheld, ...);
- a call rejected by a plain Python function of the same signature is
  rejected by the hub too, and the other way round;
- every waiter thread ends once its id is signalled (none is stranded on a
  slot that left the map) and returns None or a payload sent to its id;
- no slot is left in the map with nobody counted in, a wait with timeout 0
  returns at once, and a wait and a signal on each id meet.

A broken verdict raises `Finding`, which libFuzzer reports as a crash and
saves the input; so do sanitizer reports and crashes of the process.

    python fuzz/fuzz_hub.py NEW_CORPUS fuzz/corpus -max_total_time=60
    python fuzz/fuzz_hub.py crash-FILE                 # run one input again
    python fuzz/fuzz_hub.py --trace FILE               # run it without libFuzzer, print its program

Run it through `nox -s fuzz`, which builds the instrumented module and
preloads the runtime that the instrumented build needs.
"""
import enum
import gc
import os
import sys
import threading
import time
import types

import tavrik.pypack.system.event as event_module

ORIGINAL_SLOTS = event_module.Slots
ORIGINAL_THREADING = event_module.threading
REAL_CONDITION = threading.Condition
MAIN = threading.main_thread()


class Finding(AssertionError):
    """A verdict the hub broke."""


class Boom(Exception):
    """What a fault raises when it raises Python's way."""


class Interrupt(BaseException):
    """A fault shaped like KeyboardInterrupt: not an Exception."""


# --- the input's bytes -----------------------------------------------------


class Bytes(object):
    """Reads an input; past its end every read gives 0."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            self.pos += 1
            return 0
        value = self.data[self.pos]
        self.pos += 1
        return value

    def pick(self, seq):
        return seq[self.byte() % len(seq)]

    def more(self):
        return self.pos < len(self.data)


# --- faults ------------------------------------------------------------------

NOTHING = object()


class Run(object):
    """What one input has set up; the faults consult it."""

    def __init__(self):
        self.armed = False
        self.hub = None
        self.keys = []
        self.errors = []  # (where, exception) of every escaped exception
        self.allowed = {Boom, Interrupt, TypeError, ValueError, ZeroDivisionError,
                        UnboundLocalError}
        self.exempt = set()  # key indexes whose removal may fail for good
        self.used = set()  # key indexes the program touched
        self.map_fails_for_good = False
        self.trace = []
        self.local = threading.local()

    def note(self, text):
        self.trace.append(text)


RUN = Run()


class BadBool(object):
    """A comparison or wait result whose truth test fails in the interpreter."""

    def __init__(self, how):
        self.how = how

    def __bool__(self):
        if self.how == 0:
            raise Boom("__bool__")
        return 2  # the interpreter's TypeError: __bool__ should return bool


def in_callback():
    return getattr(RUN.local, "depth", 0) > 0


def call_back(choice):
    """Calls into the hub from inside a fault; its own errors are recorded."""
    # Only the main thread calls back: a thread that blocked on a second
    # condition while holding its first could deadlock with another doing the
    # same the other way round, a hazard of the caller's code, not of the hub.
    if in_callback() or RUN.hub is None or threading.current_thread() is not MAIN:
        return
    RUN.local.depth = 1
    try:
        short = RUN.keys[SHORT_FROM + choice % (len(RUN.keys) - SHORT_FROM)]
        what = choice // 7 % 4
        if what == 0:
            RUN.hub.wait_for_signal(short, 0)
        elif what == 1:
            RUN.hub.create_signal(RUN.keys[choice % len(RUN.keys)], Payload(choice % len(RUN.keys)))
        elif what == 2:
            RUN.hub.reset_timeout(short, 0.001)
        else:
            RUN.hub.wait_for_signal(short, 0.0005)
    except BaseException as exc:  # judged with every other escaped exception
        RUN.errors.append(("callback", exc))
    finally:
        RUN.local.depth = 0


def replace_dicts(choice):
    """Gives the hub, or a live slot, a fresh instance dict with the same entries."""
    hub = RUN.hub
    if hub is None:
        return
    # Copying hashes the planted keys: no fault of theirs may fire here.
    armed, RUN.armed = RUN.armed, False
    try:
        if choice % 2 == 0:
            hub.__dict__ = dict(hub.__dict__)
            return
        slots = list(dict.values(hub._slot_map)) if isinstance(hub._slot_map, dict) else []
        for slot in slots[:1]:
            slot.__dict__ = dict(slot.__dict__)
    finally:
        RUN.armed = armed


# Actions a fault can take, by number; each gets the call's method name.  An
# action returns NOTHING to let the call go on as usual, or a value to return.
def act_raise(method, choice):
    raise Boom(method)


def act_interrupt(method, choice):
    raise Interrupt(method)


def act_native_error(method, choice):
    # An error the interpreter's own C code raises (stored unnormalised before 3.12).
    if method == "hash":
        return "not an int"
    if method in ("eq", "wait", "exit", "ge"):
        return BadBool(1)
    int("not a number")


def act_bad_bool(method, choice):
    if method in ("eq", "wait", "exit", "ge"):
        return BadBool(0)
    return NOTHING


def act_switch(method, choice):
    time.sleep(0)
    return NOTHING


def act_call_back(method, choice):
    call_back(choice)
    return NOTHING


def act_replace_dicts(method, choice):
    replace_dicts(choice)
    return NOTHING


def act_swallow(method, choice):
    return True if method == "exit" else NOTHING


ACTIONS = [act_raise, act_interrupt, act_native_error, act_bad_bool, act_switch,
           act_call_back, act_replace_dicts, act_swallow]


class Actor(object):
    """The fault plan of one stand-in: per method, the calls at which to act."""

    def __init__(self, name):
        self.name = name
        self.calls = {}
        self.triggers = {}  # method -> {call number: (action, choice)}
        self.persistent = {}  # method -> (first call, action, choice)

    def arm(self, method, after, action, choice, persistent):
        at = self.calls.get(method, 0) + after
        if persistent:
            self.persistent[method] = (at, action, choice)
        else:
            self.triggers.setdefault(method, {})[at] = (action, choice)

    def fire(self, method):
        if not RUN.armed:
            return NOTHING
        n = self.calls.get(method, 0)
        self.calls[method] = n + 1
        planned = self.triggers.get(method, {}).get(n)
        if planned is None and method in self.persistent:
            first, action, choice = self.persistent[method]
            if n >= first:
                planned = (action, choice)
        if planned is None:
            return NOTHING
        action, choice = planned
        return ACTIONS[action](method, choice)


# --- the stand-ins -------------------------------------------------------------


class Key(object):
    """A signal id with Python hash and equality, both under a fault plan."""

    def __init__(self, index, actor, collide=None):
        self.index = index
        self.actor = actor
        self.collide = collide

    def __hash__(self):
        answer = self.actor.fire("hash")
        if answer is not NOTHING:
            return answer
        return hash(self.collide) if self.collide is not None else hash(("key", self.index))

    def __eq__(self, other):
        answer = self.actor.fire("eq")
        if answer is not NOTHING:
            return answer
        if isinstance(other, Key):
            return self.index == other.index
        return NotImplemented

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return "Key(%d%s)" % (self.index, "" if self.collide is None else ", " + self.collide)


class Color(enum.Enum):
    RED = 1


class Payload(object):
    """A payload tagged with its id's index; its release is under a fault plan."""

    actor = None

    def __init__(self, index):
        self.index = index

    def __del__(self):
        actor = Payload.actor
        if actor is not None:
            actor.fire("release")

    def __repr__(self):
        return "Payload(%d)" % self.index


class FaultyTimeout(int):
    """An int subclass, so the hub compares it with 0 through its __ge__."""

    actor = None

    def __ge__(self, other):
        answer = FaultyTimeout.actor.fire("ge") if FaultyTimeout.actor else NOTHING
        return int(self) >= other if answer is NOTHING else answer


class FaultyNone(object):
    """Not a number: the hub asks it whether it equals None."""

    actor = None

    def __eq__(self, other):
        answer = FaultyNone.actor.fire("eq") if FaultyNone.actor else NOTHING
        return False if answer is NOTHING else answer

    __hash__ = object.__hash__


class FuzzCondition(REAL_CONDITION):
    """threading.Condition with fault points before acquiring and after releasing."""

    actor = None

    def __init__(self, *args, **kwargs):
        FuzzCondition.actor.fire("init")
        REAL_CONDITION.__init__(self, *args, **kwargs)

    def __enter__(self):
        FuzzCondition.actor.fire("enter")  # nothing held yet
        return REAL_CONDITION.__enter__(self)

    def __exit__(self, *exc):
        REAL_CONDITION.__exit__(self, *exc)  # released whatever happens next
        answer = FuzzCondition.actor.fire("exit")
        return None if answer is NOTHING else answer

    def wait(self, timeout=None):
        FuzzCondition.actor.fire("wait_before")
        woken = REAL_CONDITION.wait(self, timeout)
        answer = FuzzCondition.actor.fire("wait")
        return woken if answer is NOTHING else answer

    def notify_all(self):
        answer = FuzzCondition.actor.fire("notify_all")
        REAL_CONDITION.notify_all(self)
        return answer

    def __del__(self):
        actor = FuzzCondition.actor
        if actor is not None:
            actor.fire("release")


STAND_IN_THREADING = types.SimpleNamespace(Condition=FuzzCondition)


class FuzzSlots(ORIGINAL_SLOTS):
    """The module's slot class with fault points in its creation, payload and release."""

    actor = None

    def __init__(self, id, timeout=None):
        FuzzSlots.actor.fire("init")
        ORIGINAL_SLOTS.__init__(self, id, timeout)
        FuzzSlots.actor.fire("init_after")

    @property
    def _data(self):
        FuzzSlots.actor.fire("data")
        return self.__dict__.get("_payload")

    @_data.setter
    def _data(self, value):
        self.__dict__["_payload"] = value

    def __del__(self):
        actor = FuzzSlots.actor
        if actor is not None:
            actor.fire("release")


class FuzzMap(dict):
    """A dict subclass: the hub goes through its overridden mapping methods."""

    actor = None

    def _fire(self, method):
        if FuzzMap.actor is not None:
            FuzzMap.actor.fire(method)

    def __contains__(self, key):
        self._fire("contains")
        return dict.__contains__(self, key)

    def __getitem__(self, key):
        self._fire("getitem")
        return dict.__getitem__(self, key)

    def __setitem__(self, key, value):
        self._fire("setitem")
        dict.__setitem__(self, key, value)

    def __delitem__(self, key):
        self._fire("delitem")
        dict.__delitem__(self, key)


class Signature(object):
    """Plain Python functions with the hub's signatures: the binder's reference."""

    def wait_for_signal(self, id, timeout=None):
        pass

    def create_signal(self, id, data):
        pass

    def reset_timeout(self, id, timeout):
        pass


class OddName(str):
    """Equal to the str it was made from, with another hash."""

    def __hash__(self):
        return str.__hash__(self) ^ 0x5A5A

    def __eq__(self, other):
        return str.__eq__(self, other)


# --- the program ------------------------------------------------------------------

# Ids 0 to SHORT_FROM - 1 may be waited on without a limit, by other threads only;
# the rest only ever get finite timeouts, so the main thread may wait on them.
SHORT_FROM = 3
COLLIDE_WITH = [None, None, "_slot_map", "_cond", "_num", "_timeout", "_data"]
METHODS = {
    "key": ["hash", "eq"],
    "cond": ["init", "enter", "exit", "wait_before", "wait", "notify_all", "release"],
    "slots": ["init", "init_after", "data", "release"],
    "map": ["contains", "getitem", "setitem", "delitem"],
    "payload": ["release"],
    "timeout": ["ge", "eq"],
}
LONG_TIMEOUTS = [None, 0.05, 0.01, 0]
SHORT_TIMEOUTS = [0, 0.0, 0.001, 0.0002, False, 0.01]
BAD_TIMEOUTS = [-1, -0.5, float("nan"), "1", None.__class__, 2 ** 70 * -1]


class Worker(object):
    def __init__(self, key_index, func, args):
        self.key_index = key_index
        self.result = None
        self.error = None
        self.func = func
        self.args = args
        self.thread = threading.Thread(target=self.run)
        self.thread.daemon = True

    def run(self):
        try:
            self.result = self.func(*self.args)
        except BaseException as exc:  # judged by the verdict
            self.error = exc


class Program(object):
    def __init__(self, data):
        self.bytes = Bytes(data)
        self.actors = {}
        self.workers = []
        self.payloads = 0

    def actor(self, kind, index=0):
        name = "%s%d" % (kind, index)
        if name not in self.actors:
            self.actors[name] = Actor(name)
        return self.actors[name]

    # The setup: which ids exist, which stand-ins are in place.
    def set_up(self):
        b = self.bytes
        flags = b.byte()
        hub = event_module.Event()
        RUN.hub = hub
        keys = []
        for index in range(2):
            keys.append(Key(index, self.actor("key", index), b.pick(COLLIDE_WITH)))
        keys.append(Color.RED)
        for index in range(3, 5):
            keys.append(Key(index, self.actor("key", index), b.pick(COLLIDE_WITH)))
        keys += [7, "s"]
        RUN.keys = keys
        FuzzCondition.actor = self.actor("cond")
        FuzzSlots.actor = self.actor("slots")
        FuzzMap.actor = self.actor("map")
        Payload.actor = self.actor("payload")
        FaultyTimeout.actor = self.actor("timeout")
        FaultyNone.actor = FaultyTimeout.actor
        if flags & 1:
            event_module.threading = STAND_IN_THREADING
            RUN.note("event.threading = namespace(Condition=FuzzCondition)")
        if flags & 2:
            event_module.Slots = FuzzSlots
            RUN.note("event.Slots = FuzzSlots")
        if flags & 4:
            hub._slot_map = FuzzMap()
            RUN.note("hub._slot_map = FuzzMap()")
        if flags & 8:
            # Keys hashing like an attribute name, stored in the instance dict the
            # hub reads that attribute from.
            for key in keys[:2] + keys[3:5]:
                if key.collide is not None:
                    hub.__dict__[key] = "planted"
                    RUN.note("hub.__dict__[%r] = 'planted'" % key)
        RUN.note("keys: %r" % (keys,))

    def key_index(self):
        index = self.bytes.byte() % len(RUN.keys)
        RUN.used.add(index)
        return index

    def short_index(self):
        index = SHORT_FROM + self.bytes.byte() % (len(RUN.keys) - SHORT_FROM)
        RUN.used.add(index)
        return index

    def timeout(self, short):
        b = self.bytes
        kind = b.byte() % 8
        if kind == 6:
            return b.pick(BAD_TIMEOUTS)
        if kind == 7:
            return FaultyTimeout(0) if b.byte() % 2 else FaultyNone()
        return b.pick(SHORT_TIMEOUTS if short else LONG_TIMEOUTS)

    def call(self, where, func, *args, **kwargs):
        try:
            return func(*args, **kwargs)
        except BaseException as exc:  # judged by the verdict
            RUN.errors.append((where, exc))
            return None

    def step(self):
        b = self.bytes
        hub = RUN.hub
        op = b.byte() % 12
        if op == 0:  # arm a fault
            kind = b.pick(sorted(METHODS))
            actor = self.actor(kind, b.byte() % 5 if kind == "key" else 0)
            method = b.pick(METHODS[kind])
            after = b.byte() % 6
            action_byte = b.byte()
            action = action_byte % len(ACTIONS)
            persistent = action_byte >= 0xF0
            choice = b.byte()
            actor.arm(method, after, action, choice, persistent)
            if persistent and kind == "key":
                RUN.exempt.add(int(actor.name[3:]))
            elif persistent and kind == "map":
                RUN.map_fails_for_good = True
            RUN.note("arm %s.%s at call +%d: %s(%d)%s" % (
                actor.name, method, after, ACTIONS[action].__name__, choice,
                " from then on" if persistent else ""))
        elif op in (1, 2):  # a waiter thread
            index = self.key_index()
            timeout = self.timeout(index >= SHORT_FROM)
            worker = Worker(index, hub.wait_for_signal, (RUN.keys[index], timeout))
            self.workers.append(worker)
            RUN.note("thread: hub.wait_for_signal(%r, %r)" % (RUN.keys[index], timeout))
            worker.thread.start()
            if b.byte() % 2:
                self.settle(index)
        elif op == 3:  # a wait in the main thread
            index = self.short_index()
            timeout = self.timeout(True)
            RUN.note("hub.wait_for_signal(%r, %r)" % (RUN.keys[index], timeout))
            result = self.call("wait", hub.wait_for_signal, RUN.keys[index], timeout)
            self.check_result(index, result)
        elif op in (4, 5):  # a signal
            index = self.key_index()
            payload = Payload(index)
            RUN.note("hub.create_signal(%r, %r)" % (RUN.keys[index], payload))
            if b.byte() % 4 == 0:
                worker = Worker(index, hub.create_signal, (RUN.keys[index], payload))
                self.workers.append(worker)
                worker.thread.start()
            else:
                self.call("signal", hub.create_signal, RUN.keys[index], payload)
            del payload
        elif op == 6:  # a reset
            index = self.key_index()
            timeout = self.timeout(index >= SHORT_FROM)
            RUN.note("hub.reset_timeout(%r, %r)" % (RUN.keys[index], timeout))
            self.call("reset", hub.reset_timeout, RUN.keys[index], timeout)
        elif op == 7:  # a slot made directly
            index = self.key_index()
            RUN.note("event.Slots(%r)" % (RUN.keys[index],))
            self.call("slots", getattr(event_module, "Slots", ORIGINAL_SLOTS), RUN.keys[index], b.pick(SHORT_TIMEOUTS))
        elif op == 8:  # a call with an odd argument form
            self.odd_call()
        elif op == 9:  # module names rebound or deleted
            what = b.byte() % 6
            if what == 0:
                event_module.threading = STAND_IN_THREADING
            elif what == 1:
                event_module.threading = ORIGINAL_THREADING
            elif what == 2:
                event_module.Slots = FuzzSlots
            elif what == 3:
                event_module.Slots = ORIGINAL_SLOTS
            elif what == 4:
                vars(event_module).pop("Slots", None)
                RUN.allowed.add(NameError)
            else:
                vars(event_module).pop("threading", None)
                RUN.allowed.add(NameError)
            RUN.note("module names: %s" % ["threading = namespace", "threading = threading",
                                           "Slots = FuzzSlots", "Slots = Slots",
                                           "del Slots", "del threading"][what])
        elif op == 10:  # instance dicts replaced
            choice = b.byte()
            RUN.note("replace instance dict of %s" % ("hub" if choice % 2 == 0 else "a slot"))
            replace_dicts(choice)
        else:  # let the other threads run
            index = self.key_index()
            RUN.note("settle on %r" % (RUN.keys[index],))
            self.settle(index)

    def settle(self, index):
        """Waits (bounded) until a thread counted in on the id, or every thread ended."""
        deadline = time.monotonic() + 0.2
        while time.monotonic() < deadline:
            if all(not w.thread.is_alive() for w in self.workers):
                return
            slot = safe_entry(RUN.hub, RUN.keys[index])
            if slot is not None and isinstance(getattr(slot, "_num", None), int) \
                    and slot._num > 0:
                return
            time.sleep(0.0005)

    def odd_call(self):
        b = self.bytes
        name = b.pick(["wait_for_signal", "create_signal", "reset_timeout"])
        # An id nobody else uses: the call must not join anyone's slot.
        args = [RUN.hub, 100 + b.byte() % 3, 0][: b.byte() % 4]
        kwargs = {}
        for _ in range(b.byte() % 3):
            keyword = b.pick(["self", "id", "timeout", "data", "other", OddName("id"),
                              OddName("timeout"), OddName("self")])
            kwargs[keyword] = 0 if str(keyword) != "self" else RUN.hub
        if name == "wait_for_signal" and len(args) < 3 and "timeout" not in kwargs:
            kwargs["timeout"] = 0  # never a wait without a limit
        unbound = getattr(event_module.Event, name)
        reference = getattr(Signature, name)
        RUN.note("Event.%s(*%r, **%r)" % (name, args, kwargs))
        try:
            reference(*args, **kwargs)
            expected = None
        except TypeError as exc:
            expected = exc
        # Faults off meanwhile: a TypeError they cause must not pass for the binder's.
        armed, RUN.armed = RUN.armed, False
        try:
            unbound(*args, **kwargs)
            got = None
        except TypeError as exc:
            got = exc
        except BaseException as exc:  # judged by the verdict
            RUN.errors.append(("odd call", exc))
            return
        finally:
            RUN.armed = armed
        if (expected is None) != (got is None):
            raise Finding("Event.%s(*%r, **%r): a Python function %s, the hub %s" % (
                name, args, kwargs,
                "accepts it" if expected is None else "raises %r" % expected,
                "accepts it" if got is None else "raises %r" % got))

    def check_result(self, index, result):
        if result is None or result is True:
            return
        if not isinstance(result, Payload) or result.index != index:
            raise Finding("a wait on %r returned %r" % (RUN.keys[index], result))

    def run(self):
        self.set_up()
        RUN.armed = True
        try:
            while self.bytes.more():
                self.step()
        finally:
            RUN.armed = False
            event_module.Slots = ORIGINAL_SLOTS
            event_module.threading = ORIGINAL_THREADING
        self.verdict()

    # --- the verdict ----------------------------------------------------------

    def verdict(self):
        hub = RUN.hub
        # Every waiter must end once its id is signalled.
        for worker in self.workers:
            deadline = time.monotonic() + 10
            while worker.thread.is_alive() and time.monotonic() < deadline:
                hub.create_signal(RUN.keys[worker.key_index], Payload(worker.key_index))
                worker.thread.join(0.001)
            if worker.thread.is_alive():
                entry = safe_entry(hub, RUN.keys[worker.key_index])
                raise Finding("a waiter on %r is stranded: signals never reach it (map "
                              "entry %r)" % (RUN.keys[worker.key_index], entry))
            if worker.error is not None:
                RUN.errors.append(("thread", worker.error))
            elif worker.func == hub.wait_for_signal:
                self.check_result(worker.key_index, worker.result)
        for where, exc in RUN.errors:
            judge(where, exc)
        errors, RUN.errors = RUN.errors, []
        del errors
        gc.collect()
        for where, exc in RUN.errors:  # raised by releases just now
            judge(where, exc)
        # The hub works again, with nothing left behind: on every id the program
        # used, and on any other id (those of the odd calls) that has a slot.
        checked = [(index, key) for index, key in enumerate(RUN.keys) if index in RUN.used]
        checked += [(-1, key) for key in list(dict.keys(hub._slot_map)) if key not in RUN.keys]
        for index, key in checked:
            slot = safe_entry(hub, key)
            # A removal that failed every time (a fault armed for good) may leave
            # its slot behind; it must not govern the waits below.
            exempt = RUN.map_fails_for_good or index in RUN.exempt
            if slot is not None and not exempt:
                raise Finding("a slot for %r is left with %r counted in" % (
                    key, getattr(slot, "_num", "?")))
            zero = Worker(index, hub.wait_for_signal, (key, 0))
            zero.thread.start()
            zero.thread.join(10)
            if zero.thread.is_alive():
                hub.create_signal(key, None)
                zero.thread.join(10)
                raise Finding("a wait on %r with timeout 0 blocked: a slot nobody waits on "
                              "(%r) governs it" % (key, slot))
            if zero.error is not None:
                raise Finding("a wait on %r raised %r with every fault off" % (key, zero.error))
            meet(hub, index, key)
        left = list(hub._slot_map.items())
        if left:
            raise Finding("slots left in the map: %r" % (left,))


def safe_entry(hub, key):
    try:
        return dict.get(hub._slot_map, key)
    except BaseException:  # a replaced map, a failing hash: no answer
        return None


def judge(where, exc):
    if isinstance(exc, SystemError):
        raise Finding("SystemError from %s: %r" % (where, exc)) from exc
    if not isinstance(exc, tuple(RUN.allowed)):
        raise Finding("%s raised %r, which no armed fault causes" % (where, exc)) from exc


def meet(hub, index, key):
    payload = Payload(index)
    waiter = Worker(index, hub.wait_for_signal, (key, 30))
    waiter.thread.start()
    deadline = time.monotonic() + 10
    while waiter.thread.is_alive() and time.monotonic() < deadline:
        slot = safe_entry(hub, key)
        if slot is not None and slot._num >= 1:
            break
        time.sleep(0.0005)
    hub.create_signal(key, payload)
    waiter.thread.join(10)
    if waiter.thread.is_alive() or waiter.error is not None or waiter.result is not payload:
        hub.create_signal(key, None)
        raise Finding("a wait and a signal on %r did not meet: %r %r" % (
            key, waiter.result, waiter.error))


def unraisable(hook_args):
    # Exceptions in releases (__del__) of the stand-ins: judged like the others.
    RUN.errors.append(("release", hook_args.exc_value))


def test_one_input(data):
    global RUN
    RUN = Run()
    program = Program(data)
    try:
        program.run()
    except Finding:
        sys.stderr.write("program:\n    %s\n" % "\n    ".join(RUN.trace))
        raise
    finally:
        RUN.hub = None
        RUN.keys = []


def trace(path):
    """Runs one input without the fuzzer and prints its program."""
    with open(path, "rb") as f:
        data = f.read()
    test_one_input(data)
    sys.__stdout__.write("program:\n    %s\nverdict: kept\n" % "\n    ".join(RUN.trace))


def main():
    sys.unraisablehook = unraisable
    # The hub's "set timeout error" lines would drown libFuzzer's own.
    sys.stdout = open(os.devnull, "w")
    if "--trace" in sys.argv:
        trace(sys.argv[sys.argv.index("--trace") + 1])
        return
    import atheris

    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
