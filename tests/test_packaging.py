"""What the package index shows: the installed distribution's own metadata.

The long description is the README, which links files and anchors of the
repository and shows a plot from it; on the package index those links and
the image break, so the description must hold none of them.
"""
import email.parser
import glob
import importlib.util
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The target of a Markdown link or image, or of an HTML src or href, that has
# no scheme: a path or an anchor of the repository.
RELATIVE_TARGET = re.compile(
    r"\]\(\s*(?![a-z][a-z0-9+.-]*:)([^)\s]*)|\b(?:src|href)\s*=\s*[\"']?(?![a-z][a-z0-9+.-]*:)([^\"'\s>]*)",
    re.I)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


@pytest.fixture(scope="module")
def dist_info():
    """The .dist-info directory installed beside the module the tests import."""
    origin = importlib.util.find_spec("tavrik.pypack.system.event").origin
    site = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(origin))))
    found = glob.glob(os.path.join(site, "tavrik_event-*.dist-info"))
    if not found:
        pytest.skip("the module imported from %s is not an installed distribution" % site)
    return found[0]


@pytest.fixture(scope="module")
def metadata(dist_info):
    return email.parser.Parser().parsestr(read(os.path.join(dist_info, "METADATA")))


def long_description(metadata):
    # Metadata 2.1 and later carry it as the body, older versions as a header.
    return metadata.get_payload() or metadata.get("Description", "")


def test_long_description_has_no_relative_link_or_image(metadata):
    readme = read(os.path.join(ROOT, "README.md"))
    description = long_description(metadata)
    # The README has such links, so the check below has something to miss.
    assert RELATIVE_TARGET.search(readme)
    assert [m.group(0) for m in RELATIVE_TARGET.finditer(description)] == []
    # Each file the README links is named instead, with where a reader finds it.
    linked = {(m.group(1) or m.group(2) or "").split("#")[0]
              for m in RELATIVE_TARGET.finditer(readme)} - {""}
    assert linked
    assert [p for p in sorted(linked) if p + ", in the source distribution" not in description] \
        == []
    # The rest stands: the description is the README's text, example included.
    example = re.search(r"```python\n.*?```", readme, re.S).group(0)
    assert example in description
    assert description.startswith(readme.split("\n", 1)[0])
    assert metadata["Description-Content-Type"].startswith("text/markdown")


def test_licence_is_declared_and_shipped(metadata, dist_info):
    assert "MIT" in (metadata.get("License"), metadata.get("License-Expression"))
    assert "LICENSE" in metadata.get_all("License-File")
    shipped = [p for p in (os.path.join(dist_info, "licenses", "LICENSE"),
                           os.path.join(dist_info, "LICENSE")) if os.path.isfile(p)]
    assert shipped, "no LICENSE in " + dist_info
    assert read(shipped[0]) == read(os.path.join(ROOT, "LICENSE"))
