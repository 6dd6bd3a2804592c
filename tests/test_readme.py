"""The examples of the README and the usage guide run as written and print what they promise."""
import re
import subprocess
import sys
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


def test_speed_figures_are_those_of_the_kept_results():
    # bench/report.py writes the README's table and the benchmark page from the
    # JSON in bench/results/: a page edited by hand, or results kept without
    # their pages rewritten, differ here.
    runs = report.load()
    readme = README.read_text(encoding="utf-8")
    written = readme.split(report.START + "\n", 1)[1].split("\n" + report.END, 1)[0]
    assert written == report.readme_section(runs)
    assert BENCHMARKS.read_text(encoding="utf-8") == report.page(runs)
