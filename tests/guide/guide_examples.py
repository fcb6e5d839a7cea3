#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs the README's examples as a new user would: in a fresh copy of the source tree (the files
git tracks, nothing else), after `make run` has built the program into build/.

Each fenced block right after a line `<!-- example -->` is run, in the README's order, by one
bash, so that a program an example starts in the background serves the later ones. A block
whose lines start with "$ " is a transcript: each such command's output must be the lines
after it, as a terminal shows them (a CR before a line's end is not seen). Any other block is run as it stands and must succeed. Whatever the examples left
running is ended at the end.

    guide_examples.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

MARK = "<!-- example -->"


def examples(readme):
    """(line number, block lines) of every marked block."""
    lines = readme.splitlines()
    found = []
    for i, line in enumerate(lines):
        if line.strip() != MARK:
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            raise ValueError(f"README.md:{i + 1}: {MARK} is not followed by a fenced block")
        end = next((j for j in range(i + 2, len(lines)) if lines[j].startswith("```")), None)
        if end is None:
            raise ValueError(f"README.md:{i + 2}: the block never ends")
        found.append((i + 3, lines[i + 2:end]))
    return found


def as_script(start, block):
    """Bash that runs one block and fails, naming it, when it does not do what it shows."""
    if not any(line.startswith("$ ") for line in block):
        return f"echo '--- README.md:{start}'\n" + "\n".join(block) + "\n"
    script = []
    for k, line in enumerate(block):
        if not line.startswith("$ "):
            continue
        expected = []
        for out in block[k + 1:]:
            if out.startswith("$ "):
                break
            expected.append(out)
        want = "\n".join(expected) + ("\n" if expected else "")
        script.append(f"echo {shlex.quote(f'--- README.md:{start + k}: {line[2:]}')}\n"
                      f"diff -u --strip-trailing-cr <(printf %s {shlex.quote(want)}) <({line[2:]})\n")
    return "".join(script)


def main():
    source, build = sys.argv[1], os.path.abspath(sys.argv[2])
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    blocks = examples(readme)
    if not blocks:
        print("README.md marks no example")
        return 1
    with tempfile.TemporaryDirectory() as tree:
        # A fresh clone's files: what git tracks, as they are now.
        files = subprocess.run(["git", "-C", source, "ls-files", "-z"], check=True,
                               capture_output=True).stdout
        subprocess.run(f"tar -C {shlex.quote(source)} --null -T - -cf - | tar -C {shlex.quote(tree)} -xf -",
                       shell=True, check=True, input=files)
        os.symlink(build, os.path.join(tree, "build"))
        script = "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null; wait' EXIT\n"
        script += "".join(as_script(start, block) for start, block in blocks)
        # No display here: the program draws offscreen, as the README says to do without one.
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        try:
            done = subprocess.run(["bash", "-c", script], cwd=tree, env=env, timeout=300)
        except subprocess.TimeoutExpired:
            print("the README's examples did not end within 300 s")
            return 1
        if done.returncode != 0:
            print(f"a README example failed (status {done.returncode})")
            return 1
    print(f"{len(blocks)} README examples ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
