#!/usr/bin/env python3
"""Checks that the C, C++ and CUDA sources of the tree are formatted as the checked-in .clang-format says.

Exits 77 (skipped) when clang-format is not installed.
"""

import argparse
import shutil
import subprocess
import sys
from pathlib import Path

SUFFIXES = {".c", ".h", ".hpp", ".cpp", ".cu", ".cuh"}
BATCH = 100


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
    parser.add_argument("--clang-format", default="clang-format", help="the clang-format program")
    args = parser.parse_args()
    program = shutil.which(args.clang_format)
    if program is None:
        print(f"{args.clang_format} is not installed: the format is not checked")
        return 77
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
    for path in unformatted:
        print(f"{Path(path).resolve().relative_to(root).as_posix()}: not formatted (clang-format -i formats it)")
    if unformatted:
        print(f"format: {len(unformatted)} file(s) not formatted")
        return 1
    print(f"format holds over {len(files)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
