#!/usr/bin/env python3
"""The full benchmark on every CPython 3.6+ found here, written to the documentation.

For each interpreter (one per minor version: pyenv's versions first, then
``python3.X`` on PATH, then those inside the Debian root of
``.ci/in-newest-root``, where it runs them) the module is built from this
checkout in a temporary directory under ``build/``, and ``bench/run.py
--breakdown --json`` runs in a process of its own.  Then bench/report.py writes the benchmark section (in
README.md or docs/*.md, wherever its markers are): the date,
the machine, the full table of the default interpreter (``python3``) with
the fan-out plot, the matrix of every target on every interpreter, and the
breakdown of every target missed anywhere.

    python3 bench/matrix.py                  # all of it, about 8 minutes
    python3 bench/matrix.py --repeat 3       # three rounds, the median of each figure
    python3 bench/matrix.py --no-write       # run and print, write nothing
    python3 bench/matrix.py --keep DIR       # also keep each run's JSON in DIR
    python3 bench/matrix.py --from DIR       # rewrite from the JSON kept in DIR
    python3 bench/matrix.py --quick          # a smoke test of the driver

The interpreter running this script needs matplotlib for the plot.
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "tools")]

import pythons  # noqa: E402
import report  # noqa: E402

BUILD_INPUTS = ["setup.py", "setup.cfg", "pyproject.toml", "README.md", "LICENSE",
                "MANIFEST.in", "native", "src", "tools"]
RUN_TIMEOUT = 900
REPRODUCE = "python3 bench/matrix.py --repeat 3"


def discover():
    """[(version, path, runner)], one per minor version, sorted, runner being
    the command prefix that runs the interpreter (empty, or .ci/in-newest-root
    for one inside the Debian root); and the default's minor version (that of
    ``python3`` on PATH, else the newest)."""
    found = [(i.version, i.path, []) for i in pythons.find().release]
    seen = set(version[:2] for version, _, _ in found)
    if not pythons.INSIDE_NEWEST_ROOT:
        newest = pythons.find_newest()
        if newest.why:
            print("inside the Debian root: nothing (%s)" % newest.why)
        found += [(i.version, i.path, [pythons.NEWEST_ROOT]) for i in newest.found.release
                  if i.version[:2] not in seen]
    default = None
    python3 = shutil.which("python3")
    interp = pythons.probe(python3) if python3 else None
    if interp is not None and not interp.debug:
        default = interp.version[:2]
    elif found:
        default = found[-1][0][:2]
    return sorted(found), default


# --------------------------------------------------------------------------
# Building and running


def build(python, workdir, log):
    """Builds the module for `python` (a command: the interpreter, after the
    prefix that runs it) from a copy of the checkout; returns the directory
    to put on PYTHONPATH."""
    src = os.path.join(workdir, "tree")
    os.makedirs(src)
    for name in BUILD_INPUTS:
        path = os.path.join(ROOT, name)
        if os.path.isdir(path):
            shutil.copytree(path, os.path.join(src, name), ignore=shutil.ignore_patterns(
                "*.so", "*.pyd", "__pycache__", "*.egg-info"))
        elif os.path.exists(path):
            shutil.copy2(path, src)
    cmd = python + ["setup.py", "build_ext", "--inplace", "-q"]
    if subprocess.call(cmd, cwd=src, stdout=log, stderr=subprocess.STDOUT) == 0:
        return os.path.join(src, "src")
    # No setuptools in that interpreter: let pip build in an isolated environment.
    target = os.path.join(workdir, "site")
    cmd = python + ["-m", "pip", "install", "-q", "--no-deps", "--target", target, src]
    if subprocess.call(cmd, cwd=workdir, stdout=log, stderr=subprocess.STDOUT) == 0:
        return target
    # No pip either (Debian's interpreters): a venv's, from ensurepip.
    venv = os.path.join(workdir, "venv")
    cmd = python + ["-m", "venv", venv]
    if subprocess.call(cmd, cwd=workdir, stdout=log, stderr=subprocess.STDOUT) != 0:
        return None
    cmd = python[:-1] + [os.path.join(venv, "bin", "python"), "-m", "pip", "install", "-q",
                         "--no-deps", "--target", target, src]
    if subprocess.call(cmd, cwd=workdir, stdout=log, stderr=subprocess.STDOUT) == 0:
        return target
    return None


def run_one(version, python, workdir, quick):
    """Builds and runs the benchmark with `python` (the command that runs the
    interpreter); returns its JSON results or None."""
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
        cmd = python + [os.path.join(HERE, "run.py"), "--breakdown", "--json", out_path]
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


def median_of(values):
    """The median of equal-shaped JSON values: numbers by value, lists and
    dicts member by member; anything else is taken from the first."""
    first = values[0]
    if isinstance(first, bool) or not isinstance(first, (int, float, list, dict)):
        return first
    if isinstance(first, (int, float)):
        if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
            return first
        ordered = sorted(values)
        middle = len(ordered) // 2
        if len(ordered) % 2:
            return ordered[middle]
        return (ordered[middle - 1] + ordered[middle]) / 2.0
    if isinstance(first, list):
        if any(not isinstance(v, list) or len(v) != len(first) for v in values):
            return first
        return [median_of([v[i] for v in values]) for i in range(len(first))]
    if any(not isinstance(v, dict) or set(v) != set(first) for v in values):
        return first
    return dict((k, median_of([v[k] for v in values])) for k in first)


def median_record(records):
    """One record whose every measured figure is the median over `records`
    (runs of one interpreter), with its targets judged again."""
    record = dict(records[0])
    record["results"] = median_of([r["results"] for r in records])
    record["runs"] = len(records)
    record["targets"] = report.build_report(record)[2]
    return record


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="run.py --quick on each interpreter; writes nothing")
    parser.add_argument("--no-write", action="store_true",
                        help="print the section instead of writing it")
    parser.add_argument("--keep", metavar="DIR", help="keep each run's JSON in DIR")
    parser.add_argument("--from", dest="source", metavar="DIR",
                        help="no runs: rewrite from the JSON files kept in DIR")
    parser.add_argument("--python", action="append", metavar="PATH",
                        help="run on this interpreter only (repeatable)")
    parser.add_argument("--repeat", type=int, default=1, metavar="N",
                        help="run every interpreter N times, in turn, and report "
                             "the median of each figure")
    args = parser.parse_args(argv)

    runs = []
    if args.source:
        kept = {}
        for path in sorted(glob.glob(os.path.join(args.source, "*.json"))):
            with open(path) as f:
                data = json.load(f)
            kept.setdefault(tuple(data["version"]), []).append(data)
        for version in sorted(kept):
            done = kept[version]
            runs.append(done[0] if len(done) == 1 else median_record(done))
        default_minor = "%d.%d" % sys.version_info[:2]
    else:
        found, default = discover()
        if args.python:
            found = [(i.version, i.path, []) for i in map(pythons.probe, args.python) if i]
        if not found:
            print("no CPython 3.6+ interpreter found")
            return 1
        default_minor = "%d.%d" % default if default else None
        print("interpreters: " + ", ".join("%d.%d.%d" % v for v, _, _ in found))
        # Inside the checkout, which .ci/in-newest-root mounts in the root too.
        scratch_parent = os.path.join(ROOT, "build")
        if not os.path.isdir(scratch_parent):
            os.makedirs(scratch_parent)
        scratch = tempfile.mkdtemp(prefix="bench-matrix-", dir=scratch_parent)
        per_version = dict((version, []) for version, _, _ in found)
        try:
            # Round after round over every interpreter, so that a noisy spell
            # of the machine falls on different runs of each.
            for round_ in range(max(1, args.repeat)):
                for version, python, runner in found:
                    work = os.path.join(scratch, "%d.%d.%d-%d" % (version + (round_,)))
                    os.makedirs(work)
                    data = run_one(version, runner + [python], work, args.quick)
                    if data is None:
                        continue
                    per_version[version].append(data)
                    if args.keep:
                        if not os.path.isdir(args.keep):
                            os.makedirs(args.keep)
                        shutil.copy(os.path.join(work, "results.json"),
                                    os.path.join(args.keep, "%d.%d.%d-%d.json"
                                                 % (version + (round_,))))
            for version, _, _ in found:
                done = per_version[version]
                if done:
                    runs.append(done[0] if len(done) == 1 else median_record(done))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    if not runs:
        print("no interpreter finished the benchmark")
        return 1
    default = next((d for d in runs if report.minor(d) == default_minor), runs[-1])
    reproduce = [
        "Reproduce (builds the module for each interpreter in a temporary "
        "directory; about ten minutes):",
        "",
        "```",
        REPRODUCE,
        "```",
    ]
    if args.quick or args.no_write:
        print()
        print(report.section(runs, default, reproduce, ROOT))
    else:
        report.write(runs, default, reproduce)
    return 0 if len(runs) == len(found if not args.source else runs) else 1


if __name__ == "__main__":
    sys.exit(main())
