"""The harness of the stress and storm programs: hubs, ids, workload, verdicts.

    python3 tests/support/stress.py --help     # waits watched through a recording condition
    python3 tests/support/storm.py --help      # the same workload under KeyboardInterrupt

Both programs are modes of this harness: threads share one or more hubs and a
mix of ids (small ints, strings, enumeration members, and keys whose
``__hash__`` and ``__eq__`` give the interpreter lock away) and wait, signal,
reset timeouts and pause until the time is up.  Each thread draws its
operations from its own generator seeded from the seed, so the operations are
reproducible from it; the interleaving is whatever the machine makes of it.
Each mode adds its own way of watching the hub and its own checks; this file
holds the workload, the closing signals that end every wait, the bookkeeping
of violations, the command line and the exit status.

Run a mode with the built module importable (an installed copy, or
``PYTHONPATH=src`` after an in-place build).
The exit status is 1 if a run found a violation, 2 if the program itself
failed, else 0.
"""
import argparse
import collections
import contextlib
import enum
import faulthandler
import os
import random
import sys
import threading
import time
import traceback


monotonic = time.monotonic

_sched_yield = getattr(os, "sched_yield", None) or (lambda: time.sleep(0))


def load_hub(name):
    """The hub module for ``name``: "native" or "reference"."""
    if name == "reference":
        import reference_hub
        return reference_hub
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
    """Thirteen ids; the hostile ones run Python code when hashed.

    ``switch_in_eq``: whether the switching keys also let other threads run
    inside ``__eq__``, not only in ``__hash__``.  An insertion held in any
    key comparison (this id's, another key's, or the reflected one that
    ``int.__eq__`` makes) while another thread inserts an equal id can make
    the interpreter's dict file a second entry for it; a plain
    ``dict.setdefault`` from two threads does.  The hub's lock keeps its own
    insertions apart, so its runs take both settings.
    """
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


# --- the workload ---------------------------------------------------------------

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


@contextlib.contextmanager
def switch_interval(seconds):
    """The interpreter's thread switch interval set to ``seconds`` meanwhile."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(seconds)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


class Run(object):
    """One run of a mode: the hubs and ids, the operations its threads draw,
    what it counts and what it found."""

    DETAILS_PER_KIND = 5
    # Where a roll falls: below the first a wait, then a signal, then a reset;
    # above the last a pause.
    MIX = (0.45, 0.80, 0.90)

    def __init__(self, module, hub_name, seed, hubs, hostile, late, until, switch_in_eq):
        self.module = module
        self.hub_name = hub_name
        self.seed = seed
        self.hostile = hostile
        self.late = late
        self.until = None if until is None else frozenset(until)
        self.ids = make_ids(switch_in_eq)
        self.hostile_ids = [spec for spec in self.ids if spec.hostile]
        self.hubs = [module.Event() for _ in range(hubs)]
        self.lock = threading.Lock()    # a leaf lock: no hub call is made under it
        self.counts = collections.Counter()
        self.violations = collections.Counter()
        self.details = []
        self.first_violation = None
        self.stop = threading.Event()
        self.started = monotonic()
        self.ran_for = 0.0

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] += n

    def violation(self, kind, text):
        """Records a finding; ends the run if ``until`` asks for its kind."""
        with self.lock:
            self.violations[kind] += 1
            at = monotonic() - self.started
            if self.first_violation is None:
                self.first_violation = at
            if self.violations[kind] <= self.DETAILS_PER_KIND:
                self.details.append("seed %d, %.2f s: %s: %s" % (self.seed, at, kind, text))
        if self.until is not None and (not self.until or kind in self.until):
            self.stop.set()

    def operations(self, rng):
        """The calls of one thread until the run stops, drawn from ``rng``:
        (hub number, id spec, key, method name, timeout).  The pauses between
        them are taken here."""
        waits, signals, resets = self.MIX
        while not self.stop.is_set():
            hub_no = rng.randrange(len(self.hubs))
            pool = self.hostile_ids if rng.random() < self.hostile else self.ids
            spec = pool[rng.randrange(len(pool))]
            key = spec.pick(rng)
            roll = rng.random()
            if roll < waits:
                yield hub_no, spec, key, "wait_for_signal", draw_timeout(rng)
            elif roll < signals:
                yield hub_no, spec, key, "create_signal", None
            elif roll < resets:
                timeout = -1 if rng.random() < 0.05 else draw_timeout(rng)
                yield hub_no, spec, key, "reset_timeout", timeout
            else:
                self.count("pause")
                time.sleep(rng.uniform(0, 0.002))

    def close(self, busy, signal_one, each_round=None, grace=1.0):
        """Signals every id of every hub, round after round, while ``busy()``
        holds, for as long as the longest wait and its lateness allow, and
        ``grace`` seconds more.  ``signal_one(hub number, hub, id spec)``
        sends one signal; ``each_round()`` runs after each round."""
        deadline = monotonic() + LONGEST_TIMEOUT + self.late + grace
        while busy() and monotonic() < deadline:
            for hub_no, hub in enumerate(self.hubs):
                for spec in self.ids:
                    signal_one(hub_no, hub, spec)
            if each_round is not None:
                each_round()
            time.sleep(0.005)

    def entries(self):
        """[(hub number, key, slot)] of every hub's slot map now."""
        return [(hub_no, key, slot) for hub_no, hub in enumerate(self.hubs)
                for key, slot in list(hub._slot_map.items())]

    def summary(self, **fields):
        """The run's summary: what every mode reports, and ``fields``."""
        summary = {
            "hub": self.hub_name, "seed": self.seed, "seconds": round(self.ran_for, 1),
            "hubs": len(self.hubs), "ids": len(self.ids), "hostile": self.hostile,
            "violations": dict(self.violations), "details": list(self.details),
            "first violation": self.first_violation,
        }
        summary.update(fields)
        return summary


# --- the report and the command line ---------------------------------------------

def write_violations(summary, out, note=""):
    """The report's last lines: the violations by kind, then their details."""
    violations = summary["violations"]
    out.write("violations%s: %d%s\n" % (note, sum(violations.values()), "".join(
        "\n  %s: %d" % kv for kv in sorted(violations.items()))))
    if summary["first violation"] is not None:
        out.write("first violation after %.2f s\n" % summary["first violation"])
    for line in summary["details"]:
        out.write("  - %s\n" % line)


def seed_range(text):
    first, _, last = text.partition(":")
    first = int(first)
    return list(range(first, int(last) + 1)) if last else [first]


def parser(doc, threads, threads_help, switch_in_eq, kinds):
    """The options every mode takes; a mode adds its own to the parser."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--hub", choices=["native", "reference"], default="native")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seeds", type=seed_range, default=None, metavar="FIRST:LAST",
                        help="a run for each seed in turn")
    parser.add_argument("--seconds", type=float, default=20.0, help="per seed")
    parser.add_argument("--threads", type=int, default=threads, help=threads_help)
    parser.add_argument("--hubs", type=int, default=1, help="independent hubs sharing the ids")
    parser.add_argument("--hostile", type=float, default=0.8,
                        help="share of calls on ids whose hash is Python code (0 to 1)")
    parser.add_argument("--late", type=float, default=2.0,
                        help="how long a call may outlast its timeout")
    parser.add_argument("--switch-interval", type=float, default=1e-4)
    parser.add_argument("--switch-in-eq", dest="switch_in_eq", action="store_true",
                        help="the switching ids also let other threads run in __eq__")
    parser.add_argument("--quiet-eq", dest="switch_in_eq", action="store_false",
                        help="the switching ids let other threads run in __hash__ only")
    parser.set_defaults(switch_in_eq=switch_in_eq)
    parser.add_argument("--until-violation", dest="until", nargs="*", metavar="KIND",
                        default=None, help="end each run at its first violation (of one "
                        "of these kinds, if given: %s)" % kinds)
    return parser


def main(name, run, report, options, argv=None):
    """Runs ``run(**options)`` once per seed, reporting each; returns the exit status."""
    args = vars(options.parse_args(argv))
    seeds = args.pop("seeds") or [args["seed"]]
    # A crash of the hub ends the process: the seed is printed first, and the
    # threads' stacks on the way out.
    faulthandler.enable()
    failed = []
    for seed in seeds:
        args["seed"] = seed
        print("%s: seed %d, %g s" % (name, seed, args["seconds"]))
        sys.stdout.flush()
        summary = run(**args)
        report(summary)
        sys.stdout.flush()
        if summary["violations"] and summary.get("judged", True):
            failed.append(seed)
    if len(seeds) > 1:
        print("seeds with violations: %s" % (" ".join(map(str, failed)) or "none"))
    return 1 if failed else 0


def entry(main):
    """Ends the program with main()'s status, or 2 if main() itself failed."""
    try:
        status = main()
    except Exception:
        # Not a finding: told apart from one by its own exit status.
        traceback.print_exc()
        status = 2
    sys.exit(status)


def rng_for(seed, thread):
    """The generator of one thread's operations."""
    return random.Random(seed * 1000003 + thread)
