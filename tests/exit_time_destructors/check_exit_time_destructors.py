#!/usr/bin/env python3
"""Checks that no object of static storage duration in the library's sources runs a destructor at exit.

Library threads may still run while the process exits (the exit handler stops them only once it runs), so what
they reach must be constexpr data or a vexlar::threads::immortal. Every C++ unit of the library (lib/ and sdk/,
generated ones of the build included; not tests, benchmarks, fuzz targets or examples) is parsed by clang with
the flags of the build's compile_commands.json and -Werror=exit-time-destructors. The exceptions, statics that
no library thread can reach, are listed in allowed_statics.txt as 'path:name | reason'.

clang's no_destroy attribute, in any spelling ([[clang::no_destroy]], __attribute__((no_destroy)), ...), fails in
every library source: it only silences clang, while gcc, which builds the library by default, ignores it and runs
the destructor at exit. The immortal wrapper is the one way.

The units of a target share their flags: clang parses them several at a time, as one unit that includes them, so
that the headers they share are parsed and instantiated once; a batch that does not parse as one (two units that
define the same name) is parsed again unit by unit.

clang cannot parse the CUDA units (its CUDA headers do not match the toolkit's): in .cu and .cuh files a
'static' or 'thread_local' declaration that is not constexpr fails instead, which keeps kernels free of such
statics.

Exits 77 (skipped) when clang is not installed and no source holds the attribute.
"""

import argparse
import concurrent.futures
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from library_units import (CUDA_SUFFIXES, SOURCE_SUFFIXES, batches, in_order, language_flags,  # noqa: E402
                           library_lines, library_units, precompile, read_allowed, reported, shown, skipped)

FINDING = re.compile(r"^(.*?):(\d+):(\d+): error: declaration requires an exit-time destructor")
ERROR = re.compile(r"(?:^|: )(?:fatal )?error: ")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
CUDA_STATIC = re.compile(r"\b(?:static|thread_local)\b(?!_)")
# The attribute's name, plain or reserved (__no_destroy__), whatever syntax or macro carries it.
NO_DESTROY = re.compile(r"\b_*no_destroy_*\b")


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


def no_destroy_failures(root):
    return [f"{path.relative_to(root).as_posix()}:{number}: no_destroy silences only clang; gcc still runs the "
            "destructor at exit (make it constexpr or a vexlar::threads::immortal)"
            for path, number, code in library_lines(root, SOURCE_SUFFIXES) if NO_DESTROY.search(code)]


def cuda_statics(root):
    """(path, line, name) of every static or thread_local declaration in the CUDA sources that is not constexpr."""
    found = []
    for path, number, code in library_lines(root, CUDA_SUFFIXES):
        if CUDA_STATIC.search(code) and "constexpr" not in code:
            names = IDENTIFIER.findall(code.split("=", 1)[0].split("(", 1)[0])
            found.append((path, number, names[-1] if names else "?"))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, required=True, help="the source tree")
    parser.add_argument("--compile-commands", type=Path, required=True, help="the build's compile_commands.json")
    parser.add_argument("--allowed", type=Path, default=Path(__file__).resolve().parent / "allowed_statics.txt",
                        help="the allow-list (default: the checker's own)")
    parser.add_argument("--clang", default="clang++", help="the clang program")
    parser.add_argument("--jobs", type=int, default=2, help="units parsed at once")
    args = parser.parse_args()
    root = args.root.resolve()
    refused = no_destroy_failures(root)
    clang = shutil.which(args.clang)
    if clang is None:
        return skipped(refused, f"{args.clang} is not installed: destructors at exit are not checked")
    build = args.compile_commands.resolve().parent
    allowed = read_allowed(args.allowed)
    units = library_units(json.loads(args.compile_commands.read_text()), root)

    findings = {}  # (path, line, column) -> name
    failures = refused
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
    for (path, line, _), name in in_order(findings):
        relative = shown(path, root, build)
        entry = f"{relative}:{name}"
        if entry in allowed:
            listed.add(entry)
            if not allowed[entry]:
                failures.append(f"{entry}: listed without a reason")
            continue
        failures.append(f"{relative}:{line}: {name} is destroyed at exit, where library threads may still use it "
                        f"(make it constexpr or a vexlar::threads::immortal, or list it with the reason)")
    checked = {shown(source, root, build) for source, _, _ in units}
    for entry in sorted(set(allowed) - listed):
        if entry.rsplit(":", 1)[0] in checked:
            failures.append(f"{entry}: listed, but it is not destroyed at exit")

    return reported("exit_time_destructors", failures, f"no destructor runs at exit in {len(units)} units")


if __name__ == "__main__":
    sys.exit(main())
