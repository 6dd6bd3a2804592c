"""What the sessions of noxfile.py share: environments, installs, the test run,
the sanitizer runtime and the wheel plans' check.

Written for every nox that the noxfile runs under, down to the one pip gives
CPython 3.6 (2022.1.7).
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import nox

import pythons

ROOT = Path(__file__).resolve().parent.parent
TEST_REQUIREMENTS = "tests/requirements.txt"
# The newest pip for interpreters that current pip no longer supports.
PIP_FOR = {(3, 6): "pip<22"}
# The environment of a process that loads a build with AddressSanitizer and
# UBSan, given the sanitizer runtime to preload.
SANITIZER_OPTIONS = {
    "ASAN_OPTIONS": "detect_leaks=0",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
    # Every object through malloc, so that ASan sees each block.
    "PYTHONMALLOC": "malloc",
}

# The interpreters on this machine, which every parametrised session takes.
FOUND = pythons.find()
RUNNING = "%d.%d" % sys.version_info[:2]


def running_and_newest(found):
    """The interpreter that runs nox (the README's `python3`) and the newest found, once each."""
    running = [i for i in found if i.minor == RUNNING][:1]
    return running + [i for i in found[-1:] if i.minor not in (r.minor for r in running)]


def log_interpreters(session):
    # Those inside the Debian root too, where .ci/in-newest-root runs the
    # sessions on them; not from inside it.
    newest = None if pythons.INSIDE_NEWEST_ROOT else pythons.find_newest()
    for line in pythons.describe(FOUND, newest):
        session.log(line)
    if not FOUND.release:
        session.error("no CPython 3.6+ interpreter found")


def on_pythons(found, label):
    """The session on each interpreter of `found` (one venv each).  With none found,
    nox would list an empty parametrisation under a placeholder text of its own ("A
    no-op session ..."): the session stays one then, and skips saying why."""
    def decorate(func):
        if not found:
            def skipped(session):
                session.skip("no %s found" % label)
            skipped.__name__, skipped.__doc__ = func.__name__, func.__doc__
            return nox.session(python=False)(skipped)
        each = nox.parametrize("python", [i.path for i in found], ids=[i.minor for i in found])
        return nox.session()(each(func))
    return decorate


def tagged_param(value, id, tags):
    """nox.param with tags, where the running nox has them (the one pip gives
    3.6 and 3.7 has none; its sessions are all that `nox -l` needs there)."""
    try:
        return nox.param(value, id=id, tags=tags)
    except TypeError:
        return nox.param(value, id=id)


def python_output(session, code):
    """The last line that `code` prints in the session's interpreter."""
    return session.run("python", "-c", code, silent=True).strip().splitlines()[-1]


def venv_version(session):
    """Returns (major, minor) of the session's own interpreter."""
    out = python_output(session, "import sys; print('%d.%d' % sys.version_info[:2])")
    major, minor = out.split(".")
    return int(major), int(minor)


def prepare(session):
    """Upgrades pip to the newest release the session's interpreter runs."""
    version = venv_version(session)
    session.install("-U", PIP_FOR.get(version, "pip"))
    session.log("interpreter: %d.%d, %s" % (version + (session.virtualenv.location,)))


def install_project(session, source=".", env=None):
    # A plain `pip install .`: an isolated PEP 517 build with the setuptools
    # pip picks for this interpreter. A compiler error fails the session and
    # nox prints pip's whole output.
    session.install(source, env=env)


def copy_sources(session):
    """Returns a copy of the source tree without build products.

    Builds with other compiler flags go through a copy, so that neither
    side ever picks up the other's objects from build/.
    """
    dest = Path(session.create_tmp()) / "src-copy"
    if dest.exists():
        shutil.rmtree(str(dest))
    shutil.copytree(
        str(ROOT),
        str(dest),
        ignore=shutil.ignore_patterns(
            ".git", ".nox", ".nox-newest", "build", "dist", "*.egg-info", "*.so", "*.pyd",
            "__pycache__", ".pytest_cache", ".hypothesis", ".mypy_cache",
        ),
    )
    return str(dest)


def test_targets(posargs):
    """What pytest collects: the arguments' own test paths if they name any, else tests/."""
    named = [
        arg for arg in posargs
        if not arg.startswith("-") and (ROOT / arg.split("::")[0]).exists()
    ]
    return [] if named else ["tests"]


def run_tests(session, *pytest_args, env=None, source=".", build_env=None):
    """Installs the project (from `source`, built with `build_env`) and the test
    requirements, then runs pytest with `env`; arguments after -- go to pytest."""
    install_project(session, source, env=build_env)
    session.install("-r", TEST_REQUIREMENTS)
    session.run("python", "-m", "pytest", *pytest_args, *test_targets(session.posargs),
                *session.posargs, env=env)


def quick_bench(session):
    """Every scenario of bench/ twice, briefly, against the installed module: it runs,
    nothing is judged."""
    tmp = Path(session.create_tmp())
    session.run("python", "bench/alternate.py", "--quick", "-o", str(tmp / "alternation.json"))
    session.run("python", "bench/memory.py", "--quick", "-o", str(tmp / "memory.json"))


def gcc_asan_runtime(session):
    """The ASan runtime of the C++ compiler that builds the extension ($CXX, else g++),
    to preload into the interpreter, which is not built with it."""
    cxx = os.environ.get("CXX", "g++")
    runtime = subprocess.run(
        [cxx, "-print-file-name=libasan.so"],
        stdout=subprocess.PIPE, universal_newlines=True, check=True,
    ).stdout.strip()
    if not os.path.isabs(runtime) or not os.path.exists(runtime):
        session.error("%s has no ASan runtime (libasan.so)" % cxx)
    return runtime


def sanitizer_env(runtime):
    return dict(SANITIZER_OPTIONS, LD_PRELOAD=runtime)


def run_checks(session, checks):
    """Runs every (name, command) from the source tree, so that one pass shows all
    findings; fails the session if any failed."""
    failed = []
    for name, command in checks:
        session.log(" ".join(command))
        if subprocess.run(command, cwd=str(ROOT)).returncode != 0:
            failed.append(name)
    if failed:
        session.error("findings from " + ", ".join(failed))


def check_wheel_plans(session, planned_by, oldest, newest):
    """Fails the session unless the plans ({build identifier: [lines planning it]})
    hold each CPython 3 from 3.`oldest` to 3.`newest` or newer once, on every
    platform tag that any of them has, and nothing else."""
    minors = [int(m.group(1)) for m in map(re.compile(r"cp3(\d+)-").match, planned_by) if m]
    tags = {identifier.split("-", 1)[1] for identifier in planned_by}
    expected = {"cp3%d-%s" % (minor, tag) for tag in tags
                for minor in range(oldest, max(minors + [newest]) + 1)}
    missing = sorted(expected - set(planned_by))
    extra = sorted(set(planned_by) - expected)
    twice = ["%s (%s)" % (identifier, " and ".join(lines))
             for identifier, lines in sorted(planned_by.items()) if len(lines) > 1]
    if missing or extra or twice:
        session.error("wheel plans: missing %s, extra %s, planned twice %s"
                      % (missing, extra, twice))


def fuzz_runtime(session, clang):
    """Links clang's ASan runtime (UBSan's handlers included) and libFuzzer into one
    shared library to preload; returns its path.

    The instrumented module calls libFuzzer's coverage hooks, which the
    sanitizer runtime also defines, weakly: preloaded alone, its stubs would
    take the coverage, so both go into one library whose strong definitions
    win.  The archive member that only an executable may hold stays out.
    (atheris ships such a library, asan_with_fuzzer.so, but from its own LLVM
    release: a module built by another clang may call UBSan handlers under
    names it lacks.)
    """
    rtdir = Path(session.run(clang, "-print-runtime-dir", silent=True, external=True)
                 .strip().splitlines()[-1])
    arch = "x86_64"  # the machines CI runs on
    archives = {name: rtdir / ("libclang_rt.%s-%s.a" % (name, arch))
                for name in ("asan", "asan_cxx", "fuzzer_no_main")}
    missing = [str(p) for p in archives.values() if not p.is_file()]
    if missing:
        session.error("clang's runtime archives are missing (Debian: libclang-rt-dev): %s"
                      % ", ".join(missing))
    work = Path(session.create_tmp()) / "fuzz-runtime"
    shutil.rmtree(str(work), ignore_errors=True)
    (work / "asan").mkdir(parents=True)
    subprocess.run(["ar", "x", str(archives["asan"])], cwd=str(work / "asan"), check=True)
    members = sorted(str(p) for p in (work / "asan").glob("*.o") if "preinit" not in p.name)
    library = work / "asan_with_fuzzer.so"
    session.run(
        clang, "-shared", "-o", str(library), *members,
        "-Wl,--whole-archive", str(archives["asan_cxx"]), str(archives["fuzzer_no_main"]),
        "-Wl,--no-whole-archive", "-lpthread", "-ldl", "-lrt", "-lm", "-lstdc++",
        external=True,
    )
    return str(library)
