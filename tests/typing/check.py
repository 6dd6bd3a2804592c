"""Type-checks the typed examples against the installed stub.

    python tests/typing/check.py [mypy options]

usage.py must pass; wrong.py must fail with exactly the errors its lines mark
with ``# expect: <code>``, so a stub that accepts too much (or is not found,
which makes everything Any) fails this check.  Run it from outside the source
tree's src/ so that mypy sees the installed package.  Each file gets one
verdict line; mypy's own report is printed only for a file whose check failed.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXPECT = re.compile(r"#\s*expect:\s*([a-z-]+)")
REPORTED = re.compile(r"^[^:]*wrong\.py:(\d+): error: .*\[([a-z-]+)\]$")


def mypy(path, options):
    command = [sys.executable, "-m", "mypy", "--no-incremental", "--strict",
               "--show-error-codes", "--namespace-packages"] + options + [path]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    return done.returncode, done.stdout


def expected_errors(path):
    found = set()
    with open(path) as source:
        for number, line in enumerate(source, 1):
            match = EXPECT.search(line)
            if match:
                found.add((number, match.group(1)))
    return found


def main(options):
    code, out = mypy(os.path.join(HERE, "usage.py"), options)
    usage_ok = code == 0
    if not usage_ok:
        print(out, end="")
    print("usage.py: %s" % ("accepted" if usage_ok else "FAILED, mypy should accept it"))

    wrong = os.path.join(HERE, "wrong.py")
    code, out = mypy(wrong, options)
    reported = set()
    for line in out.splitlines():
        match = REPORTED.match(line)
        if match:
            reported.add((int(match.group(1)), match.group(2)))
    expected = expected_errors(wrong)
    wrong_ok = code != 0 and reported == expected
    if wrong_ok:
        print("wrong.py: rejected, with the %d errors its lines mark and no other"
              % len(expected))
    else:
        print(out, end="")
        for number, error in sorted(expected - reported):
            print("wrong.py:%d: mypy did not report [%s]" % (number, error))
        for number, error in sorted(reported - expected):
            print("wrong.py:%d: unexpected [%s]" % (number, error))
        print("wrong.py: FAILED, mypy should reject exactly the marked lines")
    failed = not (usage_ok and wrong_ok)
    print("typing examples: %s" % ("FAILED" if failed else "ok"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
