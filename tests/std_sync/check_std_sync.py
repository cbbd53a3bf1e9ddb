#!/usr/bin/env python3
"""Checks by type that the library takes its synchronisation from its threads module, never from std.

The library's mutexes, condition variables, threads and waits (lib/utils_threads, vexlar::threads) note what each
thread holds and check every wait, so that the lock audit catches a callback run, or a wait for another thread,
under a lock. So the library's sources and headers (lib/ and sdk/, generated ones of the build included; not tests,
benchmarks, fuzz targets or examples) hold no std mutex of any kind, condition variable, thread, jthread, latch,
barrier or semaphore, nor a std guard over a std mutex, as a variable, member, parameter, alias, base, result or
inside another type (std::vector<std::thread>); and they call no member of these, no std::async, and no waiting
member (get, wait, wait_for, wait_until) of a std::future or std::shared_future, whose types may pass through the
interfaces. libclang parses every unit with the build's flags and the audit on (where the library's types are its
own, not aliases of the std ones) and judges each declaration by its canonical type and each call by the function
it calls, however the code spells them. The folders that may use the std ones, the threads module itself and the
stand-ins for the vendors' code, are listed in allowed_folders.txt as 'folder | reason'.

clang cannot parse the CUDA units: there the std types fail by their spelling.

Exits 77 (skipped) when libclang (python3-clang-14) is not installed and no CUDA source spells a std type.
"""

import argparse
import concurrent.futures
import json
import re
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from library_units import (CUDA_SUFFIXES, batches, in_order, language_flags, library_lines,  # noqa: E402
                           library_relative, library_units, precompile, read_allowed, reported, shown, skipped)

# Debian installs the bindings for the system's Python only.
DEBIAN_BINDINGS = "/usr/lib/python3/dist-packages"
DEBIAN_LIBCLANG = Path("/usr/lib/llvm-14/lib/libclang.so.1")
DEFAULT_LIBCLANG = DEBIAN_LIBCLANG if DEBIAN_LIBCLANG.exists() else None  # else the bindings find one
FORBIDDEN = {f"std::{name}" for name in (
    "mutex", "timed_mutex", "recursive_mutex", "recursive_timed_mutex", "shared_mutex", "shared_timed_mutex",
    "condition_variable", "condition_variable_any", "thread", "jthread", "latch", "barrier", "counting_semaphore")}
FUTURES = {"std::future", "std::shared_future"}
WAITS = {"get", "wait", "wait_for", "wait_until"}
# Members of the forbidden types that neither wait nor start anything.
HARMLESS = {"std::thread::hardware_concurrency", "std::jthread::hardware_concurrency"}
OWN = "vexlar::threads::"
SPELLED = re.compile(r"\bstd::(?:(?:shared_|recursive_|timed_|recursive_timed_|shared_timed_)?mutex"
                     r"|condition_variable(?:_any)?|jthread|thread(?!::(?:id|hardware_concurrency)\b)|async"
                     r"|latch|barrier|counting_semaphore|binary_semaphore)\b")
TAKE_OWN = "take the library's own from lib/utils_threads"

ci = None  # clang.cindex, once it is loaded


def load_libclang(library):
    """clang.cindex with its library loaded, or None where it is not installed."""
    global ci
    if ci is not None:
        return ci
    try:
        import clang.cindex as bindings
    except ImportError:
        sys.path.append(DEBIAN_BINDINGS)
        try:
            import clang.cindex as bindings
        except ImportError:
            return None
    if library:
        bindings.Config.set_library_file(str(library))
    try:
        bindings.Index.create()
    except bindings.LibclangError:
        return None
    ci = bindings
    return bindings


def qualified(cursor):
    """The declaration's name with its namespaces and classes, without the implementation's inline namespaces
    (std::_V2::condition_variable_any is std::condition_variable_any)."""
    names = []
    while cursor is not None and cursor.kind != ci.CursorKind.TRANSLATION_UNIT:
        if not (cursor.kind == ci.CursorKind.NAMESPACE and cursor.spelling.startswith("_")):
            names.append(cursor.spelling)
        cursor = cursor.semantic_parent
    return "::".join(reversed(names))


def future_wait(member):
    return (f"a call of {member}; wait with threads::get_result, wait_result, wait_result_for or wait_result_until of "
            "lib/utils_threads, which the lock audit checks")


def object_type(call):
    """The canonical type of the object whose member `call` calls (the pointee for a call through a pointer), or
    None for a call of no member."""
    callee = next(call.get_children(), None)
    target = next(callee.get_children(), None) if callee is not None and \
        callee.kind == ci.CursorKind.MEMBER_REF_EXPR else None
    if target is None:
        return None
    # Implicit casts (to a base, from an lvalue) are unexposed: the object is the one they cast.
    while target.kind == ci.CursorKind.UNEXPOSED_EXPR and next(target.get_children(), None) is not None:
        target = next(target.get_children())
    type_ = target.type.get_canonical()
    if type_.kind in (ci.TypeKind.POINTER, ci.TypeKind.LVALUEREFERENCE, ci.TypeKind.RVALUEREFERENCE):
        type_ = type_.get_pointee().get_canonical()
    return type_


class Judge:
    """Finds the std synchronisation types in the declarations and calls of the library's files, unit by unit: one
    in each worker process."""

    def __init__(self, root, build, allowed, precompiled):
        self.root, self.build, self.allowed = root, build, allowed
        self.precompiled = precompiled  # language flags -> precompiled header
        self.checked = {}  # path -> whether its declarations are checked
        self.walked = set()  # the headers judged in an earlier unit
        self.verdicts = {}  # canonical type -> the std type it holds, or None
        self.findings = {}  # (path, line) -> failure of the unit at hand

    def check_unit(self, unit):
        """(findings, the first error of a unit that does not parse) of one unit; a unit that fails over the
        precompiled header is parsed again without it."""
        header = self.precompiled.get(language_flags(unit[1]))
        translation_unit, errors = parse(unit, header)
        if header and errors:
            translation_unit, errors = parse(unit, None)
        if errors:
            return {}, str(errors[0])
        self.findings = {}
        self.walk(translation_unit.cursor)
        self.walked |= {child.location.file.name for child in translation_unit.cursor.get_children()
                        if child.location.file is not None and child.location.file.name != str(unit[0])}
        return self.findings, None

    def check_batch(self, batch):
        """[(unit, (findings, error))] of the batch's units: of the batch as one unit when it parses so, else of
        each unit alone."""
        merged, members = batch
        if len(members) > 1:
            found, error = self.check_unit(merged)
            if error is None:
                return [(members[0], (found, None))] + [(member, ({}, None)) for member in members[1:]]
        return [(member, self.check_unit(member)) for member in members]

    def held(self, type_):
        """The forbidden std type that `type_` is, points to or holds as a template argument, or None. The
        library's own types of vexlar::threads are not looked into: they are built on the std ones."""
        canonical = type_.get_canonical()
        key = canonical.spelling
        if key not in self.verdicts:
            self.verdicts[key] = None  # in progress, for a type named again inside its own arguments
            self.verdicts[key] = self.look_into(canonical)
        return self.verdicts[key]

    def look_into(self, type_):
        kind = type_.kind
        if kind in (ci.TypeKind.POINTER, ci.TypeKind.LVALUEREFERENCE, ci.TypeKind.RVALUEREFERENCE,
                    ci.TypeKind.MEMBERPOINTER):
            return self.held(type_.get_pointee())
        if kind in (ci.TypeKind.CONSTANTARRAY, ci.TypeKind.INCOMPLETEARRAY, ci.TypeKind.VARIABLEARRAY,
                    ci.TypeKind.DEPENDENTSIZEDARRAY):
            return self.held(type_.element_type)
        if kind == ci.TypeKind.FUNCTIONPROTO:
            return next(filter(None, map(self.held, [type_.get_result(), *type_.argument_types()])), None)
        if kind != ci.TypeKind.RECORD:
            return None
        name = qualified(type_.get_declaration())
        if name in FORBIDDEN:
            return name
        if name.startswith(OWN):
            return None
        arguments = (type_.get_template_argument_type(i) for i in range(max(0, type_.get_num_template_arguments())))
        return next(filter(None, (self.held(a) for a in arguments if a.kind != ci.TypeKind.INVALID)), None)

    def note(self, cursor, failure):
        location = cursor.location
        self.findings.setdefault((Path(location.file.name).resolve(), location.line), failure)

    def declaration(self, cursor):
        kinds = ci.CursorKind
        if cursor.kind in (kinds.VAR_DECL, kinds.FIELD_DECL, kinds.PARM_DECL, kinds.CXX_BASE_SPECIFIER):
            type_ = cursor.type
        elif cursor.kind in (kinds.TYPEDEF_DECL, kinds.TYPE_ALIAS_DECL):
            type_ = cursor.underlying_typedef_type
        elif cursor.kind in (kinds.FUNCTION_DECL, kinds.CXX_METHOD, kinds.FUNCTION_TEMPLATE):
            type_ = cursor.result_type
        elif cursor.kind == kinds.CXX_NEW_EXPR:
            type_ = cursor.type
        else:
            return
        held = self.held(type_)
        if held:
            what = {kinds.CXX_BASE_SPECIFIER: f"the base {cursor.spelling}", kinds.CXX_NEW_EXPR: "a new object"}
            self.note(cursor, f"{what.get(cursor.kind, cursor.spelling)} holds a {held}; {TAKE_OWN}")

    def call(self, cursor):
        called = cursor.referenced
        if called is None:
            self.dependent_call(cursor)
            return
        name = qualified(called)
        if called.kind == ci.CursorKind.FUNCTION_DECL and name == "std::async":
            self.note(cursor, "a call of std::async; run it with threads::async of lib/utils_threads")
            return
        if name in HARMLESS:
            return
        if called.kind in (ci.CursorKind.CXX_METHOD, ci.CursorKind.CONSTRUCTOR, ci.CursorKind.CONVERSION_FUNCTION,
                           ci.CursorKind.DESTRUCTOR):
            # The class that declares the member may be a base of the object's (std::future's wait is
            # std::__basic_future's): both are judged.
            for owner in (object_type(cursor), called.semantic_parent.type):
                if owner is None:
                    continue
                owner_name = qualified(owner.get_declaration())
                if owner_name in FUTURES and called.spelling in WAITS:
                    self.note(cursor, future_wait(f"{owner_name}::{called.spelling}"))
                    return
                held = self.held(owner)
                if held:
                    self.note(cursor, f"a call of {name} on a {held}; {TAKE_OWN}")
                    return
        held = self.held(cursor.type)
        if held:
            self.note(cursor, f"a call of {name} makes a {held}; {TAKE_OWN}")

    def dependent_call(self, cursor):
        """Judges a member call in a template that the template's arguments decide (`done.get()` of a
        std::future<T>), by the object's class template and the member's name."""
        owner = object_type(cursor)
        tokens = list(next(cursor.get_children()).get_tokens()) if owner is not None else []
        if not tokens:
            return
        owner_name, member = qualified(owner.get_declaration()), tokens[-1].spelling
        if owner_name in FUTURES and member in WAITS:
            self.note(cursor, future_wait(f"{owner_name}::{member}"))
        elif owner_name in FORBIDDEN and f"{owner_name}::{member}" not in HARMLESS:
            self.note(cursor, f"a call of {owner_name}::{member}; {TAKE_OWN}")

    def walk(self, top):
        """Judges what `top` holds in the checked files but the headers judged before; a parent before its
        children, whose notes on its line it takes precedence over."""
        pending = [top]
        while pending:
            for child in pending.pop().get_children():
                location = child.location.file
                if location is None or location.name in self.walked:
                    continue
                path = location.name
                if path not in self.checked:
                    self.checked[path] = is_checked(Path(path), self.root, self.build, self.allowed)
                if not self.checked[path]:
                    continue
                if child.kind == ci.CursorKind.CALL_EXPR:
                    self.call(child)
                else:
                    self.declaration(child)
                pending.append(child)


worker_judge = None  # the Judge of this worker process


def start_worker(library, *judged):
    global worker_judge
    load_libclang(library)
    worker_judge = Judge(*judged)


def check_batch(batch):
    return worker_judge.check_batch(batch)


def is_checked(path, root, build, allowed):
    relative = library_relative(path.resolve(), [root, build])
    return relative is not None and not any(relative == entry or relative.startswith(entry.rstrip("/") + "/")
                                            for entry in allowed)


def parse(unit, header):
    source, flags, directory = unit
    arguments = [*(["-include-pch", str(header)] if header else []), *flags, "-DHSPEX_LOCK_AUDIT",
                 "-Wno-everything", f"-working-directory={directory}"]
    translation_unit = ci.Index.create().parse(str(source), arguments,
                                               options=ci.TranslationUnit.PARSE_INCOMPLETE)
    errors = [d for d in translation_unit.diagnostics if d.severity >= ci.Diagnostic.Error]
    return translation_unit, errors


def cuda_spellings(root, allowed):
    """(path, line) of every std synchronisation type spelled in the CUDA sources."""
    return [(path, number) for path, number, code in library_lines(root, CUDA_SUFFIXES)
            if SPELLED.search(code) and is_checked(path, root, root, allowed)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, required=True, help="the source tree")
    parser.add_argument("--compile-commands", type=Path, required=True, help="the build's compile_commands.json")
    parser.add_argument("--allowed", type=Path, default=Path(__file__).resolve().parent / "allowed_folders.txt",
                        help="the folders that may use the std types (default: the checker's own list)")
    parser.add_argument("--libclang", type=Path, default=DEFAULT_LIBCLANG,
                        help="the libclang library (default: Debian's libclang 14, else the bindings' choice)")
    parser.add_argument("--clang", default="clang++", help="the clang program that precompiles the system headers")
    parser.add_argument("--jobs", type=int, default=2, help="units parsed at once")
    args = parser.parse_args()
    root = args.root.resolve()
    build = args.compile_commands.resolve().parent
    allowed = read_allowed(args.allowed)
    allowed = {entry: reason for entry, reason in allowed.items() if reason}
    failures = [f"{entry}: listed without a reason" for entry, reason in read_allowed(args.allowed).items()
                if not reason]
    failures += [f"{path.relative_to(root).as_posix()}:{line}: a std synchronisation type; {TAKE_OWN}"
                 for path, line in cuda_spellings(root, allowed)]
    if load_libclang(args.libclang) is None:
        return skipped(failures, "libclang is not installed (python3-clang-14): the library's synchronisation types "
                                 "are not checked")

    units = library_units(json.loads(args.compile_commands.read_text()), root)
    findings = {}
    jobs = max(1, args.jobs)
    clang = shutil.which(args.clang)
    with tempfile.TemporaryDirectory() as scratch:
        precompiled = precompile(clang, units, Path(scratch), jobs) if clang else {}
        with concurrent.futures.ProcessPoolExecutor(max_workers=jobs, initializer=start_worker,
                                                    initargs=(args.libclang, root, build, allowed,
                                                              precompiled)) as pool:
            checked_batches = pool.map(check_batch, batches(units, Path(scratch)))
            for (source, _, _), (found, error) in (result for batch in checked_batches for result in batch):
                if error:
                    failures.append(f"{shown(source, root, build)}: libclang could not check it: {error}")
                for key, failure in found.items():
                    findings.setdefault(key, failure)
    failures += [f"{shown(path, root, build)}:{line}: {failure}" for (path, line), failure in in_order(findings)]
    return reported("std_sync", failures, f"no std synchronisation type or wait in {len(units)} units")


if __name__ == "__main__":
    sys.exit(main())
