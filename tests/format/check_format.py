#!/usr/bin/env python3
"""Checks that the C, C++ and CUDA sources of the tree are formatted as the checked-in .clang-format says.

The tree is formatted with clang-format 14, and other versions format the same style differently: the check runs
clang-format-14, or clang-format where that is version 14, and exits 77 (skipped) when neither is installed.
"""

import argparse
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from library_units import reported, skipped  # noqa: E402

SUFFIXES = {".c", ".h", ".hpp", ".cpp", ".cu", ".cuh"}
BATCH = 100
MAJOR = 14
VERSION = re.compile(r"clang-format version (\d+)\.")


def major_version(program):
    try:
        result = subprocess.run([program, "--version"], capture_output=True, text=True)
    except OSError:
        return None
    match = VERSION.search(result.stdout)
    return int(match.group(1)) if match else None


def find_clang_format(names):
    """The first of the programs named that is installed and of the major version the tree is formatted with."""
    for name in names:
        program = shutil.which(name)
        if program is not None and major_version(program) == MAJOR:
            return program
    return None


def source_files(root):
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files"], capture_output=True, text=True, check=True)
        paths = [root / line for line in listed.stdout.splitlines()]
    except (OSError, subprocess.CalledProcessError):
        paths = [p for p in root.rglob("*") if not p.relative_to(root).parts[0].startswith("build")]
    return sorted(p for p in paths if p.suffix in SUFFIXES and p.is_file() and "corpus" not in p.parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, required=True, help="the source tree, with its .clang-format")
    parser.add_argument("--clang-format", help=f"the clang-format program (version {MAJOR})")
    args = parser.parse_args()
    names = [args.clang_format] if args.clang_format else [f"clang-format-{MAJOR}", "clang-format"]
    program = find_clang_format(names)
    if program is None:
        return skipped([], f"clang-format {MAJOR} is not installed (none of {', '.join(names)} is version {MAJOR}): "
                           "the format is not checked")
    root = args.root.resolve()
    files = source_files(root)
    unformatted = []
    for first in range(0, len(files), BATCH):
        batch = files[first:first + BATCH]
        result = subprocess.run([program, "--dry-run", "-Werror", "--style=file", *map(str, batch)],
                                capture_output=True, text=True, cwd=root)
        if result.returncode != 0:
            unformatted += sorted({line.split(":", 1)[0] for line in result.stderr.splitlines()
                                   if ": error:" in line})
    failures = [f"{Path(path).resolve().relative_to(root).as_posix()}: not formatted (clang-format -i formats it)"
                for path in unformatted]
    return reported("format", failures, f"format holds over {len(files)} files", counted="file(s) not formatted")


if __name__ == "__main__":
    sys.exit(main())
