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
"""
import os
import sys

from setuptools import Extension, setup

SOURCES = [
    "native/module.cpp",
    "native/function.cpp",
    "native/runtime.cpp",
    "native/rendezvous.cpp",
    "native/demo.cpp",
]


def compile_options():
    macros = []
    built = os.environ.get("TAVRIK_EVENT_BUILT_VERSION")
    if built:
        major, minor = built.split(".")
        macros += [("EVENT_BUILT_MAJOR", major), ("EVENT_BUILT_MINOR", minor)]
    if sys.platform == "win32":
        return macros, ["/std:c++17", "/W4", "/EHsc"], []
    cflags = ["-std=c++17", "-Wall", "-Wextra", "-fno-exceptions"]
    lflags = []
    if os.environ.get("TAVRIK_EVENT_SANITIZE"):
        san = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer",
               "-fno-sanitize-recover=undefined", "-O1", "-g"]
        cflags += san
        lflags += san
    else:
        cflags += ["-O2"]
    return macros, cflags, lflags


macros, cflags, lflags = compile_options()

setup(
    ext_modules=[
        Extension(
            "tavrik.pypack.system.event",
            sources=SOURCES,
            depends=[os.path.join("native", f) for f in os.listdir("native")
                     if f.endswith(".hpp")] if os.path.isdir("native") else [],
            define_macros=macros,
            extra_compile_args=cflags,
            extra_link_args=lflags,
            language="c++",
        )
    ],
)
