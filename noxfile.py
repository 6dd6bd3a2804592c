"""Tasks for tavrik-event: tests, lint, sanitizer, leak and benchmark runs.

    python3 -m nox -s test           # the suite on the interpreter running nox
    python3 -m nox -s test_all       # the suite and a short benchmark run on every CPython 3.6+
    python3 -m nox -s test_generic   # the suite against the build without direct attribute access
    python3 -m nox -s interpreters   # which interpreters test_all would use
    python3 -m nox -s lint           # ruff, clang-format, clang-tidy
    python3 -m nox -s sanitize       # the suite against an ASan/UBSan build
    python3 -m nox -s leaks          # the suite under a debug interpreter
    python3 -m nox -s valgrind       # the threaded tests under valgrind memcheck
    python3 -m nox -s stress         # the stress program, module and Python hub
    python3 -m nox -s bench_quick    # short benchmark run on every interpreter
    python3 -m nox -s bench          # full benchmark run, results written

Arguments after ``--`` go to pytest (test sessions) or to bench/run.py.

Every environment is a plain ``venv`` (virtualenv can no longer create 3.6
environments).  The project is installed with ``pip install .``, so each
session exercises the same isolated build a user gets.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
TEST_REQUIREMENTS = "tests/requirements.txt"
BENCH_SCRIPT = "bench/run.py"
BENCH_REQUIREMENTS = "bench/requirements.txt"

OLDEST = (3, 6)
# Names looked up in every PATH directory, besides everything pyenv holds.
PATH_NAMES = ["python3.%d" % minor for minor in range(6, 14)]
# The newest pip for interpreters that current pip no longer supports.
PIP_FOR = {(3, 6): "pip<22"}

nox.options.default_venv_backend = "venv"
nox.options.download_python = "never"
nox.options.reuse_existing_virtualenvs = False
nox.options.sessions = ["test"]

VENV = "venv"
TIDY_CHECKS = [
    "-*",
    "clang-analyzer-*",
    "-clang-analyzer-optin.*",
    "bugprone-*",
    "performance-*",
    "portability-*",
    # Parameter pairs such as (args, nargs) are the C API's own shape.
    "-bugprone-easily-swappable-parameters",
    # `if ((x = call()) == nullptr)` is the C API idiom.
    "-bugprone-assignment-in-if-condition",
    # Every compiler we build with has it.
    "-portability-avoid-pragma-once",
    "-performance-enum-size",
]
LINT_TOOLS = ["ruff>=0.17,<0.18", "clang-format>=23,<24", "clang-tidy>=23,<24"]


# --- interpreter discovery ----------------------------------------------------

_PROBE = (
    "import os, platform, sys;"
    "print(platform.python_implementation());"
    "print('%d.%d.%d' % sys.version_info[:3]);"
    "print(int(hasattr(sys, 'gettotalrefcount')));"
    "print(os.path.realpath(sys.executable))"
)


class Interpreter:
    def __init__(self, path, version, debug, real):
        self.path = path  # the name it was found under
        self.version = version  # (major, minor, micro)
        self.debug = debug  # has sys.gettotalrefcount
        self.real = real  # sys.executable with links resolved

    @property
    def minor(self):
        return "%d.%d" % self.version[:2]

    def __str__(self):
        return "%-6s %-8s %s" % (
            self.minor,
            "%d.%d.%d" % self.version,
            self.path,
        )


def _probe(path):
    """Returns an Interpreter for a CPython 3.6+ at path, or None."""
    try:
        out = subprocess.run(
            [path, "-c", _PROBE],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            stdin=subprocess.DEVNULL,
            universal_newlines=True,
            timeout=30,
        )
    except (OSError, subprocess.SubprocessError):
        return None
    lines = out.stdout.splitlines()
    if out.returncode != 0 or len(lines) != 4 or lines[0] != "CPython":
        return None
    version = tuple(int(part) for part in lines[1].split("."))
    if version[:2] < OLDEST:
        return None
    return Interpreter(path, version, lines[2] == "1", lines[3])


def _pyenv_candidates():
    pyenv = shutil.which("pyenv")
    if not pyenv:
        return []
    try:
        root = subprocess.run(
            [pyenv, "root"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            stdin=subprocess.DEVNULL,
            universal_newlines=True,
            timeout=30,
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return []
    if not root:
        return []
    name = re.compile(r"python3\.\d+$")
    found = []
    for bindir in sorted(Path(root).glob("versions/*/bin")):
        found += sorted(str(p) for p in bindir.iterdir() if name.match(p.name))
    return found


def _path_candidates():
    found = []
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        for name in PATH_NAMES:
            path = os.path.join(directory or ".", name)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                found.append(path)
    return found


def discover():
    """Finds CPython 3.6+ interpreters under pyenv and on PATH.

    Returns (chosen, debug, skipped): one release interpreter per minor
    version, pyenv's first, sorted by version; every debug interpreter
    (sys.gettotalrefcount) found; and the release interpreters left out
    because an earlier one had the same minor version.
    """
    seen = set()
    chosen = {}
    debug = []
    skipped = []
    for path in _pyenv_candidates() + _path_candidates():
        interp = _probe(path)
        if interp is None or interp.real in seen:
            continue
        seen.add(interp.real)
        if interp.debug:
            debug.append(interp)
        elif interp.minor in chosen:
            skipped.append(interp)
        else:
            chosen[interp.minor] = interp
    ordered = sorted(chosen.values(), key=lambda i: i.version)
    return ordered, debug, skipped


def _debug_candidates():
    # Debian ships its debug interpreter as python3.X-dbg; PATH lookup of
    # python3.X never finds it.
    found = []
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        for name in ["python3-dbg"] + [n + "-dbg" for n in PATH_NAMES]:
            path = os.path.join(directory or ".", name)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                found.append(path)
    return found


INTERPRETERS, DEBUG_INTERPRETERS, SKIPPED = discover()
_seen_debug = {i.real for i in DEBUG_INTERPRETERS}
for _path in _debug_candidates():
    _interp = _probe(_path)
    if _interp is not None and _interp.debug and _interp.real not in _seen_debug:
        _seen_debug.add(_interp.real)
        DEBUG_INTERPRETERS.append(_interp)

ALL_PYTHONS = [i.path for i in INTERPRETERS]
ALL_IDS = [i.minor for i in INTERPRETERS]


def log_interpreters(session):
    session.log("CPython interpreters found (%d):" % len(INTERPRETERS))
    for interp in INTERPRETERS:
        session.log("  " + str(interp))
    for interp in SKIPPED:
        session.log("  not used, same minor version as above: " + str(interp))
    for interp in DEBUG_INTERPRETERS:
        session.log("  debug interpreter (leaks session): " + str(interp))
    if not INTERPRETERS:
        session.error("no CPython 3.6+ interpreter found")


# --- helpers ------------------------------------------------------------------


def venv_version(session):
    """Returns (major, minor) of the session's own interpreter."""
    out = session.run(
        "python",
        "-c",
        "import sys; print('%d.%d' % sys.version_info[:2])",
        silent=True,
    )
    major, minor = out.strip().splitlines()[-1].split(".")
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


def test_targets(posargs):
    """What pytest collects: the arguments' own test paths if they name any, else tests/."""
    named = [
        arg for arg in posargs
        if not arg.startswith("-") and (ROOT / arg.split("::")[0]).exists()
    ]
    return [] if named else ["tests"]


def run_tests(session, *pytest_args, env=None, source=".", build_env=None):
    install_project(session, source, env=build_env)
    session.install("-r", TEST_REQUIREMENTS)
    session.run("python", "-m", "pytest", *pytest_args, *test_targets(session.posargs),
                *session.posargs, env=env)


def run_bench(session, *args):
    if not (ROOT / BENCH_SCRIPT).is_file():
        session.skip("%s is not there yet" % BENCH_SCRIPT)
    prepare(session)
    install_project(session)
    # The plotting library is needed only by a run that writes its results.
    if "--quick" not in args and (ROOT / BENCH_REQUIREMENTS).is_file():
        session.install("-r", BENCH_REQUIREMENTS)
    session.run("python", BENCH_SCRIPT, *args, *session.posargs)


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
            ".git", ".nox", "build", "dist", "*.egg-info", "*.so", "*.pyd",
            "__pycache__", ".pytest_cache", ".hypothesis", ".mypy_cache",
        ),
    )
    return str(dest)


def ruff_defaults():
    """Rule selection for ruff when the project configures none.

    Ruff's own default set grows from release to release; this fixes it to
    errors, pyflakes and bugbear, for code that still runs on 3.6.
    """
    if (ROOT / "ruff.toml").is_file() or (ROOT / ".ruff.toml").is_file():
        return []
    pyproject = ROOT / "pyproject.toml"
    if pyproject.is_file() and "[tool.ruff" in pyproject.read_text():
        return []
    return ["--select", "E4,E7,E9,F,B", "--target-version", "py37"]


# --- sessions -----------------------------------------------------------------


@nox.session(python=False)
def interpreters(session):
    """Print the interpreters test_all and bench_quick run on."""
    log_interpreters(session)


@nox.session(venv_backend=VENV)
def test(session):
    """The test suite on the interpreter that runs nox."""
    prepare(session)
    run_tests(session)


@nox.session(venv_backend=VENV, requires=["interpreters"])
@nox.parametrize("python", ALL_PYTHONS, ids=ALL_IDS)
def test_all(session):
    """The test suite on every CPython 3.6+ found (one venv each), then a short benchmark run."""
    prepare(session)
    run_tests(session)
    # The same build, so that the benchmark never rots; it asserts nothing about time.
    session.run("python", BENCH_SCRIPT, "--quick")


# The build whose attribute access is the object protocol alone; the suite must
# pass against it exactly as against the default build.  Run on the oldest
# interpreter (the instance-dict layout), the one running nox and the newest (the
# values-array layouts), which keeps CI within its time.
GENERIC_BUILD = {"TAVRIK_EVENT_GENERIC_ATTRIBUTES": "1"}
_GENERIC = [i for i in INTERPRETERS
            if i in (INTERPRETERS[0], INTERPRETERS[-1]) or i.version[:2] == sys.version_info[:2]]


@nox.session(venv_backend=VENV, requires=["interpreters"])
@nox.parametrize("python", [i.path for i in _GENERIC], ids=[i.minor for i in _GENERIC])
def test_generic(session):
    """The test suite against the build without direct attribute access (oldest, own, newest)."""
    prepare(session)
    # A copy of the sources, so that no object file of the default build is reused.
    run_tests(session, source=copy_sources(session), build_env=GENERIC_BUILD)


@nox.session(venv_backend=VENV, requires=["interpreters"])
@nox.parametrize("python", ALL_PYTHONS, ids=ALL_IDS)
def bench_quick(session):
    """A short benchmark run on every CPython 3.6+ found."""
    run_bench(session, "--quick")


@nox.session(venv_backend=VENV)
def bench(session):
    """The full benchmark run on the interpreter that runs nox; writes results."""
    run_bench(session, "--write")


@nox.session(venv_backend=VENV)
def lint(session):
    """ruff on the Python, clang-format and clang-tidy on the C++."""
    session.install(*LINT_TOOLS)
    native = sorted(
        str(p.relative_to(ROOT))
        for p in (ROOT / "native").glob("*")
        if p.suffix in (".cpp", ".hpp")
    )
    if not native:
        session.error("no C++ sources in native/")
    sources = [p for p in native if p.endswith(".cpp")]
    include = session.run(
        "python",
        "-c",
        "import sysconfig; print(sysconfig.get_paths()['include'])",
        silent=True,
    ).strip().splitlines()[-1]

    def tool(name):
        return os.path.join(session.bin, name)

    checks = [
        ("ruff", [tool("ruff"), "check", *ruff_defaults(), "."]),
        ("clang-format", [tool("clang-format"), "--dry-run", "--Werror", *native]),
        # The interpreter's headers count as system headers: findings in
        # them are not ours to fix.
        (
            "clang-tidy",
            [
                tool("clang-tidy"),
                "--quiet",
                "--warnings-as-errors=*",
                "--checks=" + ",".join(TIDY_CHECKS),
                *sources,
                "--",
                "-std=c++17",
                "-Wall",
                "-Wextra",
                "-Inative",
                "-isystem",
                include,
            ],
        ),
    ]
    # Every tool runs, so one pass shows all findings.
    failed = []
    for name, command in checks:
        session.log(" ".join(command))
        if subprocess.run(command, cwd=str(ROOT)).returncode != 0:
            failed.append(name)
    if failed:
        session.error("findings from " + ", ".join(failed))


# The module must hold under stress; the Python hub from bench/ must be caught
# losing waiters (which shows the run can see the fault at all).
STRESS_DEFAULT = ["--seconds", "60", "--seed", "1"]


@nox.session(venv_backend=VENV)
def stress(session):
    """The stress program against the module, then against the Python hub."""
    prepare(session)
    install_project(session)
    args = session.posargs or STRESS_DEFAULT
    session.run("python", "tools/stress.py", "--hub", "native", "--quiet-eq", *args)
    # Exit status 1: at least one broken promise was found, as it must be.
    session.run("python", "tools/stress.py", "--hub", "reference", *args,
                "--until-violation", "lost", success_codes=[1])


@nox.session(venv_backend=VENV)
def sanitize(session):
    """The test suite against a build with AddressSanitizer and UBSan."""
    cxx = os.environ.get("CXX", "g++")
    runtime = subprocess.run(
        [cxx, "-print-file-name=libasan.so"],
        stdout=subprocess.PIPE,
        universal_newlines=True,
        check=True,
    ).stdout.strip()
    if not os.path.isabs(runtime) or not os.path.exists(runtime):
        session.error("%s has no ASan runtime (libasan.so)" % cxx)
    prepare(session)
    session.install("-r", TEST_REQUIREMENTS)
    install_project(
        session, copy_sources(session), env={"TAVRIK_EVENT_SANITIZE": "1"}
    )
    # --capture=sys leaves file descriptor 2 alone, so that a sanitizer
    # report reaches the terminal even when it ends the process.
    session.run(
        "python",
        "-m",
        "pytest",
        "--capture=sys",
        *test_targets(session.posargs),
        *session.posargs,
        env={
            "LD_PRELOAD": runtime,
            "ASAN_OPTIONS": "detect_leaks=0",
            "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
            # Every object through malloc, so that ASan sees each block.
            "PYTHONMALLOC": "malloc",
        },
    )


# The threaded tests, run where ASan's shadow memory does not reach: under
# memcheck every read of every thread is checked.
VALGRIND_TESTS = ["tests/test_races.py", "tests/test_signals.py"]
VALGRIND = [
    "--tool=memcheck",
    "--num-callers=500",
    "--leak-check=no",
    "--track-origins=yes",
]
# The module's own frames: its file, and the C++ namespace of its functions.
OUR_FRAME = re.compile(r"event\.cpython|event\.[a-z0-9_-]*\.so|\bevent::")


def memcheck_verdict(session, xml_path):
    """Reads memcheck's XML report; fails the session on any error in our module.

    The interpreter itself draws hundreds of reports (even for `python -c
    pass`); they are counted, not judged.  Nothing is suppressed: an error
    counts as ours when any frame of its stack, however deep, is ours.
    """
    import xml.etree.ElementTree as ET

    ours, other = [], 0
    for error in ET.parse(str(xml_path)).getroot().iter("error"):
        # Invalid reads, writes, frees and jumps, uses of uninitialised values;
        # memory still held at exit is the interpreter's way of ending.
        if (error.findtext("kind") or "").startswith("Leak_"):
            continue
        frames = [
            " ".join((f.findtext(tag) or "") for tag in ("fn", "obj", "file", "line"))
            for f in error.iter("frame")
        ]
        if any(OUR_FRAME.search(frame) for frame in frames):
            ours.append((error.findtext("kind"), frames))
        else:
            other += 1
    session.log("memcheck: %d error reports in the module, %d in the interpreter itself"
                % (len(ours), other))
    for kind, frames in ours:
        session.log("%s\n    %s" % (kind, "\n    ".join(frames[:15])))
    if ours:
        session.error("memcheck found %d errors in the module" % len(ours))


@nox.session(venv_backend=VENV)
def valgrind(session):
    """The threaded tests under valgrind memcheck; any error in the module fails."""
    tool = shutil.which("valgrind")
    if not tool:
        session.skip("valgrind is not installed")
    prepare(session)
    # A build with symbols, so that every frame of ours carries its name.
    install_project(session, copy_sources(session), env={"CFLAGS": "-g"})
    session.install("-r", TEST_REQUIREMENTS)
    xml_path = Path(session.create_tmp()) / "memcheck.xml"
    session.run(
        tool, *VALGRIND, "--xml=yes", "--xml-file=%s" % xml_path,
        "python", "-m", "pytest", "-p", "no:cacheprovider", *VALGRIND_TESTS,
        *session.posargs,
        # Every object through malloc, so that memcheck sees each block.
        env={"PYTHONMALLOC": "malloc"}, external=True,
    )
    memcheck_verdict(session, xml_path)


# Debian's debug interpreter and what building against it and making its
# venvs needs; installed by the leaks session where it can (root, apt-get).
DEBUG_PACKAGES = ["python3-dbg", "python3-dev", "python3-venv"]
# Set in the nox run that the leaks session starts after installing them.
LEAKS_INSTALLED = "TAVRIK_EVENT_LEAKS_INSTALLED"


def install_debug_interpreter(session):
    """Installs DEBUG_PACKAGES with apt-get; returns why not, or None on success."""
    apt_get = shutil.which("apt-get")
    if not apt_get:
        return "no apt-get here"
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return "not root, so apt-get cannot install %s" % " ".join(DEBUG_PACKAGES)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for command in (
        [apt_get, "update", "-q"],
        [apt_get, "install", "-y", "-q", "--no-install-recommends"] + DEBUG_PACKAGES,
    ):
        session.log(" ".join(command))
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            return "%s failed (exit status %d)" % (" ".join(command[:2]), done.returncode)
    return None


if DEBUG_INTERPRETERS:

    @nox.session(venv_backend=VENV)
    @nox.parametrize(
        "python",
        [i.path for i in DEBUG_INTERPRETERS],
        ids=[i.minor + "-dbg" for i in DEBUG_INTERPRETERS],
    )
    def leaks(session):
        """The test suite under a debug interpreter, each test repeated for leaks."""
        prepare(session)
        # tests/refleaks.py: two unmeasured and three measured runs of every
        # test; total references and allocated blocks must not move.  Pass
        # e.g. `-- --refleaks=3:3` for other counts.
        run_tests(session, "-p", "tests.refleaks")

else:

    @nox.session(python=False)
    def leaks(session):
        """The test suite under a debug interpreter, installed first if need be."""
        why = "it was installed, yet no interpreter with sys.gettotalrefcount appeared"
        if not os.environ.get(LEAKS_INSTALLED):
            why = install_debug_interpreter(session)
        if why is not None:
            session.skip(
                "no debug interpreter (one with sys.gettotalrefcount, such as "
                "Debian's python3-dbg) found or installable: %s" % why
            )
        # A fresh nox run finds the new interpreter and runs the session above.
        session.run(
            sys.executable, "-m", "nox", "--noxfile", str(ROOT / "noxfile.py"),
            "-s", "leaks", "--", *session.posargs,
            env={LEAKS_INSTALLED: "1"}, external=True,
        )


# --- typing and wheel plan ----------------------------------------------------

# mypy 0.971 is the last release that runs on 3.6; its stubtest cannot find a
# stub in a namespace package, so there only the examples are checked.
MYPY_FOR = {(3, 6): "mypy==0.971"}
MYPY = "mypy>=2.5,<3"
# The last release line whose build plan still covers CPython 3.6.
CIBUILDWHEEL = "cibuildwheel>=2.23,<2.24"
WHEEL_PYTHONS = ["cp3%d" % minor for minor in range(6, 14)]
WHEEL_PLATFORMS = {
    "linux": ["manylinux_x86_64", "musllinux_x86_64"],
    "macos": ["macosx_x86_64"],
    "windows": ["win_amd64"],
}


@nox.session(venv_backend=VENV)
def typing(session):
    """stubtest against the installed module; mypy on the typed examples."""
    prepare(session)
    version = venv_version(session)
    install_project(session)
    session.install(MYPY_FOR.get(version, MYPY))
    # Outside the source tree, so that mypy sees only the installed package.
    session.chdir(session.create_tmp())
    if version > (3, 6):
        session.run("python", "-m", "mypy.stubtest", "tavrik.pypack.system.event")
    session.run("python", str(ROOT / "tests" / "typing" / "check.py"))


@nox.session(venv_backend=VENV)
def wheels_plan(session):
    """Print cibuildwheel's build plan per platform and check it is complete."""
    session.install(CIBUILDWHEEL)
    for platform, tags in WHEEL_PLATFORMS.items():
        out = session.run(
            "cibuildwheel", "--print-build-identifiers", "--platform", platform,
            silent=True,
        )
        plan = sorted(w for w in out.split() if re.match(r"cp\d+-\w+$", w))
        session.log("%s: %s" % (platform, " ".join(plan)))
        expected = sorted(py + "-" + tag for py in WHEEL_PYTHONS for tag in tags)
        if plan != expected:
            session.error(
                "%s plan differs: missing %s, extra %s"
                % (platform, sorted(set(expected) - set(plan)), sorted(set(plan) - set(expected)))
            )


@nox.session(venv_backend=VENV)
@nox.parametrize("python", [ALL_PYTHONS[0], ALL_PYTHONS[-1]] if ALL_PYTHONS else [],
                 ids=[ALL_IDS[0], ALL_IDS[-1]] if ALL_IDS else [])
def coexistence(session):
    """Install beside a client distribution sharing tavrik/pypack/system, both orders."""
    prepare(session)
    session.run("python", str(ROOT / "tools" / "check_coexistence.py"), "--python", "python")
