#!/usr/bin/env python3
"""The benchmark on every CPython 3.6+ found here, then the pages written from it.

For each interpreter (tools/pythons.py finds them; those inside the Debian
root run through ``.ci/in-newest-root``), in ``build/bench/X.Y/``:

1. a venv with setuptools, and mypy where a release of it installs
   (bench/mypyc-requirements.txt);
2. the module built twice from a copy of this checkout: the default build
   and the one without direct attribute access; the reference hub compiled
   twice with mypyc, with native classes and with ``native_class=False``;
3. bench/alternate.py (every ratio, contenders in alternation), one process
   of each kind at a time, the interpreters taking turns, so that each
   interpreter's processes spread over the whole run;
4. bench/memory.py, and bench/instructions.py where valgrind is installed;
   their JSON goes to ``bench/results/X.Y.json``, ``X.Y-memory.json`` and
   ``X.Y-instructions.json``.

Then bench/report.py rewrites README.md's Speed section, docs/benchmarks.md
and the plots from every file in bench/results/ (it needs matplotlib).

    taskset -c 4 python3 bench/matrix.py       # every interpreter, pages rewritten
    python3 bench/matrix.py --only 3.11 3.13   # those again; the others' JSON is kept
    python3 bench/matrix.py --no-write         # results kept, pages printed, not written
    python3 bench/matrix.py --baseline         # the results kept as the baseline too
    python3 bench/matrix.py --results DIR --work DIR --no-write   # a second run beside the first
    python3 bench/matrix.py --quick            # two short rounds of each: the driver works
"""
import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import time

import alternate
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
# What the module is built from, for the commit a run names.
SOURCES = ["native", "setup.py", "setup.cfg", "pyproject.toml", "layout_probe.py", "src"]
# The newest pip for interpreters that current pip no longer supports.
PIP_FOR = {(3, 6): "pip<22"}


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


def machine():
    """What the pages say of the machine: the CPU's name, the CPUs there are
    and those this run may use, the system."""
    model = "unknown CPU"
    if os.path.exists("/proc/cpuinfo"):
        with open("/proc/cpuinfo") as f:
            names = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")]
        model = names[0] if names else model
    allowed = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    return {"cpu_model_name": model, "cpu_count": os.cpu_count(),
            "cpu_affinity": ",".join(str(c) for c in allowed),
            "platform": platform.platform().split("-with-")[0]}


def git(*args):
    return subprocess.run(["git"] + list(args), cwd=ROOT, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, universal_newlines=True).stdout.strip()


def source_commit():
    """The last commit that changed what the build of the module reads, with
    "+changes" if the work tree differs from it there."""
    commit = git("log", "-1", "--format=%h", "--", *SOURCES)
    dirty = git("status", "--porcelain", "--", *SOURCES)
    return commit + ("+changes" if dirty else "")


class Interpreter(object):
    """One interpreter's part of the run, logged to its folder's log.txt."""

    def __init__(self, version, python, prefix, work):
        self.version = version
        self.minor = "%d.%d" % version[:2]
        self.python = python
        self.prefix = prefix
        self.work = os.path.join(work, self.minor)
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
                self.venv_python, "-c", "import setuptools"):
            return True
        shutil.rmtree(os.path.join(self.work, "venv"), ignore_errors=True)
        pip = [self.venv_python, "-m", "pip", "install", "-q"]
        return (self.run(self.python, "-m", "venv", os.path.join(self.work, "venv"))
                and self.run(*pip + ["-U", PIP_FOR.get(self.version[:2], "pip")])
                and self.run(*pip + ["setuptools", "wheel"]))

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

    def mypyc(self, name):
        """(folder of the compiled reference hub or None, what was built or why not),
        for contender `name` (bench/contenders.py: mypyc or mypyc_plain)."""
        if not self.run(self.venv_python, "-c", "import mypy") and not self.run(
                self.venv_python, "-m", "pip", "install", "-q", "-r",
                os.path.join(HERE, "mypyc-requirements.txt")):
            return None, "no mypy release installs on %s" % self.minor
        version = self.output(self.venv_python, "-c",
                              "import mypy.version; print(mypy.version.__version__)").strip()
        folder = os.path.join(self.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        source = contenders.MYPYC_MODULES[name] + ".py"
        with open(os.path.join(folder, source), "w") as f:
            f.write(contenders.mypyc_sources(name))
        mypyc = os.path.join(self.work, "venv", "bin", "mypyc")
        if not self.run(mypyc, source, cwd=folder):
            return None, "mypyc of mypy %s does not build it on %s" % (version, self.minor)
        # Older releases (0.971, 1.4.1 and 1.14.1 among them) compile the decorator
        # to classes that take no new attributes and no Python subclass, as native
        # classes are: no such contender there.
        check = "import %s as m\nclass Sub(m.Event): pass\nSub().x = 1" % source[:-3]
        if name == "mypyc_plain" and not self.run(self.venv_python, "-c", check, cwd=folder):
            return None, ("mypyc of mypy %s makes classes without new attributes or Python "
                          "subclasses all the same" % version)
        return folder, "mypy %s" % version

    def prepare(self, quick):
        """Builds everything the measurements need."""
        self.t0 = time.time()
        if not self.venv():
            raise RuntimeError("no venv with setuptools")
        self.default = self.build("default", {})
        self.generic = self.build("generic", {"TAVRIK_EVENT_GENERIC_ATTRIBUTES": "1"})
        mypyc_folder, self.mypyc_note = self.mypyc("mypyc")
        plain_folder, self.plain_note = self.mypyc("mypyc_plain")
        self.layout = self.output(self.venv_python, os.path.join(ROOT, "layout_probe.py"))
        self.built = time.time()
        self.paths = dict((kind, os.path.join(self.work, kind + ".json"))
                          for kind in ("alternation", "memory", "instructions"))
        for path in self.paths.values():
            if os.path.exists(path):
                os.remove(path)
        self.mypyc_args = []
        if mypyc_folder:
            self.mypyc_args += ["--mypyc-path", mypyc_folder]
        if plain_folder:
            self.mypyc_args += ["--mypyc-plain-path", plain_folder]
        self.parts = []
        self.seconds_alternating = 0.0

    def alternate(self, first, count, quick):
        """bench/alternate.py's processes first to first + count - 1 of each kind."""
        t0 = time.time()
        part = os.path.join(self.work, "alternation-%d.json" % first)
        cmd = [self.venv_python, os.path.join(HERE, "alternate.py"), "--module-path",
               self.default, "--generic-path", self.generic, "-o", part,
               "--first-process", str(first), "--processes", str(count)] + self.mypyc_args
        if not self.run(*cmd + (["--quick"] if quick else []), cwd=self.work):
            raise RuntimeError("bench/alternate.py failed")
        with open(part) as f:
            self.parts.append(json.load(f))
        os.remove(part)
        self.seconds_alternating += time.time() - t0

    def finish(self, quick):
        """The memory and the instructions, then every result with its notes;
        returns {kind: JSON path} for the results there are."""
        data = dict(self.parts[0])
        data["processes"] = [p for part in self.parts for p in part["processes"]]
        data["seconds"] = sum(part["seconds"] for part in self.parts)
        paths = self.paths
        t0 = time.time()
        memory = [self.venv_python, os.path.join(HERE, "memory.py"),
                  "--module-path", self.default, "-o", paths["memory"]]
        if not self.run(*memory + (["--quick"] if quick else []), cwd=self.work):
            raise RuntimeError("bench/memory.py failed")
        instructions = "not counted (--quick)"
        if not quick and not self.output("sh", "-c", "command -v valgrind").strip():
            instructions = "not counted: no valgrind"
        elif not quick:
            cmd = [self.venv_python, os.path.join(HERE, "instructions.py"), "--module-path",
                   self.default, "-o", paths["instructions"]] + self.mypyc_args[:2]
            instructions = "callgrind" if self.run(*cmd, cwd=self.work) else \
                "not counted: bench/instructions.py failed"
        if not os.path.exists(paths["instructions"]):
            del paths["instructions"]
        measuring = self.seconds_alternating + time.time() - t0
        notes = dict(machine(), mypyc=self.mypyc_note, mypyc_plain=self.plain_note,
                     layout=self.layout.strip().split(" (")[0], instructions=instructions,
                     source_commit=source_commit(), commit=git("rev-parse", "--short", "HEAD"),
                     date=datetime.date.today().isoformat(),
                     load_avg_1min=os.getloadavg()[0],
                     seconds_building=round(self.built - self.t0),
                     seconds_alternating=round(self.seconds_alternating),
                     seconds_measuring=round(measuring))
        data["metadata"] = notes
        write_rounds(paths["alternation"], data)
        print("  %-5s built in %4.0f s, measured in %4.0f s; mypyc: %s, plain: %s; %s; "
              "instructions: %s" % (self.minor, self.built - self.t0, measuring,
                                    self.mypyc_note, self.plain_note, notes["layout"],
                                    instructions))
        sys.stdout.flush()
        return paths


def write_rounds(path, data):
    """Writes bench/alternate.py's JSON with each time to four significant
    digits, finer than the rounds agree, at half the size."""
    for process in data["processes"]:
        for times in process["scenarios"].values():
            for hub in times:
                times[hub] = [float("%.4g" % t) for t in times[hub]]
    with open(path, "w") as f:
        json.dump(data, f, sort_keys=True, separators=(",", ":"))


SUFFIX = {"alternation": ".json", "memory": "-memory.json", "instructions": "-instructions.json"}


def keep(paths, minor, folder):
    os.makedirs(folder, exist_ok=True)
    for kind, suffix in SUFFIX.items():
        target = os.path.join(folder, minor + suffix)
        if kind in paths:
            shutil.copy(paths[kind], target)
        elif os.path.exists(target):
            os.remove(target)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="two short rounds of each; keeps and writes nothing")
    parser.add_argument("--no-write", action="store_true",
                        help="keep the results, print the pages instead of writing them")
    parser.add_argument("--only", nargs="+", metavar="X.Y",
                        help="run these minor versions only (the rest keep their results)")
    parser.add_argument("--baseline", action="store_true",
                        help="keep the results in %s too" % os.path.relpath(report.BASELINE, ROOT))
    parser.add_argument("--results", metavar="DIR", default=report.RESULTS,
                        help="where the results go (default bench/results)")
    parser.add_argument("--work", metavar="DIR", default=WORK,
                        help="where the builds go (default build/bench)")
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
    ready = []
    for version, python, prefix in found:
        interp = Interpreter(version, python, prefix, os.path.abspath(args.work))
        try:
            interp.prepare(args.quick)
            ready.append(interp)
        except (RuntimeError, OSError) as error:
            print("  %-5s %s, see %s" % (interp.minor, error,
                                         os.path.relpath(interp.log.name, ROOT)))
            failed.append(interp.minor)
    # Process by process, each interpreter in turn: an interpreter's processes
    # spread over the whole run, so that no phase of the machine (minutes in
    # which some code runs slower than other code) falls on all of them.
    processes = 1 if args.quick else alternate.PROCESSES
    for first in range(processes):
        for interp in list(ready):
            try:
                interp.alternate(first, 1, args.quick)
            except (RuntimeError, OSError) as error:
                print("  %-5s %s, see %s" % (interp.minor, error,
                                             os.path.relpath(interp.log.name, ROOT)))
                failed.append(interp.minor)
                ready.remove(interp)
    for interp in ready:
        try:
            paths = interp.finish(args.quick)
        except (RuntimeError, OSError) as error:
            print("  %-5s %s, see %s" % (interp.minor, error,
                                         os.path.relpath(interp.log.name, ROOT)))
            failed.append(interp.minor)
            continue
        if not args.quick:
            keep(paths, interp.minor, args.results)
            if args.baseline:
                keep(paths, interp.minor, report.BASELINE)
    print("all interpreters in %.0f s" % (time.time() - t0))
    if args.quick:
        return 1 if failed else 0
    runs = report.load(args.results)
    if args.no_write:
        print(report.readme_section(runs))
    else:
        report.write(runs)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
