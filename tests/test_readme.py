"""The examples of the README and the usage guide run as written and print what they promise."""
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import report  # bench/report.py, the writer of the benchmark pages (on pytest's pythonpath)

pytestmark = pytest.mark.leak_run_skip("runs the examples in child processes")

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
USAGE = ROOT / "docs" / "usage.md"
BENCHMARKS = ROOT / "docs" / "benchmarks.md"


def python_blocks(path):
    return re.findall(r"```python\n(.*?)```", path.read_text(encoding="utf-8"), re.S)


def run_example(code):
    result = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def recipe():
    """The request and reply recipe: the first example after its heading."""
    text = USAGE.read_text(encoding="utf-8")
    section = text.split("\n## Request and reply\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_usage_example_runs_as_written():
    assert run_example(python_blocks(README)[0]) == "worker got {'answer': 42}\n"


def test_request_reply_recipe_delivers_every_reply(recipe):
    assert run_example(recipe) == "100 of 100 replies\n"


@pytest.fixture(params=["recipe", "readme"])
def signalling_helper(request, recipe):
    """The hub and the helper that signals once a thread waits, of the recipe
    and of the README's first example (its definitions only, no threads)."""
    code, name = {"recipe": (recipe, "reply"),
                  "readme": (python_blocks(README)[0], "signal_once_waited")}[request.param]
    namespace = {}
    exec(code.split("\ndef worker", 1)[0], namespace)
    return namespace["hub"], namespace[name]


def test_signalling_helper_waits_for_a_late_waiter(signalling_helper):
    # The helper starts first, so a signal sent at once would find nobody
    # waiting and be lost.
    hub, signal_when_waited = signalling_helper
    signal_id, sent = object(), []
    signaller = threading.Thread(target=lambda: sent.append(signal_when_waited(signal_id, "late")))
    signaller.start()
    signaller.join(0.2)
    assert signaller.is_alive(), "the signal did not wait for its waiter"
    assert hub.wait_for_signal(signal_id, 30) == "late"
    signaller.join()
    assert sent == [True]
    assert signal_id not in hub._slot_map


def test_signalling_helper_gives_up_when_nobody_waits(signalling_helper):
    hub, signal_when_waited = signalling_helper
    assert signal_when_waited(object(), "unheard", patience=0.05) is False
    assert hub._slot_map == {}


def test_speed_figures_are_those_of_the_kept_results():
    # bench/report.py writes the README's table and the benchmark page from the
    # JSON in bench/results/: a page edited by hand, or results kept without
    # their pages rewritten, differ here.
    runs = report.load()
    readme = README.read_text(encoding="utf-8")
    written = readme.split(report.START + "\n", 1)[1].split("\n" + report.END, 1)[0]
    assert written == report.readme_section(runs)
    assert BENCHMARKS.read_text(encoding="utf-8") == report.page(runs)
