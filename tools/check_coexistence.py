"""Installs this project beside another distribution that ships modules in
``tavrik/pypack/system/``, in both orders, and checks that both import, and
that uninstalling either one removes only its own files.

    python tools/check_coexistence.py [--python PYTHON]

Exit status 0 when every check holds. Needs network access to the package
registry only for pip's build requirements.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CLIENT_SETUP = textwrap.dedent(
    """
    from setuptools import setup
    setup(name="tavrik-client-standin", version="1.0",
          packages=["tavrik", "tavrik.pypack", "tavrik.pypack.system"])
    """
)
CLIENT_MODULES = {
    "tavrik/__init__.py": "",
    "tavrik/pypack/__init__.py": "",
    "tavrik/pypack/system/__init__.py": "",
    "tavrik/pypack/system/state.py": "HEARTBEAT = 'beat'\n",
}
IMPORT_BOTH = (
    "import tavrik.pypack.system.event as e, tavrik.pypack.system.state as s;"
    "print(e.Event.__module__, s.HEARTBEAT)"
)


def run(*args, **kwargs):
    print("+", " ".join(args), flush=True)
    return subprocess.run(args, check=True, universal_newlines=True, **kwargs)


def make_client(where):
    root = os.path.join(where, "client")
    for path, text in CLIENT_MODULES.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    with open(os.path.join(root, "setup.py"), "w") as f:
        f.write(CLIENT_SETUP)
    return root


def files_of(python, dist):
    out = run(python, "-m", "pip", "show", "-f", dist, stdout=subprocess.PIPE).stdout
    listed = out.split("Files:", 1)[1].split()
    return sorted(f for f in listed if f.startswith("tavrik"))


def system_dir(python):
    out = run(python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])",
              stdout=subprocess.PIPE).stdout.strip()
    return os.path.join(out, "tavrik", "pypack", "system")


def upgrade_pip(python):
    """The newest pip the interpreter runs: older ones ignore requires-python."""
    old = subprocess.run([python, "-c", "import sys; print(sys.version_info < (3, 7))"],
                         stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
    run(python, "-m", "pip", "install", "-q", "-U", "pip<22" if old == "True" else "pip")


def check_order(interpreter, workdir, first, second, ours, client):
    env_dir = os.path.join(workdir, "env-%s-first" % first)
    subprocess.run([interpreter, "-m", "venv", env_dir], check=True)
    python = os.path.join(env_dir, "Scripts" if os.name == "nt" else "bin", "python")
    upgrade_pip(python)
    sources = {"ours": ours, "client": client}
    for name in (first, second):
        run(python, "-m", "pip", "install", "-q", sources[name])
    run(python, "-c", IMPORT_BOTH)
    our_files = files_of(python, "tavrik-event")
    client_files = files_of(python, "tavrik-client-standin")
    assert not set(our_files) & set(client_files), "both own %s" % (
        set(our_files) & set(client_files))
    shared = [f for f in our_files if f.startswith("tavrik/")]
    assert shared and all(f.startswith("tavrik/pypack/system/event.") for f in shared), shared

    run(python, "-m", "pip", "uninstall", "-y", "-q", "tavrik-event")
    left = sorted(os.listdir(system_dir(python)))
    assert "state.py" in left and not any(f.startswith("event") for f in left), left
    run(python, "-c", "import tavrik.pypack.system.state")

    run(python, "-m", "pip", "install", "-q", ours)
    run(python, "-m", "pip", "uninstall", "-y", "-q", "tavrik-client-standin")
    run(python, "-c", "import tavrik.pypack.system.event")
    left = sorted(os.listdir(system_dir(python)))
    assert "state.py" not in left and any(f.startswith("event.") for f in left), left
    print("ok: %s first, then %s" % (first, second), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        client = make_client(workdir)
        wheels = os.path.join(workdir, "wheels")
        run(args.python, "-m", "pip", "wheel", "-q", "--no-deps", "-w", wheels, ROOT)
        ours = os.path.join(wheels, [w for w in os.listdir(wheels)
                                     if w.startswith("tavrik_event")][0])
        check_order(args.python, workdir, "ours", "client", ours, client)
        check_order(args.python, workdir, "client", "ours", ours, client)


if __name__ == "__main__":
    main()
