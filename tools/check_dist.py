"""Check that built distributions carry the licence, and the sdist the tests.

    python tools/check_dist.py dist/tavrik_event-*.tar.gz dist/tavrik_event-*.whl

Each sdist and wheel must hold the project's LICENSE file unchanged and
declare it in its metadata (``License-File``), with the licence named MIT
(``License`` or ``License-Expression``).  An sdist must also hold what the
README's test command runs in the unpacked folder (noxfile.py and every file
of tests/, tools/ and bench/) and every file the README links or shows.
Exit status 1 names what is missing.
"""
import argparse
import email.parser
import os
import re
import sys
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LICENCE_NAME = "MIT"
TEST_FILES = ["noxfile.py"]
TEST_TREES = ["tests", "tools", "bench"]
BUILT = (".pyc", ".pyo", ".so", ".pyd")
# The target of a Markdown link or image that has no scheme: a file of the tree.
LINKED_FILE = re.compile(r"\]\((?![a-z][a-z0-9+.-]*:)([^)#\s]+)")


def sdist_needs():
    """Paths, relative to the sdist's top folder, that the sdist must hold."""
    needed = set(TEST_FILES)
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        needed.update(LINKED_FILE.findall(f.read()))
    for tree in TEST_TREES:
        for folder, dirs, files in os.walk(os.path.join(ROOT, tree)):
            dirs[:] = [d for d in dirs if d != "__pycache__" and not d.startswith(".")]
            needed.update(os.path.relpath(os.path.join(folder, name), ROOT).replace(os.sep, "/")
                          for name in files if not name.endswith(BUILT))
    return needed


def sdist_members(path):
    """(metadata text, {member name: bytes}) of an sdist."""
    with tarfile.open(path) as tar:
        files = {m.name.split("/", 1)[1]: tar.extractfile(m).read()
                 for m in tar.getmembers() if m.isfile() and "/" in m.name}
    return files.get("PKG-INFO", b"").decode("utf-8"), files


def wheel_members(path):
    """(metadata text, {name inside .dist-info: bytes}) of a wheel."""
    with zipfile.ZipFile(path) as whl:
        files = {name.split("/", 1)[1]: whl.read(name) for name in whl.namelist()
                 if name.split("/", 1)[0].endswith(".dist-info") and "/" in name}
    return files.get("METADATA", b"").decode("utf-8"), files


def problems(path, licence):
    if path.endswith(".whl"):
        metadata, files = wheel_members(path)
        # Metadata 2.4 puts licence files under licenses/, older wheels beside METADATA.
        candidates = ["licenses/LICENSE", "LICENSE"]
    elif path.endswith((".tar.gz", ".zip")):
        metadata, files = sdist_members(path)
        candidates = ["LICENSE"]
    else:
        return ["not an sdist or a wheel"]
    found = []
    if not metadata:
        return ["no metadata file"]
    headers = email.parser.Parser().parsestr(metadata, headersonly=True)
    named = {headers.get("License"), headers.get("License-Expression")}
    if LICENCE_NAME not in named:
        found.append("licence not named %s in the metadata (License: %r, License-Expression: %r)"
                     % (LICENCE_NAME, headers.get("License"), headers.get("License-Expression")))
    if "LICENSE" not in (headers.get_all("License-File") or []):
        found.append("no License-File: LICENSE in the metadata")
    held = [name for name in candidates if name in files]
    if not held:
        found.append("no LICENSE file (looked for %s)" % ", ".join(candidates))
    elif files[held[0]] != licence:
        found.append("%s differs from the project's LICENSE" % held[0])
    if not path.endswith(".whl"):
        missing = sorted(sdist_needs() - set(files))
        if missing:
            found.append("missing what the README's tests and links need: " + ", ".join(missing))
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dists", nargs="+", help="sdist and wheel files")
    args = parser.parse_args(argv)
    with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
        licence = f.read()
    failed = False
    for path in args.dists:
        found = problems(path, licence)
        print("%s: %s" % (os.path.basename(path), "; ".join(found) or "all present"))
        failed = failed or bool(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
