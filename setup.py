"""Build script: one C++17 extension, ``tavrik.pypack.system.event``.

The packages ``tavrik``, ``tavrik.pypack`` and ``tavrik.pypack.system`` are
namespace packages shared with the client package: we install no
``__init__.py`` into them, only the built module itself.

Environment knobs used by development builds (never needed by users):

``TAVRIK_EVENT_BUILT_VERSION=3.5``
    Pretend the module was compiled against another interpreter version, to
    exercise the version-mismatch warning.
``TAVRIK_EVENT_SANITIZE=1``
    Compile and link with AddressSanitizer and UndefinedBehaviorSanitizer.
``TAVRIK_EVENT_FUZZ=1``
    The build the fuzzer loads: clang (unless CC and CXX name another
    compiler), libFuzzer's coverage instrumentation without its runtime, and
    both sanitizers.  The process that loads it must preload a runtime with
    the sanitizers and libFuzzer in it (``nox -s fuzz`` makes one).
``TAVRIK_EVENT_GENERIC_ATTRIBUTES=1``
    Define ``EVENT_GENERIC_ATTRIBUTES``: every attribute read and write of the
    hub goes through the object protocol, none to an instance's storage
    directly.  The test suite runs against this build as well.
"""
import os
import re
import shutil
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

try:
    from setuptools.command.build import build
except ImportError:  # setuptools before 62; its distutils is the interpreter's
    from distutils.command.build import build

# Beside this file: the build-system backend (pyproject.toml) runs this script
# with its own folder on the path.
import layout_probe

HERE = os.path.dirname(os.path.abspath(__file__))

SOURCES = [
    "native/module.cpp",
    "native/shared.cpp",
    "native/remembered_name.cpp",
    "native/function.cpp",
    "native/slot.cpp",
    "native/slot_map.cpp",
    "native/hub_lock.cpp",
    "native/departure.cpp",
    "native/registration.cpp",
    "native/hub.cpp",
    "native/classes.cpp",
    "native/class_call.cpp",
    "native/attributes.cpp",
    "native/attribute_check.cpp",
    "native/calls.cpp",
    "native/demo.cpp",
    "native/build_info.cpp",
]


def compile_options():
    macros = []
    built = os.environ.get("TAVRIK_EVENT_BUILT_VERSION")
    if built:
        major, minor = built.split(".")
        macros += [("EVENT_BUILT_MAJOR", major), ("EVENT_BUILT_MINOR", minor)]
    if os.environ.get("TAVRIK_EVENT_GENERIC_ATTRIBUTES"):
        macros += [("EVENT_GENERIC_ATTRIBUTES", "1")]
    if sys.platform == "win32":
        return macros, ["/std:c++17", "/W4", "/EHsc"], []
    # Hidden by default: the module's own functions are called directly, never
    # through the PLT, and the shared object exports only what is marked for it
    # (PyInit_event and the build record of native/build_info.cpp).
    cflags = ["-std=c++17", "-Wall", "-Wextra", "-fno-exceptions",
              "-fvisibility=hidden", "-fvisibility-inlines-hidden"]
    lflags = []
    if os.environ.get("TAVRIK_EVENT_FUZZ"):
        # The coverage callbacks and sanitizer entry points stay undefined in
        # the extension: the preloaded runtime supplies them.
        san = ["-fsanitize=fuzzer-no-link,address,undefined", "-fno-omit-frame-pointer",
               "-fno-sanitize-recover=undefined", "-O1", "-g"]
        cflags += san
        lflags += san
    elif os.environ.get("TAVRIK_EVENT_SANITIZE"):
        san = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer",
               "-fno-sanitize-recover=undefined", "-O1", "-g"]
        cflags += san
        lflags += san
    else:
        cflags += ["-O2"]
    return macros, cflags, lflags


def use_clang_for_fuzz_build():
    # distutils takes the compiler and the linker from these variables; a
    # linker line derived from the interpreter's gcc one keeps its library paths.
    if not os.environ.get("TAVRIK_EVENT_FUZZ") or sys.platform == "win32":
        return
    os.environ.setdefault("CC", "clang")
    os.environ.setdefault("CXX", "clang++")
    if "LDSHARED" not in os.environ:
        import sysconfig

        cc = (sysconfig.get_config_var("CC") or "cc").split()[0]
        ldshared = (sysconfig.get_config_var("LDSHARED") or cc + " -shared").split()
        if ldshared[0] == cc:
            ldshared[0] = os.environ["CXX"]
        os.environ["LDSHARED"] = " ".join(ldshared)


# What a build from source needs, and where to get it: said once, in place of
# the compiler's own error output, between two rules so that it stands out of
# pip's report around it.
RULE = "=" * 72
PREREQUISITES = """\
%s
error: tavrik-event is built from source here, and that needs %s.
  Debian/Ubuntu:  sudo apt-get install g++ python3-dev
  Fedora:         sudo dnf install gcc-c++ python3-devel
  macOS:          xcode-select --install
  Windows:        Microsoft C++ Build Tools (the "Desktop development with C++" workload)
Set CXX (and CC) to use another compiler.  What failed: %s
%s"""

CXX17_PROBE = "#include <optional>\nint main() { std::optional<int> v{17}; return *v - 17; }\n"
HEADERS_PROBE = "#include <Python.h>\nint probe() { return PY_MAJOR_VERSION; }\n"


# What the shared object exports on ELF systems: the interpreter's entry point
# and the build record (tools/build_info.py reads it).  Everything else is
# local, also what a C++ runtime linked in statically would export.
EXPORTS = """\
{
  global: PyInit_event; tavrik_event_attribute_access;
  local: *;
};
"""


class ExtensionFirstBuild(build):
    """build that compiles the extension before it copies the Python files, so
    that a missing compiler is said before anything else of the build."""

    def run(self):
        self.run_command("build_ext")
        build.run(self)


class CheckedBuildExt(build_ext):
    """build_ext that first compiles two tiny files with the build's own compiler
    object and flags: one in C++17, one that includes Python.h.  Either failure
    stops the build with PREREQUISITES instead of a compiler traceback.  Then
    the layout probe decides the attribute access, and on Linux the link takes
    the version script EXPORTS."""

    def build_extensions(self):
        flags = self.extensions[0].extra_compile_args
        for probe, needed in ((CXX17_PROBE, "a C++17 compiler"),
                              (HEADERS_PROBE, "the Python development headers")):
            why = self._compile_error(probe, flags)
            if why is not None:
                sys.exit(PREREQUISITES % (RULE, needed, why, RULE))
        if not os.environ.get("TAVRIK_EVENT_GENERIC_ATTRIBUTES"):
            # The values-array reads are compiled only against headers they were
            # checked with; any doubt builds the public path.
            agrees, _ = layout_probe.verdict()
            if agrees:
                for ext in self.extensions:
                    ext.define_macros = ext.define_macros + [("EVENT_LAYOUT_CHECKED", "1")]
            print(layout_probe.describe(), file=sys.stderr)
        if sys.platform.startswith("linux"):
            os.makedirs(self.build_temp, exist_ok=True)
            script = os.path.join(os.path.abspath(self.build_temp), "exports.map")
            with open(script, "w") as f:
                f.write(EXPORTS)
            for ext in self.extensions:
                ext.extra_link_args = ext.extra_link_args + ["-Wl,--version-script=" + script]
        build_ext.build_extensions(self)

    def _compile_error(self, source, flags):
        """None if ``source`` compiles, else the compiler's complaint in one line."""
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "probe.cpp")
            with open(path, "w") as f:
                f.write(source)
            try:
                self.compiler.compile([path], output_dir=scratch, extra_postargs=flags)
            except Exception as error:  # CompileError, or the spawn's own failure
                missing = self._missing_compiler()
                if missing:    # older distutils say only "failed with exit status 1"
                    return "No such file or directory: %r" % missing
                lines = str(error).strip().splitlines() or [type(error).__name__]
                return lines[-1] if len(lines[-1]) < 160 else lines[-1][:150] + " ..."
        return None

    def _missing_compiler(self):
        """The C++ compiler's program if it cannot be found, else None."""
        command = (getattr(self.compiler, "compiler_so_cxx", None)
                   or getattr(self.compiler, "compiler_so", None))
        if command and not shutil.which(command[0]):
            return command[0]
        return None


use_clang_for_fuzz_build()
macros, cflags, lflags = compile_options()

# An image or link whose target has no scheme: a file or an anchor of the
# repository, which the package index cannot show.
NO_SCHEME = r"(?![a-z][a-z0-9+.-]*:)"
RELATIVE_IMAGE = re.compile(r"!\[([^\]]*)\]\(" + NO_SCHEME + r"([^)#]*)[^)]*\)")
RELATIVE_LINK = re.compile(r"\[([^\]]+)\]\(" + NO_SCHEME + r"([^)#]*)[^)]*\)")
WHERE = "in the source distribution"


def say_where(match):
    """A link's text, and where its file is for a reader of the package index."""
    text, path = match.group(1), match.group(2)
    if not path:    # an anchor of the README itself
        return text
    if text.strip("`") == path:
        return "%s, %s" % (text, WHERE)
    return "%s (%s, %s)" % (text, path, WHERE)


def long_description():
    """The README as the package index shows it: each relative image and link
    becomes its text and the file's place in the source distribution."""
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    text = RELATIVE_IMAGE.sub(lambda m: "%s: %s, %s." % (m.group(1), m.group(2), WHERE), text)
    return RELATIVE_LINK.sub(say_where, text)


# tavrik.pypack.system is a namespace package shared with the client package:
# it is listed only so that the stub event.pyi is installed beside the built
# module.  The same stub also goes into tavrik-stubs/pypack/system/, the
# stub-only layout that mypy reads without a py.typed marker in the shared
# directories (where the client's own marker would collide with ours).
# Declared here rather than in setup.cfg: older setuptools rewrite the dash
# of "tavrik-stubs" in setup.cfg keys.
# tavrik_event holds what the hub leaves to its user (signal_once_waited),
# typed inline.
STUBS = "tavrik-stubs.pypack.system"
PACKAGES = ["tavrik_event", "tavrik_event_demo", "tavrik.pypack.system", STUBS]
PACKAGE_DIR = {"": "src", STUBS: "src/tavrik/pypack/system"}
PACKAGE_DATA = {
    "tavrik_event": ["py.typed"],
    "tavrik_event_demo": ["fallback/*.py"],
    "tavrik.pypack.system": ["event.pyi"],
    STUBS: ["event.pyi"],
}

setup(
    cmdclass={"build": ExtensionFirstBuild, "build_ext": CheckedBuildExt},
    long_description=long_description(),
    long_description_content_type="text/markdown",
    packages=PACKAGES,
    package_dir=PACKAGE_DIR,
    package_data=PACKAGE_DATA,
    ext_modules=[
        Extension(
            "tavrik.pypack.system.event",
            sources=SOURCES,
            depends=[os.path.join("native", f) for f in os.listdir("native")
                     if f.endswith((".hpp", ".h"))] if os.path.isdir("native") else [],
            define_macros=macros,
            extra_compile_args=cflags,
            extra_link_args=lflags,
            language="c++",
        )
    ],
)
