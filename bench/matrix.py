#!/usr/bin/env python3
"""The full benchmark on every CPython 3.6+ found here, written to the README.

For each interpreter (one per minor version: pyenv's versions first, then
``python3.X`` on PATH) the module is built from this checkout in a
temporary directory, and ``bench/run.py --breakdown --json`` runs in a
process of its own.  Then the benchmark section of README.md gets the date,
the machine, the full table of the default interpreter (``python3``) with
the fan-out plot, the matrix of every target on every interpreter, and the
breakdown of every target missed anywhere.

    python3 bench/matrix.py                  # all of it, about 8 minutes
    python3 bench/matrix.py --no-write       # run and print, leave README alone
    python3 bench/matrix.py --keep DIR       # also keep each run's JSON in DIR
    python3 bench/matrix.py --from DIR       # rewrite from the JSON kept in DIR
    python3 bench/matrix.py --quick          # a smoke test of the driver

The interpreter running this script needs matplotlib for the plot.
"""
from __future__ import print_function

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import breakdown  # noqa: E402
import run  # noqa: E402

OLDEST = (3, 6)
BUILD_INPUTS = ["setup.py", "setup.cfg", "pyproject.toml", "README.md", "LICENSE",
                "MANIFEST.in", "native", "src"]
RUN_TIMEOUT = 900
REPRODUCE = "python3 bench/matrix.py"

PROBE = ("import os, platform, sys;"
         "print(platform.python_implementation());"
         "print('%d.%d.%d' % sys.version_info[:3]);"
         "print(int(hasattr(sys, 'gettotalrefcount')));"
         "print(os.path.realpath(sys.executable))")


# --------------------------------------------------------------------------
# Interpreters


def probe(path):
    """(version, realpath) of a release CPython 3.6+ at path, else None."""
    try:
        out = subprocess.check_output([path, "-c", PROBE], stderr=subprocess.DEVNULL,
                                      stdin=subprocess.DEVNULL, timeout=30,
                                      universal_newlines=True)
    except (OSError, subprocess.SubprocessError):
        return None
    lines = out.splitlines()
    if len(lines) != 4 or lines[0] != "CPython" or lines[2] == "1":
        return None
    version = tuple(int(x) for x in lines[1].split("."))
    return (version, lines[3]) if version[:2] >= OLDEST else None


def pyenv_root():
    pyenv = shutil.which("pyenv")
    if pyenv:
        try:
            root = subprocess.check_output([pyenv, "root"], universal_newlines=True,
                                           stderr=subprocess.DEVNULL, timeout=30).strip()
            if root:
                return root
        except (OSError, subprocess.SubprocessError):
            pass
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    return root if os.path.isdir(root) else None


def candidates():
    found = []
    root = pyenv_root()
    if root:
        name = re.compile(r"python3\.\d+$")
        for bindir in sorted(glob.glob(os.path.join(root, "versions", "*", "bin"))):
            found += sorted(os.path.join(bindir, n) for n in os.listdir(bindir)
                            if name.match(n))
    names = ["python3"] + ["python3.%d" % m for m in range(6, 20)]
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        for n in names:
            path = os.path.join(directory or ".", n)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                found.append(path)
    return found


def discover():
    """[(version, path)], one per minor version, sorted; and the default's
    minor version (that of ``python3`` on PATH, else the newest)."""
    chosen = {}
    seen = set()
    for path in candidates():
        got = probe(path)
        if got is None or got[1] in seen:
            continue
        seen.add(got[1])
        chosen.setdefault(got[0][:2], (got[0], path))
    default = None
    python3 = shutil.which("python3")
    if python3:
        got = probe(python3)
        if got is not None:
            default = got[0][:2]
            chosen.setdefault(default, (got[0], python3))
    found = sorted(chosen.values())
    if default is None and found:
        default = found[-1][0][:2]
    return found, default


# --------------------------------------------------------------------------
# Building and running


def build(python, workdir, log):
    """Builds the module for `python` from a copy of the checkout; returns
    the directory to put on PYTHONPATH."""
    src = os.path.join(workdir, "tree")
    os.makedirs(src)
    for name in BUILD_INPUTS:
        path = os.path.join(ROOT, name)
        if os.path.isdir(path):
            shutil.copytree(path, os.path.join(src, name), ignore=shutil.ignore_patterns(
                "*.so", "*.pyd", "__pycache__", "*.egg-info"))
        elif os.path.exists(path):
            shutil.copy2(path, src)
    cmd = [python, "setup.py", "build_ext", "--inplace", "-q"]
    if subprocess.call(cmd, cwd=src, stdout=log, stderr=subprocess.STDOUT) == 0:
        return os.path.join(src, "src")
    # No setuptools in that interpreter: let pip build in an isolated environment.
    target = os.path.join(workdir, "site")
    cmd = [python, "-m", "pip", "install", "-q", "--no-deps", "--target", target, src]
    if subprocess.call(cmd, stdout=log, stderr=subprocess.STDOUT) == 0:
        return target
    return None


def run_one(version, python, workdir, quick):
    """Builds and runs the benchmark; returns its JSON results or None."""
    tag = "%d.%d.%d" % version
    log_path = os.path.join(workdir, "log.txt")
    out_path = os.path.join(workdir, "results.json")
    t0 = time.time()
    with open(log_path, "w") as log:
        path = build(python, workdir, log)
        if path is None:
            print("  %-8s build failed, see %s" % (tag, log_path))
            return None
        env = dict(os.environ, PYTHONPATH=path, PYTHONHASHSEED="0")
        cmd = [python, os.path.join(HERE, "run.py"), "--breakdown", "--json", out_path]
        if quick:
            cmd.append("--quick")
        try:
            rc = subprocess.call(cmd, cwd=ROOT, env=env, stdout=log,
                                 stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            rc = "timeout"
    if rc != 0 or not os.path.exists(out_path):
        print("  %-8s benchmark failed (%s), see %s" % (tag, rc, log_path))
        return None
    with open(out_path) as f:
        data = json.load(f)
    missed = [t["key"] for t in data["targets"] if not t["met"]]
    print("  %-8s %5.0f s, %d of %d targets met" % (
        tag, time.time() - t0, len(data["targets"]) - len(missed), len(data["targets"])))
    sys.stdout.flush()
    return data


# --------------------------------------------------------------------------
# Report


def minor(data):
    return "%d.%d" % tuple(data["version"][:2])


def modern(data):
    return tuple(data["version"][:2]) >= (3, 11)


TARGET_ROWS = [
    # key, label, limit on 3.6-3.10, limit on 3.11+
    ("lost/reference", "1. lost signal: module/reference", "0.60", "1.00"),
    ("reset_live/reference", "3a. reset, live slot: module/reference", "0.60", "1.00"),
    ("reset_missing/reference", "3b. reset, missing id: module/reference", "0.60", "1.00"),
    ("lost/floor", "1. lost signal: module/floor", "2.00", "2.50"),
    ("reset_missing/floor", "3b. reset, missing id: module/floor", "2.00", "2.50"),
    ("reset_live/floor", "3a. reset, live slot: module/floor", "4.00", "4.00"),
    ("wait0/overhead", "2. wait(id, 0): overhead, module/reference", "0.50", "1.00"),
    ("pingpong/overhead", "4. ping-pong: overhead, module/reference", "0.50", "1.00"),
    ("fanout/linear", "5. fan-out: per waiter, N=1000 / N=100", "1.50", "1.50"),
    ("fanout/floor", "5. fan-out N=1000: module/floor", "1.10", "1.10"),
    ("slot_bytes/reference", "6a. bytes per live slot: module/reference", "1.00", "1.00"),
    ("rss/allowance", "6b. RSS growth / allowance", "1.00", "1.00"),
]


def cell(target):
    if target is None:
        return ""
    value = target["value"]
    shown = "n/a" if value != value else "%.2f" % value
    if not target["met"] and shown == "%.2f" % target["limit"]:
        shown = "%.3f" % value
    return "%s %s" % (shown, "✓" if target["met"] else "✗")


def matrix_table(runs):
    head = ["target", "limit 3.6–3.10 / 3.11+"] + [minor(d) for d in runs]
    rows = []
    by_run = [dict((t["key"], t) for t in d["targets"]) for d in runs]
    for key, label, old, new in TARGET_ROWS:
        limit = "≤ %s" % old if old == new else "≤ %s / ≤ %s" % (old, new)
        rows.append([label, limit] + [cell(t.get(key)) for t in by_run])
    return run.markdown_table(head, rows)


def missed_anywhere(runs, keys):
    return any(not t["met"] for d in runs for t in d["targets"] if t["key"] in keys)


def ns(x):
    return "%.0f" % (x * 1e9)


def us(x):
    return "%.2f" % (x * 1e6)


def component_table(runs, rows, unit):
    head = [unit] + [minor(d) for d in runs]
    body = []
    for label, fn in rows:
        body.append([label] + [fn(d) for d in runs])
    return run.markdown_table(head, body)


def parts(d):
    return breakdown.derive(d["results"]["breakdown"])


def versions(runs):
    names = [minor(d) for d in runs]
    return names[0] if len(names) == 1 else "%s–%s" % (names[0], names[-1])


def span(values, fmt):
    lo, hi = min(values), max(values)
    return fmt(lo) if fmt(lo) == fmt(hi) else "%s–%s" % (fmt(lo), fmt(hi))


def lost_signal_section(runs):
    old = [d for d in runs if not modern(d)]
    new = [d for d in runs if modern(d)]
    p = dict((minor(d), parts(d)) for d in runs)
    f = lambda key, fmt=ns: (lambda d: fmt(p[minor(d)][key]))  # noqa: E731
    rows = [
        ("floor: `d.get(id)`", f("floor_get")),
        ("module: the hub method called, nothing to do", f("mod_empty")),
        ("module: generic read of `_slot_map`", f("mod_read")),
        ("either: dict lookup of a missing id", f("lookup")),
        ("**module: lost signal** (measured)", f("mod_lost")),
        ("reference: the Python method called, `pass`", f("py_empty")),
        ("reference: `self._slot_map` in Python", f("py_read")),
        ("**reference: lost signal** (measured)", f("ref_lost")),
        ("module: write of `_timeout`, generic", f("mod_write")),
        ("reference: `s._timeout = t` in Python", f("py_write")),
    ]
    text = [
        "#### 1 and 3: the lost signal and `reset_timeout`",
        "",
        "A lost signal does three things on every hub: the method call, the "
        "read of the hub's `_slot_map` attribute and one dict lookup. The "
        "module's call is measured as `reset_timeout` with a timeout it "
        "ignores (three type checks); its attribute read is what remains of "
        "the lost signal after the call and the lookup.",
        "",
        component_table(runs, rows, "per call, ns"),
        "",
    ]
    if new:
        call = [p[minor(d)]["mod_empty"] / p[minor(d)]["floor_get"] for d in new]
        read = [p[minor(d)]["mod_read"] for d in new]
        pyread = [p[minor(d)]["py_read"] for d in new]
        gap = [p[minor(d)]["mod_lost"] - p[minor(d)]["ref_lost"] for d in new]
        diff = [p[minor(d)]["mod_read"] - p[minor(d)]["py_read"] for d in new]
        text += [
            "On %s the call of the module's method alone costs %s times "
            "`d.get(id)` (the interpreter's generic call for a third-party "
            "callable against a specialised call of a dict method), and the "
            "read of `_slot_map` costs %s ns through `PyObject_GetAttr`, where "
            "the interpreter reads it from Python code in %s ns with a "
            "specialised instruction. The read is what the object protocol "
            "demands (a subclass may make `_slot_map` a property, rebind or "
            "delete it), and from 3.11 on an instance's attributes are kept "
            "outside any dict the public C API reaches, so the generic lookup "
            "is the only sound read. The module's lost signal is %s ns slower "
            "than the reference's; the reads alone differ by %s ns."
            % (versions(new), span(call, lambda x: "%.2f" % x),
               span(read, ns), span(pyread, ns), span(gap, ns), span(diff, ns)),
            "",
        ]
    if old:
        q = [p[minor(d)] for d in old]
        body_m = [x["mod_lost"] - x["mod_empty"] for x in q]
        body_r = [x["ref_lost"] - x["py_empty"] for x in q]
        text += [
            "On %s the module's work after the call (%s ns) is %s of the "
            "reference's (%s ns); what decides the ratios is the call. The "
            "module's call alone, with nothing to do, takes %s of the "
            "reference's whole lost signal and %s times `d.get(id)`. Before "
            "3.8 a method that is not a Python function is fetched as a bound "
            "method and called with an argument tuple, both allocated on every "
            "call; from 3.8 on the call is a vectorcall of a method descriptor."
            % (versions(old), span(body_m, ns),
               span([m / r for m, r in zip(body_m, body_r)], lambda x: "%.2f" % x),
               span(body_r, ns),
               span([x["mod_empty"] / x["ref_lost"] for x in q], lambda x: "%.2f" % x),
               span([x["mod_empty"] / x["floor_get"] for x in q], lambda x: "%.2f" % x)),
            "",
        ]
    return text


def wait_section(runs):
    p = dict((minor(d), parts(d)) for d in runs)
    f = lambda key: (lambda d: us(p[minor(d)][key]))  # noqa: E731

    def pp_gap(d):
        v = d["results"]["pingpong"]
        return us(v["module"] - v["reference"])

    def wait_gap2(d):
        q = p[minor(d)]
        return us(2 * (q["mod_wait0"] - q["ref_wait0"]))

    def own_ratio(d):
        q = p[minor(d)]
        return "%.2f" % (q["mod_wait_rest"] / q["ref_wait_rest"]) if q["ref_wait_rest"] > 0 else "n/a"

    rows = [
        ("floor (measured)", f("floor_wait")),
        ("**module** (measured)", f("mod_wait0")),
        ("**reference** (measured)", f("ref_wait0")),
        ("`Condition()`", f("cond_new")),
        ("either: `wait(timeout=0)` over `wait(0)`", f("keyword")),
        ("module: a `Slots` instance over a bare condition", f("mod_slot")),
        ("reference: the same, Python class", f("ref_slot")),
        ("module: the hub method called", f("mod_empty")),
        ("reference: the Python method called", f("py_empty")),
        ("module: the hub's own work (the rest)", f("mod_wait_rest")),
        ("reference: the hub's own work (the rest)", f("ref_wait_rest")),
        ("own work, module/reference", own_ratio),
        ("ping-pong: module − reference per round trip", pp_gap),
        ("2 × (module − reference) of one wait", wait_gap2),
    ]
    return [
        "#### 2 and 4: `wait_for_signal(id, 0)` and the ping-pong",
        "",
        "Both hubs do more than the floor because the behaviour asks for it: "
        "the wait is the call `cond.wait(timeout=...)`, a keyword call that "
        "the floor's positional `c.wait(0)` avoids, and every wait on a fresh "
        "id makes a `Slots` instance (its instance dict, the class's "
        "`__init__`, five attributes) where the floor stores the bare "
        "condition. These parts are measured on their own below; what is "
        "left of each hub's time is its own work: validation, the map "
        "lookups, the waiter count in and out, the check that the slot is "
        "still the map's entry, retiring the slot.",
        "",
        component_table(runs, rows, "per call, µs"),
        "",
        "The module's own work is compared with the reference's in the row "
        "*own work, module/reference*; the keyword call and the `Slots` "
        "instance are costs of the behaviour that no hub can leave out. The "
        "keyword call weighs the same in both overheads; the `Slots` "
        "instance costs the module more from 3.11 on, where the attribute "
        "writes of its `__init__` go through the generic protocol (and 3.13 "
        "specialises the call of a Python class with a Python `__init__`). "
        "From 3.11 on the "
        "interpreter runs the reference's Python code with specialised "
        "instructions: its attribute reads and writes cost a few ns, "
        "against %s ns (read) and %s ns (write) for each of the generic "
        "lookups the module makes through the C API (about fifteen on this "
        "path), and its calls of the condition's Python methods "
        "(`__enter__`, `wait`, `__exit__`) and of `Slots` stay inside the "
        "interpreter's loop, where the module's calls enter it anew. A "
        "round trip of the ping-pong is two waits and two signals: its "
        "difference between the hubs follows that of the wait, within the "
        "noise of two thread switches (tens of µs)."
        % (span([p[minor(d)]["mod_read"] for d in runs if modern(d)] or [0.0], ns),
           span([p[minor(d)]["mod_write"] for d in runs if modern(d)] or [0.0], ns)),
        "",
    ]


def memory_section(runs):
    def per(d, who, half=False):
        return d["results"]["slot_bytes_half" if half else "slot_bytes"][who]

    def marginal(d, who):
        return 2 * per(d, who) - per(d, who, True)

    def shared(d, who):
        return d["slots"] * (per(d, who) - marginal(d, who))

    rows = [
        ("module, %s slots" % runs[0]["slots"], lambda d: "%.0f" % per(d, "module")),
        ("reference, %s slots" % runs[0]["slots"], lambda d: "%.0f" % per(d, "reference")),
        ("module, each further slot", lambda d: "%.0f" % marginal(d, "module")),
        ("reference, each further slot", lambda d: "%.0f" % marginal(d, "reference")),
        ("module − reference, shared by all slots",
         lambda d: "%.0f" % (shared(d, "module") - shared(d, "reference"))),
    ]
    return [
        "#### 6a: bytes per live slot",
        "",
        "Measured with %d and %d live slots: the cost of each further slot, "
        "and what the slots share (the map's growth, first-use caches), "
        "which the per-slot figure spreads over all of them."
        % (runs[0]["slots"], runs[0]["slots"] // 2),
        "",
        component_table(runs, rows, "bytes"),
        "",
    ]


def readme_section(runs, default):
    d = default
    rows, targets, _ = run.build_report(restore(d["results"]), settings_of(d))
    out = [
        "Measured %s on %s; every CPython found here (%s) ran the whole "
        "benchmark in a process of its own. The full table is that of the "
        "default interpreter, %s."
        % (d["date"], d["machine"], ", ".join(minor(r) for r in runs),
           d["interpreter"]),
        run.TABLE_NOTE,
        "",
        run.markdown_table(run.ROW_HEAD, rows),
        "",
        "![Fan-out latency against the number of waiters](bench/fanout.png)",
        "",
        "#### Targets on every interpreter",
        "",
        "Measured ratio, ✓ met, ✗ missed. An overhead target is met when "
        "(module − floor) ≤ limit × (reference − floor), which holds its "
        "meaning when the reference's overhead is within noise of zero "
        "(*n/a* then).",
        "",
        matrix_table(runs),
        "",
    ]
    if missed_anywhere(runs, ("lost/reference", "lost/floor", "reset_missing/reference",
                              "reset_missing/floor", "reset_live/reference",
                              "reset_live/floor")):
        out += lost_signal_section(runs)
    if missed_anywhere(runs, ("wait0/overhead", "pingpong/overhead")):
        out += wait_section(runs)
    if missed_anywhere(runs, ("slot_bytes/reference",)):
        out += memory_section(runs)
    out += [
        "Reproduce (builds the module for each interpreter in a temporary "
        "directory; about ten minutes):",
        "",
        "```",
        REPRODUCE,
        "```",
    ]
    return "\n".join(out)


def restore(results):
    """The results of run.py as build_report takes them."""
    res = dict(results)
    res["fanout"] = dict((int(n), v) for n, v in results["fanout"].items())
    return res


def settings_of(d):
    s = run.Settings(d["quick"])
    s.mixed_ops, s.mixed_mark, s.slots = d["mixed_ops"], d["mixed_mark"], d["slots"]
    return s


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="run.py --quick on each interpreter; writes nothing")
    parser.add_argument("--no-write", action="store_true",
                        help="print the section instead of rewriting README.md")
    parser.add_argument("--keep", metavar="DIR", help="keep each run's JSON in DIR")
    parser.add_argument("--from", dest="source", metavar="DIR",
                        help="no runs: rewrite from the JSON files kept in DIR")
    parser.add_argument("--python", action="append", metavar="PATH",
                        help="run on this interpreter only (repeatable)")
    args = parser.parse_args(argv)

    runs = []
    if args.source:
        for path in sorted(glob.glob(os.path.join(args.source, "*.json"))):
            with open(path) as f:
                runs.append(json.load(f))
        runs.sort(key=lambda d: d["version"])
        default_minor = "%d.%d" % sys.version_info[:2]
    else:
        found, default = discover()
        if args.python:
            found = [(probe(p)[0], p) for p in args.python if probe(p)]
        if not found:
            print("no CPython 3.6+ interpreter found")
            return 1
        default_minor = "%d.%d" % default if default else None
        print("interpreters: " + ", ".join("%d.%d.%d" % v for v, _ in found))
        scratch = tempfile.mkdtemp(prefix="bench-matrix-")
        try:
            for version, python in found:
                work = os.path.join(scratch, "%d.%d.%d" % version)
                os.makedirs(work)
                data = run_one(version, python, work, args.quick)
                if data is None:
                    continue
                runs.append(data)
                if args.keep:
                    if not os.path.isdir(args.keep):
                        os.makedirs(args.keep)
                    shutil.copy(os.path.join(work, "results.json"),
                                os.path.join(args.keep, "%d.%d.%d.json" % version))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    if not runs:
        print("no interpreter finished the benchmark")
        return 1
    default = next((d for d in runs if minor(d) == default_minor), runs[-1])
    section = readme_section(runs, default)
    if args.quick or args.no_write:
        print()
        print(section)
    else:
        run.write_plot(run.fanout_medians(restore(default["results"])["fanout"]),
                       os.path.join(HERE, "fanout.png"), default["interpreter"])
        run.write_readme(section)
    return 0 if len(runs) == len(found if not args.source else runs) else 1


if __name__ == "__main__":
    sys.exit(main())
