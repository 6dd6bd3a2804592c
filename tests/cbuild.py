"""Compiling the tests' small C helpers with the running interpreter's own settings.

``build_extension`` makes an importable extension module from one C file;
``build_embedding`` makes a program linked against libpython.  Both use the
compiler, flags and paths that ``sysconfig`` recorded when the interpreter
was built, and raise ``BuildUnavailable`` (with the reason) when something
they need is missing, so that a test can skip.  ``missing_compiler`` says why
the project itself cannot be rebuilt here, if it cannot (an installed wheel
runs without a compiler; the tests that rebuild it skip).
"""
import os
import shlex
import shutil
import subprocess
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))


class BuildUnavailable(Exception):
    """A helper cannot be built here; the message says why."""


def _var(name):
    return sysconfig.get_config_var(name) or ""


def _compiler():
    cc = shlex.split(_var("CC"))
    if not cc or shutil.which(cc[0]) is None:
        raise BuildUnavailable("needs a compiler: no C compiler (%r) on PATH" % _var("CC"))
    return cc


def missing_compiler():
    """None if the C and C++ compilers a build of the project would use are on
    PATH; else the reason to skip a test that rebuilds it (an installed wheel
    needs neither)."""
    for kind in ("CC", "CXX"):
        command = shlex.split(os.environ.get(kind) or _var(kind))
        if not command or shutil.which(command[0]) is None:
            return "needs a compiler: no %s (%r) on PATH" % (
                kind, os.environ.get(kind) or _var(kind))
    return None


def _include_dir():
    include = sysconfig.get_paths()["include"]
    if not os.path.isfile(os.path.join(include, "Python.h")):
        raise BuildUnavailable("no Python.h in %s" % include)
    return include


def _run(command, cwd):
    proc = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    if proc.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(command), proc.stdout))


def build_extension(source, name, directory):
    """Builds tests/<source> as extension module ``name`` in ``directory``; returns its path."""
    cc = _compiler()
    include = _include_dir()
    ldshared = shlex.split(_var("LDSHARED"))
    if not ldshared:
        raise BuildUnavailable("sysconfig records no LDSHARED")
    obj = os.path.join(directory, name + ".o")
    target = os.path.join(directory, name + _var("EXT_SUFFIX"))
    _run(cc + shlex.split(_var("CFLAGS")) + shlex.split(_var("CCSHARED"))
         + ["-I" + include, "-c", os.path.join(HERE, source), "-o", obj], directory)
    _run(ldshared + [obj, "-o", target], directory)
    return target


def build_embedding(source, name, directory):
    """Builds tests/<source> as a program linked to libpython; returns its path."""
    cc = _compiler()
    include = _include_dir()
    libdir = _var("LIBDIR")
    ldversion = _var("LDVERSION") or _var("VERSION")
    shared = os.path.join(libdir, _var("LDLIBRARY"))
    if not _var("Py_ENABLE_SHARED") or not os.path.isfile(shared):
        raise BuildUnavailable("no shared libpython (%s)" % shared)
    target = os.path.join(directory, name)
    _run(cc + shlex.split(_var("CFLAGS")) + ["-I" + include, os.path.join(HERE, source),
         "-o", target, "-L" + libdir, "-Wl,-rpath," + libdir, "-lpython" + ldversion]
         + shlex.split(_var("LIBS")) + shlex.split(_var("SYSLIBS")), directory)
    return target
