#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The monitor page's build folder as the program will serve it: assets.list names exactly the
files there (the program serves only listed files, so an unlisted one is dead weight and a
listed missing one fails its start), each a plain name, the page small enough to load at once
over a lab's link, and index.html loading only listed files and nothing from the internet.

    check_dist.py DIST          checks a build
    check_dist.py --broken DIST checks that each of a table of broken copies of DIST is refused
"""
import gzip
import os
import re
import shutil
import sys
import tempfile

MAX_GZIP_BYTES = 150_000
PLAIN_NAME = re.compile(r"^[A-Za-z0-9_-][A-Za-z0-9._-]*$")


def problems(dist):
    found = []
    try:
        with open(os.path.join(dist, "assets.list"), encoding="utf-8") as f:
            listed = [line.rstrip("\n") for line in f]
    except OSError as e:
        return [f"assets.list cannot be read: {e}"]
    listed = [name for name in listed if name]
    for name in listed:
        if not PLAIN_NAME.match(name) or name in (".", ".."):
            found.append(f"assets.list names {name!r}, not a plain file name")
    if len(set(listed)) != len(listed):
        found.append("assets.list names a file twice")
    present = {e.name for e in os.scandir(dist)} - {"assets.list"}
    if missing := set(listed) - present:
        found.append(f"listed but missing: {sorted(missing)}")
    if unlisted := present - set(listed):
        found.append(f"present but not listed: {sorted(unlisted)}")
    if "index.html" not in listed:
        found.append("assets.list does not name index.html")
    if found:
        return found

    total = 0
    for name in listed:
        with open(os.path.join(dist, name), "rb") as f:
            total += len(gzip.compress(f.read(), compresslevel=9))
    print(f"page: {len(listed)} files, {total} bytes gzip -9 ({total / 1000:.1f} kB of {MAX_GZIP_BYTES / 1000:.0f} kB)")
    if total > MAX_GZIP_BYTES:
        found.append(f"the page is {total} bytes gzip -9, more than {MAX_GZIP_BYTES}")

    with open(os.path.join(dist, "index.html"), encoding="utf-8") as f:
        html = f.read()
    if re.search(r"https?://", html, re.IGNORECASE) or re.search(r"""(src|href)\s*=\s*["']?//""", html, re.IGNORECASE):
        found.append("index.html names an address on another host")
    for ref in re.findall(r"""(?:src|href)\s*=\s*["']([^"']*)["']""", html, re.IGNORECASE):
        name = ref.split("?")[0].split("#")[0].removeprefix("./").removeprefix("/")
        if name not in listed:
            found.append(f"index.html loads {ref!r}, which is not listed")
    return found


def check(dist):
    found = problems(dist)
    for p in found:
        print(f"{dist}: {p}", file=sys.stderr)
    return not found


# Each breaks a good build in one way the check must refuse.
def add_file(d, name, data=b"x"):
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def append_list(d, line):
    with open(os.path.join(d, "assets.list"), "a", encoding="utf-8") as f:
        f.write(line + "\n")


def edit_index(d, old, new):
    path = os.path.join(d, "index.html")
    with open(path, encoding="utf-8") as f:
        html = f.read()
    assert old in html, old
    with open(path, "w", encoding="utf-8") as f:
        f.write(html.replace(old, new, 1))


BROKEN = [
    ("an unlisted file (a source map)", lambda d: add_file(d, "app.js.map")),
    ("a listed file missing", lambda d: os.remove(os.path.join(d, "app.css"))),
    ("a listed path in a folder", lambda d: (os.mkdir(os.path.join(d, "sub")), add_file(os.path.join(d, "sub"), "a.js"), append_list(d, "sub/a.js"))),
    ("a listed parent path", lambda d: append_list(d, "../app.js")),
    ("no assets.list", lambda d: os.remove(os.path.join(d, "assets.list"))),
    ("index.html from a CDN", lambda d: edit_index(d, 'src="app.js"', 'src="https://cdn.example.org/app.js"')),
    ("index.html from another host, scheme-relative", lambda d: edit_index(d, 'href="app.css"', 'href="//fonts.example.org/a.css"')),
    ("index.html loads an unlisted file", lambda d: edit_index(d, 'src="app.js"', 'src="main.js"')),
    ("over the size bound", lambda d: (add_file(d, "big.js", os.urandom(MAX_GZIP_BYTES)), append_list(d, "big.js"))),
]


def check_broken(dist):
    if not check(dist):
        print("the build itself fails the check; the broken copies would prove nothing", file=sys.stderr)
        return False
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for i, (what, breaking) in enumerate(BROKEN):
            copy = os.path.join(tmp, str(i))
            shutil.copytree(dist, copy)
            breaking(copy)
            found = problems(copy)
            print(f"{what}: {'refused: ' + found[0] if found else 'PASSED THE CHECK'}")
            ok = ok and bool(found)
    return ok


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--broken":
        sys.exit(0 if check_broken(sys.argv[2]) else 1)
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(0 if check(sys.argv[1]) else 1)
