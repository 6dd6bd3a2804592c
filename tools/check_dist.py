"""Check that built distributions carry the licence.

    python tools/check_dist.py dist/tavrik_event-*.tar.gz dist/tavrik_event-*.whl

Each sdist and wheel must hold the project's LICENSE file unchanged and
declare it in its metadata (``License-File``), with the licence named MIT
(``License`` or ``License-Expression``).  Exit status 1 names what is missing.
"""
import argparse
import email.parser
import os
import sys
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LICENCE_NAME = "MIT"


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
        print("%s: %s" % (os.path.basename(path), "; ".join(found) or "licence present"))
        failed = failed or bool(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
