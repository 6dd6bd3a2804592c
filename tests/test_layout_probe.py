"""The build compiles the values-array code only against headers that agree with
its mirrors: layout_probe.py, which setup.py asks, says no to headers that
disagree or are missing."""
import re
import shutil
import sys
import sysconfig

import pytest

from cbuild import missing_compiler
from conftest import layout_probe

pytestmark = [
    pytest.mark.skipif(sys.version_info[:2] not in layout_probe.MIRRORED,
                       reason="no layout is mirrored for this interpreter"),
    pytest.mark.skipif(missing_compiler() is not None, reason=str(missing_compiler())),
    pytest.mark.skipif(not layout_probe.verdict()[0],
                       reason="this interpreter's own headers do not pass the probe"),
    pytest.mark.leak_run_skip("runs the C compiler"),
]


@pytest.fixture
def headers(tmp_path):
    """A copy of this interpreter's headers, to be spoilt."""
    copy = tmp_path / "include"
    shutil.copytree(sysconfig.get_paths()["include"], str(copy))
    return copy


def add_field_to_dict_keys(include):
    # A field before dk_version, as a patch release could add one.
    path = include / "internal" / "pycore_dict.h"
    text = path.read_text()
    spoilt, count = re.subn(r"(struct _dictkeysobject \{\s*Py_ssize_t dk_refcnt;)",
                            r"\1\n    Py_ssize_t dk_added;", text)
    assert count == 1
    path.write_text(spoilt)


def remove_internal_headers(include):
    shutil.rmtree(str(include / "internal"))


@pytest.mark.parametrize("spoil, why", [
    (None, "checked against"),
    (add_field_to_dict_keys, "the headers disagree"),
    (remove_internal_headers, "no internal headers"),
], ids=["as installed", "a field moved", "no internal headers"])
def test_probe_passes_only_headers_that_agree(headers, spoil, why):
    if spoil is not None:
        spoil(headers)
    agrees, reason = layout_probe.verdict(include=str(headers))
    assert (agrees, reason.startswith(why)) == (spoil is None, True), reason
