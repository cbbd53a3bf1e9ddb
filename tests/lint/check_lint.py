#!/usr/bin/env python3
"""Checks the written rules of the codebase that a compiler does not.

- File names are snake_case; the class-named files that keep the names of their classes are listed in
  class_named_files.txt.
- In the library's sources, a scope that holds a plain lock (std::lock_guard, std::scoped_lock, std::unique_lock)
  reaches no logging call: a log line may run the application's callback, which may call back into the
  library. Such scopes take the lock through callback_safe_lock; scopes proven safe are listed in
  logging_locks.txt with the reason.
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
LOCK = re.compile(r"\bstd::(lock_guard|scoped_lock|unique_lock)\b(?:<[^>]*>)?\s+(?:const\s+)?(\w+)\s*[({]")
LOGGING_CALL = re.compile(r"\b(?:common::)?log_(?:debug|info|warning|error|fatal|deep_debug|dev)\s*\(")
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
    parts = relative.split("/")
    return "src" in parts and (parts[0] == "lib" or parts[0] == "sdk")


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


def logging_lock_scopes(lines):
    """(line of the lock, line of the logging call) for each plain lock whose scope reaches a logging call."""
    found = []
    code = [code_of(line) for line in lines]
    for start, text in enumerate(code):
        match = LOCK.search(text)
        if not match:
            continue
        name = match.group(2)
        level = 0
        for index in range(start, len(code)):
            # The scope begins after the lock's own statement (whose braces may initialise it).
            segment = text[text.find(";", match.end()) + 1:] if index == start else code[index]
            if re.search(rf"\b{name}\.unlock\s*\(", segment):
                break
            if LOGGING_CALL.search(segment):
                found.append((start + 1, index + 1))
                break
            level += segment.count("{") - segment.count("}")
            if level < 0:
                break
    return found


def check_locks(files, root, allowed):
    failures = []
    for path in files:
        relative = path.relative_to(root).as_posix()
        if path.suffix not in {".cpp", ".hpp", ".h", ".cu"} or not is_library_source(relative):
            continue
        lines = path.read_text(errors="replace").splitlines()
        for lock_line, log_line in logging_lock_scopes(lines):
            key = f"{relative}: {lines[lock_line - 1].strip()}"
            if key not in allowed:
                failures.append(f"{relative}:{lock_line}: a plain lock whose scope logs (line {log_line}); "
                                "take it through callback_safe_lock")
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
    failures += check_locks(files, root, read_list(lists / "logging_locks.txt"))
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
