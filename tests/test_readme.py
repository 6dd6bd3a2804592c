"""The examples of the README and the usage guide run as written and print what they promise."""
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import report  # bench/report.py, the writer of the benchmark figures (conftest: bench/ on the path)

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


def target_records(text):
    """Records as bench/report.py takes them, read back from the table of
    targets on every interpreter that it wrote into the benchmark page."""
    table = text.split("#### Targets on every interpreter", 1)[1]
    table = table[table.index("\n|"):].split("\n\n", 1)[0]
    rows = [[c.strip() for c in row.strip("|").split("|")] for row in table.strip().split("\n")]
    keys = {label: (key, per_band) for key, label, per_band in report.TARGETS}
    runs = [{"version": [int(x) for x in name.split(".")],
             "date": re.search(r"Measured (\S+) on", text).group(1),
             "results": {"fanout": {"1000": {}}}, "targets": []} for name in rows[0][2:]]
    for cells in rows[2:]:
        key, per_band = keys[cells[0]]
        for run, cell in zip(runs, cells[2:]):
            if cell:
                value, mark = cell.split()
                number = float("nan") if value == "n/a" else float(value)
                run["targets"].append({"key": key, "value": number, "met": mark == "✓",
                                       "limit": per_band[report.band_of(run)]})
    return runs


def test_headline_figures_are_those_the_benchmark_writer_makes():
    # The README's figures are written by bench/report.py from the same runs as
    # the benchmark page; read back from the page's table, they come out again.
    runs = target_records(BENCHMARKS.read_text(encoding="utf-8"))
    readme = README.read_text(encoding="utf-8")
    written = readme.split(report.HEADLINE_START + "\n", 1)[1].split(
        "\n" + report.HEADLINE_END, 1)[0]
    assert written == "\n".join(report.headline(runs, runs[0], "docs/benchmarks.md"))
