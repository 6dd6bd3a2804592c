"""A build from source without a working compiler stops with what to install."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

pytestmark = pytest.mark.leak_run_skip("runs setup.py in a child process")


def test_build_without_a_compiler_names_what_to_install(tmp_path):
    pytest.importorskip("setuptools")
    for name in ("setup.py", "layout_probe.py", "setup.cfg", "pyproject.toml", "README.md",
                 "LICENSE"):
        shutil.copy(os.path.join(ROOT, name), str(tmp_path))
    for name in ("native", "src"):
        shutil.copytree(os.path.join(ROOT, name), str(tmp_path / name),
                        ignore=shutil.ignore_patterns("*.so", "*.pyd", "__pycache__"))
    # The setuptools of 3.6 compiles C++ with CC, later ones with CXX.
    env = dict(os.environ, CC="/nonexistent/cc", CXX="/nonexistent/c++")
    proc = subprocess.run([sys.executable, "setup.py", "build_ext", "-q"], cwd=str(tmp_path),
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=300)
    assert proc.returncode == 1, proc.stdout
    assert "needs a C++17 compiler" in proc.stdout
    assert "sudo apt-get install g++ python3-dev" in proc.stdout
    assert "No such file or directory" in proc.stdout    # what failed, in one line
    assert "Traceback" not in proc.stdout
    assert not list(tmp_path.glob("build/**/event*.so"))
