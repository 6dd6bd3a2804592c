"""How an installed copy of the module was built, as its build recorded it.

    python tools/build_info.py      # prints it for the module this interpreter imports

native/build_info.cpp exports ``tavrik_event_attribute_access`` from the shared
object: "values-array" (the checked direct reads of 3.11+ instance storage
compiled in), "public" or "generic".  Read with ctypes, so that the module's
namespace stays as it is and nothing needs a compiler.
"""
import ctypes
import sys


def attribute_access(module=None):
    """The build's attribute access of ``module`` (default: the installed one)."""
    if module is None:
        import tavrik.pypack.system.event as module
    library = ctypes.CDLL(module.__file__)
    value = ctypes.c_char_p.in_dll(library, "tavrik_event_attribute_access").value
    return value.decode("ascii")


if __name__ == "__main__":
    print("%d.%d attribute access: %s" % (sys.version_info[:2] + (attribute_access(),)))
