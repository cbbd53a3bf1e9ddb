"""The library's units in the build's compile_commands.json, clang's flags for them, a precompiled header of the
system headers they read and the lines of the library's sources: shared by the checks that parse the library with
clang. The allow-lists' reader and the checks' verdicts serve the other checks of the tree too."""

import concurrent.futures
import re
import shlex
import subprocess
from pathlib import Path

LIBRARY_FOLDERS = {"lib", "sdk"}
LEFT_OUT_FOLDERS = {"tests", "benchmarks", "fuzz", "examples"}
CXX_SUFFIXES = {".cpp", ".cxx", ".cc"}
CUDA_SUFFIXES = {".cu", ".cuh"}
SOURCE_SUFFIXES = CXX_SUFFIXES | CUDA_SUFFIXES | {".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp"}
# The system headers that most units include, parsed once per set of language flags.
PRECOMPILED = ("algorithm", "array", "atomic", "chrono", "cmath", "condition_variable", "cstdint", "cstring", "deque",
               "filesystem", "fstream", "functional", "future", "limits", "map", "memory", "mutex", "optional", "set",
               "sstream", "string", "string_view", "thread", "type_traits", "utility", "vector",
               "boost/locale/format.hpp", "boost/locale/message.hpp", "opencv2/core.hpp", "pugixml.hpp")
# Flags of gcc that clang refuses, by prefix.
GCC_ONLY = ("-fvect-cost-model", "-fconcepts-diagnostics-depth", "-fno-fat-lto-objects", "-fmax-errors")
# The units of the same flags and folder parsed as one at most.
BATCH = 8
STRING_OR_CHAR = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'')


def read_allowed(path):
    """{entry: reason} from lines 'entry | reason'; '#' starts a comment."""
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
    """(source path, clang arguments, working folder) for every C++ unit of the library; the sources the build
    compiles in a batch (CMake's unity sources) count one by one, with the flags of their batch."""
    units = []
    for entry in entries:
        directory = Path(entry["directory"])
        compiled = (directory / entry["file"]).resolve()
        sources = batched_sources(compiled) if "Unity" in compiled.parent.parts[-1:] else [compiled]
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        for source in sources:
            if source.suffix not in CXX_SUFFIXES or "CMakeFiles" in source.parts or \
                    library_relative(source, [root, directory.resolve()]) is None:
                continue
            units.append((source, clang_flags(arguments[1:], entry["file"]), directory))
    return units


def batched_sources(unity_source):
    """The sources a CMake unity source includes, in order."""
    return [Path(found.group(1)) for found in re.finditer(r'^#include "([^"]+)"', unity_source.read_text(), re.M)]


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


def batches(units, scratch):
    """[(batch unit, its units)]: the units of the same flags and folder, BATCH at a time (as many as the build
    compiles as one), each batch one unit in the scratch folder that includes them (a batch of one is the unit
    itself)."""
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


def library_lines(root, suffixes):
    """(path, line number, code without strings and comments) of the library's sources with the suffixes; a
    template of a generated source (name.cpp.in) counts as its source."""
    for folder in LIBRARY_FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            suffix = Path(path.stem).suffix if path.suffix == ".in" else path.suffix
            if suffix not in suffixes or not path.is_file() or library_relative(path, [root]) is None:
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                yield path, number, re.sub(r"/\*.*?\*/", " ", STRING_OR_CHAR.sub('""', line)).split("//", 1)[0]


def shown(path, root, build):
    """The path under the build folder (for generated units) or else under the tree."""
    for base in (build, root):
        try:
            return path.relative_to(base).as_posix()
        except ValueError:
            continue
    return path.as_posix()


def in_order(findings):
    """The items of {(path, line, ...): finding}, by path, then line."""
    return sorted(findings.items(), key=lambda item: (str(item[0][0]), item[0][1]))


def reported(check, failures, holds, counted="failure(s)"):
    """Prints each failure, then the verdict: '<check>: <number> <counted>' and exit status 1, or `holds` and 0."""
    for failure in failures:
        print(failure)
    if failures:
        print(f"{check}: {len(failures)} {counted}")
        return 1
    print(holds)
    return 0


def skipped(failures, unchecked):
    """Prints the failures found without the missing tool, then what goes unchecked: exit status 1 with failures,
    else 77 (skipped)."""
    for failure in failures:
        print(failure)
    print(unchecked)
    return 1 if failures else 77
