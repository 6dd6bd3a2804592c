"""The scenarios, as pyperf time functions: each takes pyperf's loop count and
a hub and returns the seconds that the measured work took.

Single calls are a loop over a statement written out UNROLL times (pyperf
divides by that, ``inner_loops``), so the loop itself weighs little.  The
threaded scenarios time only the part they name and leave out the polling
that sets each round up, which is why they are ``bench_time_func`` too.
"""
import itertools
import textwrap
import threading
import time

import contenders

clock = time.perf_counter
UNROLL = 10
# A wait in a threaded scenario never comes near this; reaching it means a
# signal went astray, which fails the benchmark.
LONG_WAIT = 60.0

LOST_ID = "sensor.heartbeat"
LIVE_ID = "sensor.live"
FRESH_ID = "sensor.fresh"
PING_ID = "ping"
PONG_ID = "pong"
FAN_ID = "fan"

# The floor's wait_for_signal(id, 0): create, wait with a zero timeout, retire.
FLOOR_WAIT = """\
c = d[k] = Condition()
with c:
    c.wait(0)
del d[k]"""

_TEMPLATE = """\
def run(loops, ev, k, v):
    d = {{}}
    it = repeat(None, loops)
    t0 = clock()
    for _ in it:
{body}
    return clock() - t0
"""


def timed_statement(stmt, unroll=UNROLL, **globals_):
    """A time function running `stmt` `unroll` times per loop, with ``ev``,
    ``k`` and ``v`` (and ``d``, an empty dict) as locals; `globals_` are its
    globals."""
    body = textwrap.indent("\n".join([stmt] * unroll), " " * 8)
    namespace = dict(globals_, repeat=itertools.repeat, clock=clock,
                     Condition=threading.Condition)
    exec(_TEMPLATE.format(body=body), namespace)
    return namespace["run"]


class Key(object):
    """An id whose hash and equality are Python code, as a user's class has them."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return hash(self.n)

    def __eq__(self, other):
        return isinstance(other, Key) and other.n == self.n


# --------------------------------------------------------------------------
# Single calls: (name, what it is, with its arguments as timed, statement on a
# hub, statement on the floor, id, value, whether a waiter keeps the id's slot
# live).  The label names the literal arguments: a figure says what it timed.

CALLS = [
    ("lost", "`create_signal(id, 2222)`, str id, nobody waiting",
     "ev.create_signal(k, v)", "ev.get(k)", LOST_ID, 2222, False),
    ("lost_global", "the same, hub in a global",
     "EV.create_signal(K, V)", "EV.get(K)", LOST_ID, 2222, False),
    ("reset_live", "`reset_timeout(id, 30.0)`, live slot",
     "ev.reset_timeout(k, v)", "ev.get(k)", LIVE_ID, 30.0, True),
    ("reset_live_int", "`reset_timeout(id, 30)`, live slot",
     "ev.reset_timeout(k, v)", "ev.get(k)", LIVE_ID, 30, True),
    ("reset_missing", "`reset_timeout(id, 30.0)`, missing id",
     "ev.reset_timeout(k, v)", "ev.get(k)", LOST_ID, 30.0, False),
    ("reset_missing_int", "`reset_timeout(id, 30)`, missing id",
     "ev.reset_timeout(k, v)", "ev.get(k)", LOST_ID, 30, False),
    ("wait0", "`wait_for_signal(id, 0)`, fresh id",
     "ev.wait_for_signal(k, 0)", FLOOR_WAIT, FRESH_ID, None, False),
]

# The paths that must be no slower than the Python hub: every call form,
# id kind and timeout kind (None only where it does not block).
ID_KINDS = [("int", 12345), ("str", LOST_ID), ("tuple", ("sensor", 7)), ("object", Key(7))]
TIMEOUT_KINDS = [("int", 30), ("float", 30.0), ("bool", True), ("None", None)]
WAIT_TIMEOUT_KINDS = [("int", 0), ("float", 0.0), ("bool", False)]
PATHS = []
for _kind, _id in ID_KINDS:
    PATHS.append(("create_signal(id, data), %s id" % _kind, "ev.create_signal(k, v)", _id, 1))
    PATHS.append(("create_signal(id=, data=), %s id" % _kind,
                  "ev.create_signal(id=k, data=v)", _id, 1))
for _kind, _timeout in TIMEOUT_KINDS:
    PATHS.append(("reset_timeout(id, timeout), %s timeout" % _kind,
                  "ev.reset_timeout(k, v)", LOST_ID, _timeout))
    PATHS.append(("reset_timeout(id=, timeout=), %s timeout" % _kind,
                  "ev.reset_timeout(id=k, timeout=v)", LOST_ID, _timeout))
for _kind, _timeout in WAIT_TIMEOUT_KINDS:
    PATHS.append(("wait_for_signal(id, timeout), %s timeout" % _kind,
                  "ev.wait_for_signal(k, v)", FRESH_ID, _timeout))
    PATHS.append(("wait_for_signal(id=, timeout=), %s timeout" % _kind,
                  "ev.wait_for_signal(id=k, timeout=v)", FRESH_ID, _timeout))


def call_function(stmt, id, value, table=None):
    """The time function of one single call: on the hub it is given, or on
    `table` (the floor's dict) where one is given."""
    run = timed_statement(stmt)

    def timed(loops, hub):
        ev = hub if table is None else table
        # The form with the hub in a global reads these.
        run.__globals__.update(EV=ev, K=id, V=value)
        return run(loops, ev, id, value)
    return timed


# --------------------------------------------------------------------------
# Threads


def wait_until(predicate, what, deadline=LONG_WAIT):
    end = time.time() + deadline
    while not predicate():
        if time.time() > end:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.0001)


def block_on(hub, id):
    """Starts a thread that waits on `id` for good, so that its slot stays
    live; returns once the hub counts it."""
    thread = threading.Thread(target=hub.wait_for_signal, args=(id, 3600.0), daemon=True)
    thread.start()
    wait_until(lambda: contenders.count(hub, id) == 1, "a live slot")


# Per hub, the errors of its responder thread.
_RESPONDERS = {}


def ping_pong(loops, hub):
    """Seconds for `loops` round trips: a ping to a responder thread, which
    answers with a pong once the caller waits for it."""
    _state = _RESPONDERS
    if hub not in _state:
        errors = []

        def responder():
            try:
                while True:
                    x = hub.wait_for_signal(PING_ID, 3600.0)
                    wait_until(lambda: contenders.count(hub, PONG_ID), "the pong waiter")
                    hub.create_signal(PONG_ID, x)
            except BaseException as error:
                errors.append(error)
        threading.Thread(target=responder, daemon=True).start()
        _state[hub] = errors
    errors = _state[hub]
    total = 0.0
    for k in range(loops):
        wait_until(lambda: contenders.count(hub, PING_ID) or errors, "the responder")
        if errors:
            raise errors[0]
        t0 = clock()
        hub.create_signal(PING_ID, k)
        r = hub.wait_for_signal(PONG_ID, LONG_WAIT)
        total += clock() - t0
        if r != k:
            raise RuntimeError("pong lost or wrong: %r" % (r,))
    return total


class Pool(object):
    """Threads parked on a semaphore, let go `n` at a time to wait on one id."""

    def __init__(self, hub, size):
        self.hub = hub
        self.go = threading.Semaphore(0)
        self.lock = threading.Lock()
        self.payload = None
        self.returned = 0
        self.bad = []
        self.all_back = threading.Event()
        self.t_end = 0.0
        self.expected = 0
        old = threading.stack_size()
        try:
            threading.stack_size(512 * 1024)
        except (ValueError, RuntimeError):
            pass
        try:
            for _ in range(size):
                threading.Thread(target=self._work, daemon=True).start()
        finally:
            threading.stack_size(old)

    def _work(self):
        while True:
            self.go.acquire()
            r = self.hub.wait_for_signal(FAN_ID, LONG_WAIT)
            with self.lock:
                if r is not self.payload:
                    self.bad.append(r)
                self.returned += 1
                if self.returned == self.expected:
                    self.t_end = clock()
                    self.all_back.set()

    def round(self, n):
        """Seconds from one create_signal to the return of the last of `n` waiters."""
        hub = self.hub
        self.payload = object()
        self.returned = 0
        self.expected = n
        self.all_back.clear()
        # The first waiter makes the slot alone and the rest join it, which
        # keeps the Python hub clear of its known registration race.
        self.go.release()
        wait_until(lambda: contenders.count(hub, FAN_ID) == 1, "the first waiter")
        for _ in range(n - 1):
            self.go.release()
        wait_until(lambda: contenders.count(hub, FAN_ID) == n, "%d waiters" % n)
        t0 = clock()
        hub.create_signal(FAN_ID, self.payload)
        if not self.all_back.wait(LONG_WAIT) or self.bad:
            raise RuntimeError("fan-out of %d: %r" % (n, self.bad[:3]))
        wait_until(lambda: FAN_ID not in hub._slot_map, "the slot to retire")
        return self.t_end - t0


def fan_out(n):
    pools = {}

    def run(loops, hub):
        if hub not in pools:
            pools[hub] = Pool(hub, n)
        return sum(pools[hub].round(n) for _ in range(loops))
    return run
