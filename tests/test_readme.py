"""The README's usage example runs as written and prints what it promises."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.leak_run_skip("runs the example in a child process")

README = Path(__file__).resolve().parent.parent / "README.md"


def test_usage_example_runs_as_written():
    text = README.read_text(encoding="utf-8")
    example = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    result = subprocess.run([sys.executable, "-c", example], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "worker got {'answer': 42}\n"
