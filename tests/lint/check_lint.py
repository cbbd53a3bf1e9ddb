#!/usr/bin/env python3
"""Checks the written rules of the codebase that a compiler does not.

- File names are snake_case; the class-named files that keep the names of their classes are listed in
  class_named_files.txt.
- Threads wait on events (gates, promises, conditions), not on time: a sleep or busy wait in any C or C++ source of
  the tree (sleep_for, sleep_until, sleep, usleep, nanosleep, clock_nanosleep, a yield or a loop that only tests
  its condition) stands only with its reason on its own line, "// sleep: <what it waits for, in words>" (a load
  generator, pacing, a quiet period that shows that nothing more happens, a poll of what announces no event).
- Code, comments, tests and file names speak of the library itself, never of the documents and the process it was
  written from: the nouns of process_nouns.txt, numbered, saying something, or, for a document, alone.
"""

import argparse
import codecs
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from library_units import read_allowed, reported  # noqa: E402

NAMED_SUFFIXES = {".c", ".h", ".hpp", ".cpp", ".cu", ".cuh", ".py"}
SNAKE_CASE = re.compile(r"^[a-z0-9_]+$")
C_SOURCE = re.compile(r"\.(?:c|h|cc|cpp|cxx|hh|hpp|hxx|cu|cuh|inl|ipp)(?:\.in)?$")
# Every spelling of a sleep, named or called: the std, POSIX, C11 and Windows ones, and poll() or select() on
# nothing, which only sleep.
SLEEP = re.compile(r"\b(?:sleep_for|sleep_until|sleep|usleep|nanosleep|clock_nanosleep|thrd_sleep|Sleep|SleepEx)\b"
                   r"|\bpoll\s*\(\s*(?:nullptr|NULL|0)\s*,\s*0\s*,|\bselect\s*\(\s*0\s*,")
# A yield or a pause of the processor only ever stands in a loop that waits for something without waiting on it.
BUSY = re.compile(r"\b(?:yield|sched_yield|thrd_yield|pthread_yield|_mm_pause|__builtin_ia32_pause|YieldProcessor)\b")
# The reason says in words what the sleep waits for: two words at least, not a dash or a number.
SLEEP_REASON = re.compile(r"//\s*sleep:(.*)")
REASON_WORD = re.compile(r"[A-Za-z]{2,}")
ROMAN = r"(?=[mdclxvi]+\b)m{0,3}(?:cm|cd|d?c{0,3})(?:xc|xl|l?x{0,3})(?:ix|iv|v?i{0,3})(?![a-z])"
SAYS = r"(?:says|said|asks|asked|wants|requires|demands|filed)"
# The process's nouns by role (process_nouns.txt, beside this checker, which keeps them in rot13).
NOUNS = {codecs.decode(noun, "rot13"): roles
         for noun, roles in read_allowed(Path(__file__).resolve().parent / "process_nouns.txt").items()}
NUMBERED = "|".join(f"{noun}s?" for noun, roles in NOUNS.items() if "numbered" in roles.split())
CAPITAL = "|".join(f"{noun.capitalize()}s?" for noun, roles in NOUNS.items() if "capital" in roles.split())
DOCUMENT = "|".join(f"{noun}s?" for noun, roles in NOUNS.items() if "document" in roles.split())
PROVENANCE = re.compile(
    # A numbered noun, in any case, by number, roman numeral or word; alone or first in a list ("3 and 4").
    rf"(?i:\b(?:{NUMBERED})(?:[ \t-]{{0,2}}#?\d|[ \t-]{ROMAN}"
    r"|[ -](?:one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve)\b))"
    # The capital noun inside a sentence, before a hyphen or a possessive, or naming something; at the start of a
    # sentence it is the ordinary word.
    rf"|(?<=[a-z,;:(] )(?:{CAPITAL})\b|\b(?:{CAPITAL})(?=-\w|'s\b|\s+(?:{SAYS}|names|named|lists|describes|defines)\b)"
    # Any of them saying something, and a document alone.
    rf"|(?i:\b(?:{NUMBERED}|{DOCUMENT})\s+{SAYS}\b)"
    rf"|(?i:\b(?:{DOCUMENT})\b)|\b[Ss]ubsystems?\b")
# A character literal is short and follows no digit: a digit separator (60'000) is none.
STRING_OR_CHAR = re.compile(r'"(?:\\.|[^"\\])*"|(?<!\d)\'(?:\\.|[^\'\\]){1,8}\'')


def tracked_files(root):
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files"], capture_output=True, text=True, check=True)
        paths = [root / line for line in listed.stdout.splitlines()]
    except (OSError, subprocess.CalledProcessError):
        paths = [p for p in root.rglob("*") if p.is_file() and not p.relative_to(root).parts[0].startswith("build")]
    return sorted(p for p in paths if p.is_file())


def code_of(line):
    """The line without string literals and its // comment."""
    return STRING_OR_CHAR.sub('""', line).split("//", 1)[0]


def check_names(files, root, allowed):
    failures = []
    for path in files:
        relative = path.relative_to(root).as_posix()
        if path.suffix not in NAMED_SUFFIXES or relative in allowed:
            continue
        if not SNAKE_CASE.match(path.name.split(".", 1)[0]):
            failures.append(f"{relative}: the file name is not snake_case")
    return failures


def spins(code, previous):
    """Whether the line is a loop that does nothing but test its condition, where the condition neither waits nor
    retries an exchange. The while of a do-while closes the loop above it."""
    loop = re.match(r"\s*while\s*\(", code)
    if not loop or re.match(r"\s*do\b", previous):
        return False
    depth = 0
    for end in range(loop.end() - 1, len(code)):
        depth += {"(": 1, ")": -1}.get(code[end], 0)
        if depth == 0:
            condition, body = code[loop.end():end], code[end + 1:]
            empty = re.fullmatch(r"\s*(?:;|\{\s*\}\s*;?)\s*", body) is not None
            return empty and not re.search(r"\bwait|\bcompare_exchange", condition)
    return False


def has_reason(line):
    """Whether the line's own comment says in words what its sleep waits for."""
    reason = SLEEP_REASON.search(STRING_OR_CHAR.sub('""', line))
    return reason is not None and len(REASON_WORD.findall(reason.group(1))) >= 2


def check_sleeps(files, root):
    failures = []
    for path in files:
        relative = path.relative_to(root).as_posix()
        if not C_SOURCE.search(path.name):
            continue
        previous = ""
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
            code = code_of(line)
            if (SLEEP.search(code) or BUSY.search(code) or spins(code, previous)) and not has_reason(line):
                failures.append(f"{relative}:{number}: a sleep or busy wait; wait on a gate, a promise or a "
                                "condition, or say on the line what it waits for: // sleep: <reason in words>")
            if code.strip():
                previous = code
    return failures


def check_provenance(files, root, own):
    failures = []
    for path in files:
        relative = path.relative_to(root).as_posix()
        if PROVENANCE.search(relative.replace("_", " ")):
            failures.append(f"{relative}: the file name speaks of where the code came from")
        text = path.read_bytes()
        if path in own or b"\0" in text:
            continue
        for number, line in enumerate(text.decode(errors="replace").splitlines(), start=1):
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
    failures = check_names(files, root, read_allowed(lists / "class_named_files.txt"))
    failures += check_sleeps(files, root)
    failures += check_provenance(files, root, own)
    return reported("lint", failures, f"lint holds over {len(files)} files")


if __name__ == "__main__":
    sys.exit(main())
