#!/usr/bin/env python3
"""The benchmark on every CPython 3.6+ found here, then the pages written from it.

For each interpreter (tools/pythons.py finds them; those inside the Debian
root run through ``.ci/in-newest-root``), in ``build/bench/X.Y/``:

1. a venv with bench/requirements.txt (pyperf), and mypy where a release
   of it installs (bench/mypyc-requirements.txt);
2. the module built twice from a copy of this checkout: the default build
   and the one without direct attribute access; the reference hub compiled
   with mypyc;
3. bench/suite.py (pyperf) and bench/memory.py, whose JSON goes to
   ``bench/results/X.Y.json`` and ``bench/results/X.Y-memory.json``.

Then bench/report.py rewrites README.md's Speed section and docs/benchmarks.md
from every file in bench/results/ (it needs matplotlib, for the plots).

    python3 bench/matrix.py                    # every interpreter, pages rewritten
    python3 bench/matrix.py --only 3.11 3.13   # those again; the others' JSON is kept
    python3 bench/matrix.py --no-write         # results kept, pages printed, not written
    python3 bench/matrix.py --quick            # one value of each: the driver works
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import contenders
import report

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The interpreters on this machine, from tools/: `python3 bench/matrix.py`, the
# command the benchmark pages name, runs with nothing else on the path.
sys.path.insert(0, os.path.join(ROOT, "tools"))
import pythons  # noqa: E402

WORK = os.path.join(ROOT, "build", "bench")
BUILD_INPUTS = ["setup.py", "setup.cfg", "pyproject.toml", "README.md", "LICENSE",
                "MANIFEST.in", "layout_probe.py", "native", "src"]
# pyperf's settings for the full run: two worker processes of three values
# each after a warm-up, per benchmark; the figures are the median of the six.
PYPERF_FULL = ["-p", "2", "-n", "3", "-w", "1", "--min-time", "0.02"]
# The newest pip for interpreters that current pip no longer supports.
PIP_FOR = {(3, 6): "pip<22"}
# What pyperf records that names this machine's folders or the host.
PRIVATE_METADATA = ("python_executable", "hostname", "command", "python_cflags",
                    "python_config_args")


def discover():
    """[(version, path, prefix)], one per minor version, sorted; prefix is the
    command that runs the interpreter (empty, or .ci/in-newest-root)."""
    found = [(i.version, i.path, []) for i in pythons.find().release]
    seen = set(version[:2] for version, _, _ in found)
    if not pythons.INSIDE_NEWEST_ROOT:
        newest = pythons.find_newest()
        if newest.why:
            print("inside the Debian root: nothing (%s)" % newest.why)
        found += [(i.version, i.path, [pythons.NEWEST_ROOT]) for i in newest.found.release
                  if i.version[:2] not in seen]
    return sorted(found)


class Interpreter(object):
    """One interpreter's part of the run, logged to its folder's log.txt."""

    def __init__(self, version, python, prefix):
        self.version = version
        self.minor = "%d.%d" % version[:2]
        self.python = python
        self.prefix = prefix
        self.work = os.path.join(WORK, self.minor)
        self.venv_python = os.path.join(self.work, "venv", "bin", "python")
        os.makedirs(self.work, exist_ok=True)
        self.log = open(os.path.join(self.work, "log.txt"), "w")

    def run(self, *cmd, **kwargs):
        """Runs cmd (through the root's prefix), output to the log; True if it exited 0."""
        self.log.write("\n$ %s\n" % " ".join(cmd))
        self.log.flush()
        env = dict(os.environ, **kwargs.pop("env", {}))
        return subprocess.call(self.prefix + list(cmd), stdout=self.log,
                               stderr=subprocess.STDOUT, env=env, **kwargs) == 0

    def output(self, *cmd):
        return subprocess.run(self.prefix + list(cmd), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, universal_newlines=True).stdout

    def venv(self):
        if os.path.exists(self.venv_python) and self.run(
                self.venv_python, "-c", "import pyperf, setuptools"):
            return True
        shutil.rmtree(os.path.join(self.work, "venv"), ignore_errors=True)
        pip = [self.venv_python, "-m", "pip", "install", "-q"]
        return (self.run(self.python, "-m", "venv", os.path.join(self.work, "venv"))
                and self.run(*pip + ["-U", PIP_FOR.get(self.version[:2], "pip")])
                and self.run(*pip + ["-r", os.path.join(HERE, "requirements.txt"),
                                     "setuptools"]))

    def build(self, name, env):
        """The module built in place in a copy of the checkout; its src/ folder."""
        tree = os.path.join(self.work, name)
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        for entry in BUILD_INPUTS:
            path = os.path.join(ROOT, entry)
            if os.path.isdir(path):
                shutil.copytree(path, os.path.join(tree, entry), ignore=shutil.ignore_patterns(
                    "*.so", "__pycache__", "*.egg-info"))
            elif os.path.exists(path):
                shutil.copy2(path, tree)
        if not self.run(self.venv_python, "setup.py", "build_ext", "--inplace", "-q",
                        cwd=tree, env=env):
            raise RuntimeError("the %s build failed" % name)
        return os.path.join(tree, "src")

    def mypyc(self):
        """(folder of the compiled reference hub or None, what was built or why not)."""
        if not self.run(self.venv_python, "-c", "import mypy") and not self.run(
                self.venv_python, "-m", "pip", "install", "-q", "-r",
                os.path.join(HERE, "mypyc-requirements.txt")):
            return None, "no mypy release installs on %s" % self.minor
        version = self.output(self.venv_python, "-c",
                              "import mypy.version; print(mypy.version.__version__)").strip()
        folder = os.path.join(self.work, "mypyc")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        shutil.copy2(contenders.REFERENCE, folder)
        mypyc = os.path.join(self.work, "venv", "bin", "mypyc")
        if not self.run(mypyc, "reference_hub.py", cwd=folder):
            return None, "mypyc of mypy %s does not build on %s" % (version, self.minor)
        return folder, "mypy %s" % version

    def measure(self, quick):
        """Runs everything; returns (suite JSON, memory JSON) paths."""
        t0 = time.time()
        if not self.venv():
            raise RuntimeError("no venv with pyperf")
        default = self.build("default", {})
        generic = self.build("generic", {"TAVRIK_EVENT_GENERIC_ATTRIBUTES": "1"})
        mypyc_folder, mypyc_note = self.mypyc()
        layout = self.output(self.venv_python, os.path.join(ROOT, "layout_probe.py"))
        built = time.time()
        suite_json = os.path.join(self.work, "suite.json")
        memory_json = os.path.join(self.work, "memory.json")
        for path in (suite_json, memory_json):
            if os.path.exists(path):
                os.remove(path)
        cmd = [self.venv_python, os.path.join(HERE, "suite.py"), "--quiet",
               "--module-path", default, "--generic-path", generic, "-o", suite_json]
        cmd += ["--quick"] if quick else PYPERF_FULL
        if mypyc_folder:
            cmd += ["--mypyc-path", mypyc_folder]
        if not self.run(*cmd, cwd=self.work):
            raise RuntimeError("bench/suite.py failed")
        memory = [self.venv_python, os.path.join(HERE, "memory.py"),
                  "--module-path", default, "-o", memory_json]
        if not self.run(*memory + (["--quick"] if quick else []), cwd=self.work):
            raise RuntimeError("bench/memory.py failed")
        notes = {"mypyc": mypyc_note, "layout": layout.strip().split(" (")[0],
                 "seconds_building": "%.0f" % (built - t0),
                 "seconds_measuring": "%.0f" % (time.time() - built)}
        scrub(suite_json, notes)
        print("  %-5s built in %4.0f s, measured in %4.0f s; mypyc: %s; %s" % (
            self.minor, built - t0, time.time() - built, mypyc_note, notes["layout"]))
        sys.stdout.flush()
        return suite_json, memory_json


def scrub(path, notes):
    """Drops from pyperf's JSON what names this machine's folders or host,
    and adds `notes` to its metadata."""
    with open(path) as f:
        data = json.load(f)

    def clean(metadata):
        for key in PRIVATE_METADATA:
            metadata.pop(key, None)
    clean(data["metadata"])
    data["metadata"].update(notes)
    for bench in data["benchmarks"]:
        clean(bench.get("metadata", {}))
        for run in bench["runs"]:
            clean(run.get("metadata", {}))
    with open(path, "w") as f:
        json.dump(data, f, sort_keys=True, separators=(",", ":"))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="one value of each benchmark; keeps and writes nothing")
    parser.add_argument("--no-write", action="store_true",
                        help="keep the results, print the pages instead of writing them")
    parser.add_argument("--only", nargs="+", metavar="X.Y",
                        help="run these minor versions only (the rest keep their results)")
    args = parser.parse_args(argv)
    found = discover()
    if args.only:
        found = [f for f in found if "%d.%d" % f[0][:2] in args.only]
    if not found:
        print("no CPython 3.6+ interpreter found")
        return 1
    print("interpreters: " + ", ".join("%d.%d.%d" % v for v, _, _ in found))
    t0 = time.time()
    failed = []
    for version, python, prefix in found:
        interp = Interpreter(version, python, prefix)
        try:
            suite_json, memory_json = interp.measure(args.quick)
        except (RuntimeError, OSError) as error:
            print("  %-5s %s, see %s" % (interp.minor, error,
                                         os.path.relpath(interp.log.name, ROOT)))
            failed.append(interp.minor)
            continue
        if not args.quick:
            os.makedirs(report.RESULTS, exist_ok=True)
            shutil.copy(suite_json, os.path.join(report.RESULTS, interp.minor + ".json"))
            shutil.copy(memory_json, os.path.join(report.RESULTS, interp.minor + "-memory.json"))
    print("all interpreters in %.0f s" % (time.time() - t0))
    if args.quick:
        return 1 if failed else 0
    if args.no_write:
        print(report.readme_section(report.load()))
    else:
        report.write()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
