"""Breakdowns: the parts that the timed scenarios are made of, measured in
the same process as the scenarios, so that a missed target can be traced to
the costs behind it.

``run.py --breakdown`` measures these after the scenarios; ``derive()``
turns the raw timings into the components that the documentation's breakdown
tables show.  Every raw timing is a median over repeats of the timers run in
alternation, like the scenarios themselves.

Components (per call):

lost signal, ``reset_timeout``
    the empty call: the hub method with nothing to do (the module's
    ``reset_timeout`` given a timeout it ignores without a word, the
    reference as a Python method whose body is ``pass``); the read of
    ``_slot_map`` (the module's generic attribute lookup is what is left of
    its lost signal after the empty call and the dict lookup; the
    reference's is the interpreter's own attribute read, ``ev._slot_map``);
    the dict lookup of a missing id, ``k in d``; the write of ``_timeout``
    on a live slot (the module's is its live reset less its missing-id
    reset; the reference's is ``s._timeout = t``)
``wait_for_signal(id, 0)``
    ``Condition()``; ``with c: c.wait(0)`` against ``with c:
    c.wait(timeout=0)`` (the keyword call every hub makes and the floor
    does not); a ``Slots`` instance with its condition and attributes, the
    module's own class against the reference's; what is left is the hub's
    own work: validation, lookups, the waiter count, retiring the slot
"""
import threading
import timeit

NOOP_SOURCE = """
class PlainHub(object):
    def __init__(self):
        self._slot_map = {}

    def noop(self, id, data):
        pass
"""


def _plain_hub():
    ns = {}
    exec(NOOP_SOURCE, ns)
    return ns["PlainHub"]()


def call_timers(module, reference, live_id, lost_id):
    """Timers of the single-call parts; the module's and the reference's
    hubs need a live slot for ``live_id`` while they run."""
    ev = module.Event()
    rev = reference.Event()
    ref_slot = reference.Slots(live_id)
    g = {"ev": ev, "rev": rev, "p": _plain_hub(), "d": {}, "k": lost_id,
         "v": 2222, "t": 30.0, "bad": "not a timeout", "s": ref_slot}
    stmts = {
        "floor_get": "d.get(k)",
        "mod_lost": "ev.create_signal(k, v)",
        "ref_lost": "rev.create_signal(k, v)",
        "mod_reset_missing": "ev.reset_timeout(k, t)",
        "mod_empty": "ev.reset_timeout(k, bad)",
        "py_empty": "p.noop(k, v)",
        "baseline": "k",
        "dict_miss": "k in d",
        "py_read": "rev._slot_map",
        "py_write": "s._timeout = t",
    }
    timers = dict((key, timeit.Timer(stmt, globals=g)) for key, stmt in stmts.items())
    return ev, timers


def live_reset_timer(ev, live_id):
    return timeit.Timer("ev.reset_timeout(k, t)",
                        globals={"ev": ev, "k": live_id, "t": 30.0})


def wait_timers(module, reference, fresh_id, floor_stmt):
    g = {"ev": module.Event(), "rev": reference.Event(), "k": fresh_id,
         "Condition": threading.Condition, "c": threading.Condition(),
         "MSlots": module.Slots, "RSlots": reference.Slots}
    stmts = {
        "floor_wait": floor_stmt,
        "mod_wait0": "ev.wait_for_signal(k, 0)",
        "ref_wait0": "rev.wait_for_signal(k, 0)",
        "cond_new": "Condition()",
        "with_pos": "with c:\n    c.wait(0)",
        "with_kw": "with c:\n    c.wait(timeout=0)",
        "mod_slots": "MSlots(k)",
        "ref_slots": "RSlots(k)",
    }
    return dict((key, timeit.Timer(stmt, setup="d = {}", globals=g))
                for key, stmt in stmts.items())


def derive(raw):
    """Components in seconds from the raw medians of one run."""
    r = raw
    out = {}
    lookup = r["dict_miss"] - r["baseline"]
    out["lookup"] = lookup
    out["floor_get"] = r["floor_get"]
    out["mod_empty"] = r["mod_empty"]
    out["py_empty"] = r["py_empty"]
    out["mod_read"] = r["mod_lost"] - r["mod_empty"] - lookup
    out["py_read"] = r["py_read"] - r["baseline"]
    out["mod_lost"] = r["mod_lost"]
    out["ref_lost"] = r["ref_lost"]
    out["ref_lost_rest"] = r["ref_lost"] - r["py_empty"] - out["py_read"] - lookup
    out["mod_reset_missing"] = r["mod_reset_missing"]
    out["mod_validate"] = r["mod_reset_missing"] - r["mod_lost"]
    if "mod_reset_live" in r:
        out["mod_reset_live"] = r["mod_reset_live"]
        out["mod_write"] = r["mod_reset_live"] - r["mod_reset_missing"]
    out["py_write"] = r["py_write"] - r["baseline"]

    out["floor_wait"] = r["floor_wait"]
    out["mod_wait0"] = r["mod_wait0"]
    out["ref_wait0"] = r["ref_wait0"]
    out["cond_new"] = r["cond_new"]
    out["keyword"] = r["with_kw"] - r["with_pos"]
    out["mod_slot"] = r["mod_slots"] - r["cond_new"]
    out["ref_slot"] = r["ref_slots"] - r["cond_new"]
    for side, call, slot in (("mod", "mod_empty", "mod_slot"),
                             ("ref", "py_empty", "ref_slot")):
        total = r["%s_wait0" % side]
        out["%s_wait_rest" % side] = (total - r["floor_wait"] - out["keyword"]
                                      - out[slot] - r[call])
    return out
