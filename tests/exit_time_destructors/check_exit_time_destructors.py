#!/usr/bin/env python3
"""Checks that no object of static storage duration in the library's sources runs a destructor at exit.

Library threads may still run while the process exits (the exit handler stops them only once it runs), so what
they reach must be constexpr data or a vexlar::common::immortal. Every C++ unit of the library (lib/ and sdk/,
generated ones of the build included; not tests, benchmarks, fuzz targets or examples) is parsed by clang with
the flags of the build's compile_commands.json and -Werror=exit-time-destructors. The exceptions, statics that
no library thread can reach, are listed in allowed_statics.txt as 'path:name | reason'.

The units of a target share their flags: clang parses them several at a time, as one unit that includes them, so
that the headers they share are parsed and instantiated once; a batch that does not parse as one (two units that
define the same name) is parsed again unit by unit.

clang cannot parse the CUDA units (its CUDA headers do not match the toolkit's): in .cu and .cuh files a
'static' or 'thread_local' declaration that is not constexpr fails instead, which keeps kernels free of such
statics.

Exits 77 (skipped) when clang is not installed.
"""

import argparse
import concurrent.futures
import json
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

LIBRARY_FOLDERS = {"lib", "sdk"}
LEFT_OUT_FOLDERS = {"tests", "benchmarks", "fuzz", "examples"}
CXX_SUFFIXES = {".cpp", ".cxx", ".cc"}
CUDA_SUFFIXES = {".cu", ".cuh"}
# The system headers that most units include, parsed once per set of language flags.
PRECOMPILED = ("algorithm", "array", "atomic", "chrono", "cmath", "condition_variable", "cstdint", "cstring", "deque",
               "filesystem", "fstream", "functional", "future", "limits", "map", "memory", "mutex", "optional", "set",
               "sstream", "string", "string_view", "thread", "type_traits", "utility", "vector",
               "boost/locale/format.hpp", "boost/locale/message.hpp", "opencv2/core.hpp", "pugixml.hpp")
# Units of the same flags parsed by one clang at most.
BATCH = 8
# Flags of gcc that clang refuses, by prefix.
GCC_ONLY = ("-fvect-cost-model", "-fconcepts-diagnostics-depth", "-fno-fat-lto-objects", "-fmax-errors")
FINDING = re.compile(r"^(.*?):(\d+):(\d+): error: declaration requires an exit-time destructor")
ERROR = re.compile(r"(?:^|: )(?:fatal )?error: ")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
CUDA_STATIC = re.compile(r"\b(?:static|thread_local)\b(?!_)")
STRING_OR_CHAR = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'')


def read_allowed(path):
    """{'path:name': reason} from lines 'path:name | reason'; '#' starts a comment."""
    entries = {}
    if path.is_file():
        for line in path.read_text().splitlines():
            line = line.split("#", 1)[0].strip()
            if line:
                entry, _, reason = line.partition("|")
                entries[entry.strip()] = reason.strip()
    return entries


def library_relative(path, bases):
    """The path under the first base that holds it, when it is a library source there; else None."""
    for base in bases:
        try:
            relative = path.relative_to(base)
        except ValueError:
            continue
        parts = relative.parts
        if parts and parts[0] in LIBRARY_FOLDERS and not LEFT_OUT_FOLDERS & set(parts[:-1]):
            return relative.as_posix()
    return None


def library_units(entries, root):
    """(source path, clang arguments, working folder) for every C++ unit of the library."""
    units = []
    for entry in entries:
        directory = Path(entry["directory"])
        source = (directory / entry["file"]).resolve()
        if source.suffix not in CXX_SUFFIXES or "CMakeFiles" in source.parts or \
                library_relative(source, [root, directory.resolve()]) is None:
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        units.append((source, clang_flags(arguments[1:], entry["file"]), directory))
    return units


def clang_flags(arguments, file):
    """The compile flags without output, input and the flags clang does not take."""
    flags = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
        elif argument == "-o":
            skip = True
        elif argument in ("-c", file) or argument.startswith(GCC_ONLY):
            continue
        else:
            flags.append(argument)
    return flags


def language_flags(flags):
    """The flags a precompiled header must share with the unit: all but include folders, macros and warnings."""
    kept = []
    arguments = iter(flags)
    for flag in arguments:
        if flag in ("-I", "-isystem", "-iquote", "-include", "-D"):
            next(arguments, None)
        elif not flag.startswith(("-I", "-isystem", "-iquote", "-D", "-W")):
            kept.append(flag)
    return tuple(kept)


def system_folders(flags):
    folders = []
    arguments = iter(flags)
    for flag in arguments:
        if flag == "-isystem":
            folders.append(next(arguments, ""))
        elif flag.startswith("-isystem"):
            folders.append(flag[len("-isystem"):])
    return folders


def precompile(clang, units, scratch, jobs):
    """{language flags: precompiled header} of the system headers most units read, one per set of language flags.

    The macros of the units are left out of it (clang takes a unit's own on top of it); a set whose header does not
    build goes without.
    """
    groups = {}
    for unit in units:
        groups.setdefault(language_flags(unit[1]), []).append(unit)
    header = scratch / "system_headers.hpp"
    header.write_text("".join(f"#include <{name}>\n" for name in PRECOMPILED))

    def build(item):
        index, (flags, members) = item
        folders = {folder: None for member in members for folder in system_folders(member[1])}
        searched = [flag for folder in folders for flag in ("-isystem", folder)]
        output = scratch / f"system_headers_{index}.pch"
        result = subprocess.run([clang, "-x", "c++-header", *flags, *searched, str(header), "-o", str(output)],
                                capture_output=True, text=True)
        return flags, output if result.returncode == 0 else None

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        return {flags: output for flags, output in pool.map(build, enumerate(groups.items())) if output}


def run_clang(clang, unit, extra):
    source, flags, directory = unit
    command = [clang, *extra, *flags, "-fsyntax-only", "-ferror-limit=0", "-Wno-everything",
               "-Werror=exit-time-destructors", str(source)]
    return subprocess.run(command, capture_output=True, text=True, cwd=directory)


def check_unit(clang, unit, precompiled):
    """The unit, clang's exit status and its diagnostics; a unit that fails otherwise over the precompiled header
    is parsed again without it."""
    header = precompiled.get(language_flags(unit[1]))
    result = run_clang(clang, unit, ["-include-pch", str(header)] if header else [])
    if header and other_errors(result.stderr):
        result = run_clang(clang, unit, [])
    return unit, result.returncode, result.stderr


def batches(units, scratch):
    """[(batch unit, its units)]: the units of the same flags and folder, BATCH at a time, each batch one unit in
    the scratch folder that includes them (a batch of one is the unit itself)."""
    groups = {}
    for unit in units:
        groups.setdefault((tuple(unit[1]), unit[2]), []).append(unit)
    found = []
    for (flags, directory), members in groups.items():
        for first in range(0, len(members), BATCH):
            batch = members[first:first + BATCH]
            if len(batch) == 1:
                found.append((batch[0], batch))
                continue
            source = scratch / f"batch_{len(found)}.cpp"
            source.write_text("".join(f'#include "{member[0]}"\n' for member in batch))
            found.append(((source, list(flags), directory), batch))
    return found


def check_batch(clang, batch, precompiled):
    """[(unit, clang's exit status, its diagnostics)] of the batch's units: of the batch as one unit when it
    parses so, else of each unit alone."""
    merged, members = batch
    if len(members) > 1:
        _, code, output = check_unit(clang, merged, precompiled)
        if not other_errors(output):
            return [(members[0], code, output)] + [(member, 0, "") for member in members[1:]]
    return [check_unit(clang, member, precompiled) for member in members]


def other_errors(output):
    return [line for line in output.splitlines() if ERROR.search(line) and not FINDING.match(line)]


def name_at(path, line, column):
    try:
        text = path.read_text(errors="replace").splitlines()[line - 1]
    except (OSError, IndexError):
        return "?"
    found = IDENTIFIER.match(text, column - 1)
    return found.group(0) if found else "?"


def cuda_statics(root):
    """(path, line, name) of every static or thread_local declaration in the CUDA sources that is not constexpr."""
    found = []
    for folder in LIBRARY_FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in CUDA_SUFFIXES or library_relative(path, [root]) is None:
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                code = STRING_OR_CHAR.sub('""', line).split("//", 1)[0]
                if CUDA_STATIC.search(code) and "constexpr" not in code:
                    names = IDENTIFIER.findall(code.split("=", 1)[0].split("(", 1)[0])
                    found.append((path, number, names[-1] if names else "?"))
    return found


def shown(path, root, build):
    """The path under the build folder (for generated units) or else under the tree."""
    for base in (build, root):
        try:
            return path.relative_to(base).as_posix()
        except ValueError:
            continue
    return path.as_posix()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, required=True, help="the source tree")
    parser.add_argument("--compile-commands", type=Path, required=True, help="the build's compile_commands.json")
    parser.add_argument("--allowed", type=Path, default=Path(__file__).resolve().parent / "allowed_statics.txt",
                        help="the allow-list (default: the checker's own)")
    parser.add_argument("--clang", default="clang++", help="the clang program")
    parser.add_argument("--jobs", type=int, default=2, help="units parsed at once")
    args = parser.parse_args()
    clang = shutil.which(args.clang)
    if clang is None:
        print(f"{args.clang} is not installed: destructors at exit are not checked")
        return 77
    root = args.root.resolve()
    build = args.compile_commands.resolve().parent
    allowed = read_allowed(args.allowed)
    units = library_units(json.loads(args.compile_commands.read_text()), root)

    findings = {}  # (path, line, column) -> name
    failures = []
    jobs = max(1, args.jobs)
    with tempfile.TemporaryDirectory() as scratch:
        precompiled = precompile(clang, units, Path(scratch), jobs)
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            checked_batches = pool.map(lambda batch: check_batch(clang, batch, precompiled),
                                       batches(units, Path(scratch)))
            for (source, _, directory), code, output in (result for batch in checked_batches for result in batch):
                for line in output.splitlines():
                    found = FINDING.match(line)
                    if found:
                        key = ((directory / found.group(1)).resolve(), int(found.group(2)), int(found.group(3)))
                        findings.setdefault(key, name_at(*key))
                errors = other_errors(output)
                if errors or (code != 0 and not output):
                    failures.append(f"{shown(source, root, build)}: clang could not check it: "
                                    f"{errors[0] if errors else f'exit status {code}'}")
    for path, line, name in cuda_statics(root):
        findings.setdefault((path, line, 0), name)

    listed = set()
    for (path, line, _), name in sorted(findings.items(), key=lambda item: (str(item[0][0]), item[0][1])):
        relative = shown(path, root, build)
        entry = f"{relative}:{name}"
        if entry in allowed:
            listed.add(entry)
            if not allowed[entry]:
                failures.append(f"{entry}: listed without a reason")
            continue
        failures.append(f"{relative}:{line}: {name} is destroyed at exit, where library threads may still use it "
                        f"(make it constexpr or a vexlar::common::immortal, or list it with the reason)")
    checked = {shown(source, root, build) for source, _, _ in units}
    for entry in sorted(set(allowed) - listed):
        if entry.rsplit(":", 1)[0] in checked:
            failures.append(f"{entry}: listed, but it is not destroyed at exit")

    for failure in failures:
        print(failure)
    if failures:
        print(f"exit_time_destructors: {len(failures)} failure(s)")
        return 1
    print(f"no destructor runs at exit in {len(units)} units")
    return 0


if __name__ == "__main__":
    sys.exit(main())
