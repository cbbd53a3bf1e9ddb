#!/usr/bin/env python3
"""Checks the written rules of the codebase that a compiler does not.

- File names are snake_case; the class-named files that keep the names of their classes are listed in
  class_named_files.txt.
- The library's sources take their mutexes, condition variables, threads and async tasks from the threads module
  (lib/utils_threads), never the std ones: the library's own note what each thread holds and check its waits, so
  that the lock audit of the test builds catches a callback run, or a wait for another thread, under a lock. The
  folders that may use the std ones are listed in plain_locks.txt with the reason.
- Tests order threads with gates and promises, not with sleeps: a sleep (sleep_for, sleep_until, usleep,
  nanosleep) in a test stands only with its reason on its own line, "// sleep: <reason>" (a load generator,
  pacing, a quiet period that shows that nothing more happens).
- Code, comments and file names speak of the library itself, never of documents it was written from.
"""

import argparse
import re
import subprocess
import sys
from pathlib import Path

CODE_SUFFIXES = {".c", ".h", ".hpp", ".cpp", ".cu", ".cuh", ".py", ".cmake", ".sh", ".in", ".map"}
NAMED_SUFFIXES = {".c", ".h", ".hpp", ".cpp", ".cu", ".cuh", ".py"}
SNAKE_CASE = re.compile(r"^[a-z0-9_]+$")
PLAIN_LOCK = re.compile(r"\bstd::(?:(?:shared_|recursive_|timed_|recursive_timed_|shared_timed_)?mutex"
                        r"|condition_variable(?:_any)?|jthread|thread(?!::(?:id|hardware_concurrency)\b)|async"
                        r"|latch|barrier|counting_semaphore|binary_semaphore)\b")
SLEEP = re.compile(r"\b(?:sleep_for|sleep_until|usleep|nanosleep)\s*\(")
SLEEP_REASON = re.compile(r"//\s*sleep:\s*\S")
# Numbered Parts, pieces and issues, alone or in lists ("Parts 3 and 4"): the list starts with a numbered one.
PROVENANCE = re.compile(r"(?i:\b(?:parts?|pieces?|issues?)[ -]?#?\d)|\bthe Parts?\b|\b[Ss]pec(?:ification)?s?\b"
                        r"|\b[Ss]ubsystems?\b")
STRING_OR_CHAR = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'')


def tracked_files(root):
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files"], capture_output=True, text=True, check=True)
        paths = [root / line for line in listed.stdout.splitlines()]
    except (OSError, subprocess.CalledProcessError):
        paths = [p for p in root.rglob("*") if p.is_file() and not p.relative_to(root).parts[0].startswith("build")]
    return sorted(p for p in paths if p.is_file())


def read_list(path):
    """{entry: reason} from lines 'entry | reason'; '#' starts a comment."""
    entries = {}
    if path.is_file():
        for line in path.read_text().splitlines():
            line = line.split("#", 1)[0].strip()
            if line:
                entry, _, reason = line.partition("|")
                entries[entry.strip()] = reason.strip()
    return entries


def code_of(line):
    """The line without string literals and its // comment."""
    return STRING_OR_CHAR.sub('""', line).split("//", 1)[0]


def is_library_source(relative):
    """A source or header the library is built from (not a test, benchmark or fuzz program)."""
    parts = relative.split("/")
    return parts[0] in {"lib", "sdk"} and ("src" in parts or "include" in parts) and \
        not {"tests", "benchmarks", "fuzz"} & set(parts)


def is_test_file(relative):
    return "tests" in relative.split("/")


def check_names(files, root, allowed):
    failures = []
    for path in files:
        relative = path.relative_to(root).as_posix()
        if path.suffix not in NAMED_SUFFIXES or relative in allowed:
            continue
        if not SNAKE_CASE.match(path.name.split(".", 1)[0]):
            failures.append(f"{relative}: the file name is not snake_case")
    return failures


def check_locks(files, root, allowed):
    failures = []
    for path in files:
        relative = path.relative_to(root).as_posix()
        if path.suffix not in {".cpp", ".hpp", ".h", ".cu", ".cuh"} or not is_library_source(relative):
            continue
        if any(relative == entry or relative.startswith(entry.rstrip("/") + "/") for entry in allowed):
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
            if PLAIN_LOCK.search(code_of(line)):
                failures.append(f"{relative}:{number}: a std mutex, condition variable, thread or async task; take "
                                "the library's own from lib/utils_threads")
    return failures


def check_sleeps(files, root):
    failures = []
    for path in files:
        relative = path.relative_to(root).as_posix()
        if path.suffix not in {".cpp", ".hpp", ".h", ".c"} or not is_test_file(relative):
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
            if SLEEP.search(code_of(line)) and not SLEEP_REASON.search(STRING_OR_CHAR.sub('""', line)):
                failures.append(f"{relative}:{number}: a test that sleeps; wait on a gate, a promise or a condition, "
                                "or give the reason on the line: // sleep: <reason>")
    return failures


def check_provenance(files, root, own):
    failures = []
    for path in files:
        relative = path.relative_to(root).as_posix()
        if PROVENANCE.search(relative.replace("_", " ")):
            failures.append(f"{relative}: the file name speaks of where the code came from")
        if path.suffix not in CODE_SUFFIXES and path.name != "CMakeLists.txt" or path in own:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
            if PROVENANCE.search(line):
                failures.append(f"{relative}:{number}: speaks of where the code came from")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, required=True, help="the source tree")
    parser.add_argument("--lists", type=Path, default=Path(__file__).resolve().parent,
                        help="the folder of the allow-lists (default: the checker's own)")
    args = parser.parse_args()
    root = args.root.resolve()
    lists = args.lists.resolve()
    files = tracked_files(root)
    # The checker and its lists name the words they look for.
    own = {p for p in files if p.parent.resolve() == Path(__file__).resolve().parent}
    failures = check_names(files, root, read_list(lists / "class_named_files.txt"))
    failures += check_locks(files, root, read_list(lists / "plain_locks.txt"))
    failures += check_sleeps(files, root)
    failures += check_provenance(files, root, own)
    for failure in failures:
        print(failure)
    if failures:
        print(f"lint: {len(failures)} failure(s)")
        return 1
    print(f"lint holds over {len(files)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
