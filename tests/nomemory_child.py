"""Allocation failure at each point of the hub's import and operations, in a child.

Run by test_faults.py, never on its own: arguments are CASE:MODE:START items
(CASE an operation, or ``import``; MODE ``once``: only allocation N+1 fails,
since with every later one failing too the interpreter's own import machinery
retries for ever).  For each point N from START on it makes that allocation
fail, runs the case, checks the exception and the hub, and then, with memory
back, runs a new wait and signal on the id.  Lines on stdout: "try CASE MODE N"
before an attempt, "bad CASE MODE N WHAT" for a broken promise, "interpreter
CASE MODE N WHAT" for a failure of the interpreter's own code, "restart CASE
MODE N" when only a new child can go on, "done CASE MODE N" once the case ran
through without reaching point N.
"""
import faulthandler
import gc
import importlib
import importlib.util
import sys
import threading
import time
import traceback
import types

import _testcapi

NAME = "tavrik.pypack.system.event"

# A point where the interpreter's own code deadlocks, or aborts on one of
# its assertions, ends the child with its stack on stderr; the parent
# records it and resumes after it.
faulthandler.enable()
faulthandler.dump_traceback_later(20, exit=True)


def say(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()
    if words[0] == "try":
        faulthandler.dump_traceback_later(20, exit=True)


def wait_until(predicate):
    deadline = time.time() + 30
    while not predicate():
        if time.time() > deadline:
            raise AssertionError("not reached")
        time.sleep(0.0005)


def under_nomemory(mode, n, func):
    gc.collect()
    _testcapi.set_nomemory(n, n + 1)
    try:
        func()
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return exc
    _testcapi.remove_mem_hooks()
    return None

# The module's own create and exec steps, through its loader: the import
# system's locks around them are the interpreter's, not ours to test.
SPEC = importlib.util.find_spec(NAME)

LOADED = [None]


def load():
    module = LOADED[0] = importlib.util.module_from_spec(SPEC)
    SPEC.loader.exec_module(module)


def import_case(mode, n):
    sys.modules.pop(NAME, None)
    error = under_nomemory(mode, n, load)
    if error is not None and sys.modules.get(NAME) is LOADED[0]:
        # The failure came after our exec step had finished (in the import
        # system's own code around it): the module stays recorded, so
        # only a new child can import it again.
        say("restart", "import", mode, n)
        return error, "restart"
    if error is not None:
        sys.modules.pop(NAME, None)
        return error, None
    module = sys.modules.get(NAME)
    if module is None:
        say("bad", "import", mode, n, "loaded-but-not-in-sys.modules",
            ",".join(k for k in vars(LOADED[0]) if not k.startswith("__")))
        return None, None
    names = [k for k in vars(module) if not k.startswith("__")]
    if names != ["threading", "Slots", "Event"]:
        say("bad", "import", mode, n, "namespace", ",".join(names))
    return None, None


class Key(object):
    pass


def op_case(op):
    def run(mode, n):
        ev = event.Event()
        key = Key()
        waiters = []
        if op in ("signal-waiter", "reset-live", "wait-joining"):
            waiters.append(start_waiter(ev, key))
            wait_until(lambda: key in ev._slot_map and ev._slot_map[key]._num == 1)
            if op == "wait-joining":
                ev.reset_timeout(key, 0)
        calls = {
            "wait-new": lambda: ev.wait_for_signal(key, 0),
            "wait-joining": lambda: ev.wait_for_signal(key, 0),
            "signal-waiter": lambda: ev.create_signal(key, "payload"),
            "signal-no-waiter": lambda: ev.create_signal(key, "payload"),
            "reset-live": lambda: ev.reset_timeout(key, 25),
            "reset-missing": lambda: ev.reset_timeout(key, 25),
            "argument-error": lambda: ev.wait_for_signal(key, 0, 1),
            "keyword-error": lambda: ev.create_signal(key, data=1, extra=2),
            "new-hub": lambda: event.Event(),
        }
        error = under_nomemory(mode, n, calls[op])
        return error, (ev, key, waiters)
    return run

results = {}


class RecordingCondition(threading.Condition):
    waited = False

    def wait(self, timeout=None):
        self.waited = True
        return threading.Condition.wait(self, timeout)


def start_waiter(ev, key):
    def run():
        results[threading.current_thread().name] = ev.wait_for_signal(key, 30)
    t = threading.Thread(target=run)
    t.daemon = True
    t.start()
    return t


def check_hub(case, mode, n, state, error, expected):
    ev, key, waiters = state
    slot = ev._slot_map.get(key)
    if slot is not None and slot._cond._is_owned():
        # threading.Condition.__exit__ builds its argument tuple before it
        # releases the lock; failing there keeps the lock (as it would in a
        # `with` statement).  That is the interpreter's library, not the hub.
        tb = traceback.extract_tb(error.__traceback__) if error is not None else []
        if tb and tb[-1][0].endswith("threading.py") and tb[-1][2] == "__exit__":
            say("interpreter", case, mode, n, "threading.Condition.__exit__-kept-its-lock")
        elif isinstance(error, MemoryError) and tb and tb[-1][2] == "<lambda>":
            # No frame of __exit__ at all: the interpreter could not make
            # it, so the body that releases the lock never ran.
            say("interpreter", case, mode, n, "no-memory-for-the-frame-of-__exit__")
        else:
            say("bad", case, mode, n, "condition-lock-left-held", type(error).__name__,
                "traceback:" + "/".join("%s:%s" % (f[2], f[1]) for f in tb))
        slot._cond.release()
    live = [t for t in waiters if t.is_alive()]
    count = None if slot is None else slot._num
    # Memory is back after the one failure, so counting out must succeed; a
    # slot left without waiters is accepted only from a waiter that had
    # waited (its removal failed).
    if live:
        ok = count == len(live)
    elif slot is None:
        ok = True
    else:
        ok = slot._cond.waited and count == 0
        if not slot._cond.waited:
            say("bad", case, mode, n, "slot-left-before-counting-in", count)
            ok = True
    if not ok:
        say("bad", case, mode, n, "count", count, "for", len(live), "waiters")
    # the next signal and wait on the id
    ev.create_signal(key, "next")
    for t in waiters:
        t.join(30)
        if t.is_alive():
            say("bad", case, mode, n, "waiter-not-woken")
            return
        got = results.pop(t.name)
        allowed = ("payload", "next") if case == "signal-waiter" else ("next",)
        if got not in allowed and not (case == "wait-joining" and got is None):
            say("bad", case, mode, n, "waiter-got", repr(got))
    if slot is not None and not live and ev._slot_map.get(key) is slot:
        ev._slot_map.pop(key)   # left behind (reported above unless allowed)
    t = start_waiter(ev, key)
    wait_until(lambda: key in ev._slot_map and ev._slot_map[key]._num >= 1)
    ev.create_signal(key, "again")
    t.join(30)
    if results.pop(t.name, None) != "again":
        say("bad", case, mode, n, "next-round-failed")
    if ev._slot_map:
        say("bad", case, mode, n, "entry-left", list(ev._slot_map))

EXPECTED = {"argument-error": TypeError, "keyword-error": TypeError}


def step(case, mode, start, run):
    n = start
    clean = 0
    while True:
        say("try", case, mode, n)
        error, state = run(mode, n)
        expected = EXPECTED.get(case)
        # MemoryError, or whatever the interpreter raises for the failed
        # allocation ("can't allocate lock"); a SystemError means that a
        # call returned without its exception, or with one left set.
        tb = traceback.extract_tb(error.__traceback__) if error is not None else []
        if isinstance(error, SystemError) and tb and tb[-1][2] == "under_nomemory":
            # Raised on calling the case's own lambda, before its frame
            # existed: the interpreter failed to make a frame and set no
            # exception (3.11 does so when a new frame chunk is needed).
            say("interpreter", case, mode, n, "frame-push-failed-without-exception")
        elif isinstance(error, (SystemError, AssertionError)):
            say("bad", case, mode, n, "raised", type(error).__name__, repr(str(error))[:80])
        if state == "restart":
            return
        if state is not None:
            check_hub(case, mode, n, state, error, expected)
        untouched = error is None if expected is None else type(error) is expected
        if untouched and case == "import":
            # the module is recorded now: a new child goes on from here
            say("done", case, mode, n)
            return
        clean = clean + 1 if untouched else 0
        # Done once the failure point is past everything the case allocates:
        # a long run of points that it ran through untouched.
        if clean == CLEAN_RUN:
            say("done", case, mode, n + 1 - CLEAN_RUN)
            return
        n += 1

CLEAN_RUN = 200
sys.setswitchinterval(60)
event = None
for item in sys.argv[1:]:
    case, mode, start = item.split(":")
    if case == "import":
        step(case, mode, int(start), import_case)
        continue
    if event is None:
        event = importlib.import_module(NAME)
        event.threading = types.SimpleNamespace(Condition=RecordingCondition)
    step(case, mode, int(start), op_case(case))
