"""The figures of docs/reliability.md, read from the log of one CI run.

    .ci/run 2>&1 | tee build/ci.log
    python3 tools/reliability.py build/ci.log            # prints the table
    python3 tools/reliability.py build/ci.log --write    # and puts it into the page

For each nox session the log holds (``nox > Running session NAME``), it takes
what the session's own tools printed last: pytest's summary line, the leak
hunt's count of the tests it measured (tests/refleaks.py), the stress and storm
reports (tests/support/), libFuzzer's final statistics and valgrind's error
summary; and the command of the .ci/run step that ran it (``=== STEP: CMD``).
Sessions that ran on one interpreter but name none (``stress``, ``sanitize``)
ran on the interpreter that ran nox, whose version .ci/run prints first.  A
session that did not succeed makes this script fail: the page holds only
figures of runs that passed.

``--write`` replaces what lies between ``<!-- reliability-figures:start -->``
and ``<!-- reliability-figures:end -->`` in docs/reliability.md, the commit
and date included: the commit .ci/run names at its start (else the checkout's
HEAD), and today.
"""
import argparse
import datetime
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.path.join(ROOT, "docs", "reliability.md")
START, END = "<!-- reliability-figures:start -->", "<!-- reliability-figures:end -->"

STEP = re.compile(r"^=== (\w+): (?!done in |stopped after |skipped)(.+)$")
VERSION = re.compile(r"^Python (3\.\d+)\.\d+")
COMMIT = re.compile(r"^commit ([0-9a-f]{7,40})$")
SESSION = re.compile(r"^nox > Running session (\w+)(?:\((.+)\))?$")
OUTCOME = re.compile(r"^nox > Session (\S+) (was successful|failed|was skipped|skipped)")
PYTEST = re.compile(r"^=+ (\d[^=]*?) in [\d.]+s(?: \([^)]*\))? =+$")
REFLEAKS = re.compile(r"refleaks: (\d+) tests checked, .*, (\d+) leaking")
OPERATIONS = re.compile(r"^operations: (\d+)")
INTERRUPTS = re.compile(r"^interrupts: (\d+) sent")
VIOLATIONS = re.compile(r"^violations(?: \([^)]*\))?: (\d+)")
FIRST_VIOLATION = re.compile(r"^first violation after ([\d.]+) s")
HUB = re.compile(r"^(?:storm on )?hub (native|reference)\b")
FUZZ_UNITS = re.compile(r"^stat::number_of_executed_units:\s*(\d+)")
VALGRIND = re.compile(r"ERROR SUMMARY: (\d+) errors")
# tools/wheels.py's closing summary: two lines per wheel.
WHEEL = re.compile(r"^(3\.\d+)\s+\S+\.whl: (\d+) bytes, (stripped), exports (.+)$")
WHEEL_SUITE = re.compile(r"^\s+attribute access: \S+; suite with no compiler: (.+?)(?: in [\d.]+s)?$")

# The check each session makes, in the page's order.
CHECKS = [
    ("test", "suite"),
    ("test_all", "suite, debug allocator"),
    ("test_generic", "generic build"),
    ("leaks", "leaks"),
    ("sanitize", "sanitizers"),
    ("valgrind", "valgrind"),
    ("stress", "stress"),
    ("storm", "interrupt storm"),
    ("fuzz", "fuzzing"),
    ("wheels", "wheels, no compiler"),
]


def number(n):
    return "{:,}".format(int(n))


class Session(object):
    def __init__(self, name, interpreter, command):
        self.name, self.interpreter, self.command = name, interpreter, command
        self.outcome = None
        self.pytest = None
        self.refleaks = None
        self.valgrind = None
        self.fuzz_units = None
        self.hubs = []    # [hub, {"operations" or "interrupts": n, "violations": n, ...}]
        self.wheels = []    # [interpreter, size, exports, suite]

    def read(self, line):
        found = PYTEST.match(line)
        if found:
            self.pytest = found.group(1)
        found = REFLEAKS.search(line)
        if found:
            self.refleaks = (int(found.group(1)), int(found.group(2)))
        found = VALGRIND.search(line)
        if found:
            self.valgrind = int(found.group(1))
        found = FUZZ_UNITS.match(line)
        if found:
            self.fuzz_units = int(found.group(1))
        found = WHEEL.match(line)
        if found:
            self.wheels.append([found.group(1), int(found.group(2)), found.group(4), None])
        found = WHEEL_SUITE.match(line)
        if found and self.wheels:
            self.wheels[-1][3] = found.group(1)
        found = HUB.match(line)
        if found:
            self.hubs.append([found.group(1), {}])
        for key, pattern in (("operations", OPERATIONS), ("interrupts", INTERRUPTS),
                             ("violations", VIOLATIONS), ("first", FIRST_VIOLATION)):
            found = pattern.match(line)
            if found and self.hubs:
                self.hubs[-1][1][key] = found.group(1)

    def result(self):
        """The page's words for what this session found."""
        parts = []
        if self.name == "leaks" and self.refleaks:
            parts.append("%s tests measured, %s leaking" % (number(self.refleaks[0]),
                                                          number(self.refleaks[1])))
        if self.name == "fuzz" and self.fuzz_units is not None:
            parts.append("%s programs; no crash, no report" % number(self.fuzz_units))
        for hub, seen in self.hubs:
            what = "operations" if "operations" in seen else "interrupts sent"
            count = seen.get("operations", seen.get("interrupts", "0"))
            if hub == "native":
                parts.append("%s %s, %s violations" % (number(count), what,
                                                      number(seen.get("violations", 0))))
            else:
                parts.append("Python hub: %s violations, the first after %s s" % (
                    number(seen.get("violations", 0)), seen.get("first", "?")))
        if self.pytest and self.name not in ("stress", "storm", "fuzz", "wheels"):
            parts.append(self.pytest)
        if self.name == "valgrind" and self.valgrind is not None:
            parts.append("%d errors" % self.valgrind)
        if self.name == "sanitize":
            parts.append("no report")
        return "; ".join(parts)


def read_log(lines):
    """The commit a CI log names (None if none) and its sessions, in the order they ran."""
    running, commit, step, sessions, current = None, None, "", [], None
    for raw in lines:
        line = raw.rstrip("\n")
        found = COMMIT.match(line)
        if found and commit is None:
            commit = found.group(1)
        found = VERSION.match(line)
        if found and running is None:
            running = found.group(1)
        found = STEP.match(line)
        if found:
            step = found.group(2)
            continue
        found = SESSION.match(line)
        if found:
            name, param = found.group(1), found.group(2)
            current = Session(name, param or running, step)
            sessions.append(current)
            continue
        found = OUTCOME.match(line)
        if found and current is not None:
            current.outcome = found.group(2)
            current = None
            continue
        if current is not None:
            current.read(line)
    # One wheels session builds a wheel per interpreter: a row for each.
    for session in [s for s in sessions if s.wheels]:
        at = sessions.index(session)
        sessions[at:at + 1] = [wheel_session(session, *wheel) for wheel in session.wheels]
    return commit, sessions


def wheel_session(session, interpreter, size, exports, suite):
    each = Session(session.name, interpreter, session.command)
    each.outcome = session.outcome
    each.result = lambda: "%s KB, stripped, exports %s; %s" % (
        number(round(size / 1024.0)), ", ".join("`%s`" % e for e in exports.split()), suite)
    return each


def shown(command):
    """A step's command as the page shows it: nox by its name, no environment."""
    command = re.sub(r"^env (\w+=\S+ )+", "", command)
    return command.replace("python3 -m nox", "nox")


def table(sessions):
    """The page's table: one row per check, command and result, its interpreters
    listed together where they found the same."""
    rows = ["| check | command | CPython | result |", "|---|---|---|---|"]
    for name, label in CHECKS:
        groups = []    # [command, result, [interpreters]]
        for session in sessions:
            if session.name != name or session.outcome == "was skipped":
                continue
            key = (shown(session.command), session.result())
            for group in groups:
                if (group[0], group[1]) == key:
                    group[2].append(session.interpreter)
                    break
            else:
                groups.append([key[0], key[1], [session.interpreter]])
        first, previous = True, None
        for command, result, interpreters in groups:
            rows.append("| %s | %s | %s | %s |" % (
                label if first else "", "`%s`" % command if command != previous else "",
                ", ".join(interpreters), result))
            first, previous = False, command
    return "\n".join(rows)


def block(sessions, commit, day):
    return "\n".join([
        START,
        "Each figure comes from one run of `.ci/run` at commit `%s`, on %s, read from its log "
        "by `python3 tools/reliability.py LOG` (CPython as the session named it; `-dbg`, a "
        "debug build)." % (commit, day),
        "",
        table(sessions),
        END,
    ])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("log", help="the output of .ci/run")
    parser.add_argument("--write", action="store_true", help="write the table into " + PAGE)
    args = parser.parse_args(argv)
    with open(args.log, encoding="utf-8", errors="replace") as f:
        commit, sessions = read_log(f)
    failed = [s.name + ("(%s)" % s.interpreter if s.interpreter else "") for s in sessions
              if s.outcome not in ("was successful", "was skipped", "skipped")]
    if failed:
        print("sessions that did not succeed: " + " ".join(failed), file=sys.stderr)
        return 1
    if commit is None:    # a log of sessions run by hand: the checkout's commit
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT,
                                stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
    text = block(sessions, commit, datetime.date.today().isoformat())
    print(text)
    if args.write:
        with open(PAGE, encoding="utf-8") as f:
            page = f.read()
        before, rest = page.split(START, 1)
        after = rest.split(END, 1)[1]
        with open(PAGE, "w", encoding="utf-8") as f:
            f.write(before + text + after)
    return 0


if __name__ == "__main__":
    sys.exit(main())
