#!/usr/bin/env python3
"""Checks the module discipline of the tree against the module graph that configuring writes.

A module's links are those its target has, wherever the build made them; the graph file, which records the links
declared with the module, must say the same. Every `#include "..."` or `#include <...>` of a module's public
header or source that names a public header of another module must be backed by a direct link of the module to
that one: a PUBLIC link for a public header, a PUBLIC or PRIVATE link for a source; and a PUBLIC link is there
for a public header that includes a header of the linked module (sdk, the top, hands every module on). No module
but sdk links a leaf (a product module or a driver), none links sdk, and the links make no cycle. The programs of
the build (tests, benchmarks, fuzz targets) include only headers of what they link, directly or through public
links; none under lib/ links sdk; in a build that configures every program, each source under a module's
benchmarks/ or fuzz/ is one of them. The README's module graph must say the same as the build's.

The graph file has one line per module: name|folder|public module links|private module links|leaf. The targets
file has one line per target: name|type|sources in the tree|direct links|interface links.
"""

import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path

HEADER_SUFFIXES = {".h", ".hpp", ".cuh"}
SCANNED_SUFFIXES = HEADER_SUFFIXES | {".c", ".cpp", ".cu"}
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
README_ENTRY = re.compile(r"^(\S.*?)\s*->\s*(.*)$")
PRIVATE_SUFFIX = " (private)"
NO_MODULE_LINKS = "(third-party libraries only)"


SDK = "sdk"
# The shared library is the sdk module's own product.
SDK_TARGETS = {"hspex", "hspex_sdk"}
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:(.+)>$")


@dataclass
class Module:
    name: str
    folder: str
    public: set
    private: set
    leaf: bool = False

    def links(self):
        return {**{m: "private" for m in self.private}, **{m: "public" for m in self.public}}


def included_path(line):
    """The path that an include line names, quoted or in angle brackets; None for any other line."""
    match = INCLUDE_LINE.match(line)
    return (match.group(1) or match.group(2)) if match else None


def read_graph(path):
    modules = {}
    for line in path.read_text().splitlines():
        if not line.strip():
            continue
        name, folder, public, private, *rest = line.split("|")
        leaf = bool(rest) and rest[0] == "leaf"
        modules[name] = Module(name, folder, set(public.split()), set(private.split()), leaf)
    return modules


def include_roots(module, root, build):
    # Headers generated at build time sit in <build>/<folder>/generated; before they are generated, the paths
    # that name them are found nowhere and ignored.
    return [path for path in (root / module.folder / "include", build / module.folder / "generated") if path.is_dir()]


def header_owners(modules, root, build, failures):
    owners = {}
    for module in modules.values():
        for include_root in include_roots(module, root, build):
            for header in include_root.rglob("*"):
                if not header.is_file():
                    continue
                path = header.relative_to(include_root).as_posix()
                if owners.get(path, module.name) != module.name:
                    failures.append(f"{path}: a public header of both {owners[path]} and {module.name}")
                owners[path] = module.name
    return owners


def scanned_files(folder):
    if not folder.is_dir():
        return []
    return sorted(path for path in folder.rglob("*") if path.is_file() and path.suffix in SCANNED_SUFFIXES)


def check_includes(modules, owners, root):
    failures = []
    checked = 0
    for module in modules.values():
        folder = root / module.folder
        for kind, files in (("public", scanned_files(folder / "include")), ("source", scanned_files(folder / "src"))):
            for path in files:
                for number, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
                    included = included_path(line)
                    if included is None:
                        continue
                    # A file of the module itself, beside the includer or in its private src/.
                    if (path.parent / included).is_file() or (folder / "src" / included).is_file():
                        continue
                    owner = owners.get(included)
                    if owner is None or owner == module.name:
                        continue
                    checked += 1
                    if owner in module.public or (owner in module.private and kind == "source"):
                        continue
                    why = "links {} only privately" if owner in module.private else "does not link {}"
                    failures.append(f"{path.relative_to(root).as_posix()}:{number}: includes {included} of {owner}, "
                                    f"but {module.name} {why.format(owner)}")
    return failures, checked


def check_links(modules):
    """Leaves and sdk at the top of the graph, and no cycle."""
    failures = []
    for module in modules.values():
        for link in sorted(module.links()):
            target = modules.get(link)
            if target is None:
                continue
            if target.leaf and module.name != SDK:
                failures.append(f"{module.folder}: {module.name} links the leaf {link}; only {SDK} builds on a "
                                "product module or driver")
            if link == SDK:
                failures.append(f"{module.folder}: {module.name} links {SDK}; nothing builds on {SDK}")
    failures += [f"module cycle: {' -> '.join(cycle)}" for cycle in find_cycles(modules)]
    return failures


def find_cycles(modules):
    """One cycle per strongly connected knot of the links, each from its smallest module."""
    cycles, done = [], set()
    for start in sorted(modules):
        if start in done:
            continue
        path, on_path = [], set()

        def visit(name):
            path.append(name)
            on_path.add(name)
            for link in sorted(modules[name].links()):
                if link not in modules or link in done:
                    continue
                if link in on_path:
                    cycles.append(path[path.index(link):] + [link])
                elif visit(link):
                    return True
            path.pop()
            on_path.discard(name)
            done.add(name)
            return bool(cycles)

        if visit(start):
            break
    return cycles


@dataclass
class Target:
    name: str
    type: str
    sources: list
    links: list
    interface: list


def read_targets(path):
    targets = {}
    for line in path.read_text().splitlines():
        if not line.strip():
            continue
        name, kind, sources, links, interface = line.split("|")
        targets[name] = Target(name, kind, sources.split(), links.split(), interface.split())
    return targets


def target_name(link):
    return link.replace("::", "_", 1) if link.startswith("hspex::") else link


def module_of(target, modules):
    if target in SDK_TARGETS:
        return SDK
    if target.startswith("hspex_") and target[len("hspex_"):] in modules:
        return target[len("hspex_"):]
    return None


def reachable_modules(target, targets, modules):
    """The modules whose headers a target may include: what it links, and what those link publicly."""
    reached, seen = set(), set()
    pending = [target_name(link) for link in targets[target].links]
    while pending:
        name = pending.pop()
        if name in seen:
            continue
        seen.add(name)
        module = module_of(name, modules)
        if module is not None:
            reached.add(module)
            pending += [f"hspex_{link}" for link in modules[module].public]
        if name in targets:
            pending += [target_name(link) for link in targets[name].interface if not LINK_ONLY.match(link)]
    return reached


def check_programs(modules, owners, targets, root):
    """Every program's includes against what it links; no program under lib/ links sdk."""
    failures = []
    checked = 0
    for name in sorted(targets):
        target = targets[name]
        if target.type != "EXECUTABLE" or not target.sources:
            continue
        reached = reachable_modules(name, targets, modules)
        if SDK in reached and any(source.startswith("lib/") for source in target.sources):
            failures.append(f"{target.sources[0]}: the program {name} links {SDK}; nothing under lib/ builds on it")
        files = set()
        for source in target.sources:
            path = root / source
            files.add(path)
            # The headers beside a program's sources are its own.
            files.update(p for p in path.parent.glob("*") if p.suffix in HEADER_SUFFIXES)
        for path in sorted(files):
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
                included = included_path(line)
                if included is None or (path.parent / included).is_file():
                    continue
                owner = owners.get(included)
                if owner is None:
                    continue
                checked += 1
                if owner not in reached:
                    failures.append(f"{path.relative_to(root).as_posix()}:{number}: includes {included} of "
                                    f"{owner}, but the program {name} does not link {owner}")
    return failures, checked


def target_of(module):
    return "hspex_sdk" if module == SDK else f"hspex_{module}"


def links_of_target(target, modules):
    """(public, private) module links of a module's target as the build made them: a link that the target's
    users get is public, one that only the target itself gets is private."""
    interface = [link for link in target.interface if not LINK_ONLY.match(link)]
    public = {module_of(target_name(link), modules) for link in interface} - {None}
    direct = {module_of(target_name(link), modules) for link in target.links} - {None}
    return public, direct - public


def take_built_links(modules, targets):
    """Gives each module the links of its target, wherever they were made, and names those that the graph file
    (the links declared with the module) does not record as they are."""
    failures = []
    for name, module in modules.items():
        target = targets.get(target_of(name))
        if target is None:
            failures.append(f"{module.folder}: {name} has no target {target_of(name)} in the build's targets")
            continue
        recorded = module.links()
        module.public, module.private = links_of_target(target, modules)
        built = module.links()
        for link in sorted(set(built) | set(recorded)):
            if link not in recorded:
                failures.append(f"{module.folder}: {target.name} links {link} {built[link]}ly, but the module graph "
                                f"does not record it; declare the link with the module's others")
            elif link not in built:
                failures.append(f"{module.folder}: the module graph records {name} -> {link}, but {target.name} "
                                "does not link it")
            elif built[link] != recorded[link]:
                failures.append(f"{module.folder}: {target.name} links {link} {built[link]}ly, but the module "
                                f"graph records it as {recorded[link]}")
    return failures


def check_public_links(modules, owners, root):
    """A public link is there for a public header that includes a header of the linked module; any other link
    is private. sdk is the top: it hands every module on."""
    failures = []
    for name, module in sorted(modules.items()):
        if name == SDK:
            continue
        needed = set()
        for path in scanned_files(root / module.folder / "include"):
            for line in path.read_text(errors="replace").splitlines():
                included = included_path(line)
                if included is not None and not (path.parent / included).is_file():
                    needed.add(owners.get(included))
        for link in sorted(module.public & set(modules) - needed):
            failures.append(f"{module.folder}: {name} links {link} publicly, but no public header of {name} includes "
                            f"a header of {link}; link it privately")
    return failures


def check_unbuilt_programs(modules, targets, root):
    """Every source under a module's benchmarks/ or fuzz/ belongs to a target of the build; a header there to the
    program whose sources sit beside it."""
    held = {source for target in targets.values() for source in target.sources}
    held_folders = {Path(source).parent.as_posix() for source in held}
    failures = []
    folders = sorted({root / module.folder / kind for module in modules.values() for kind in ("benchmarks", "fuzz")})
    for path in (path for folder in folders for path in scanned_files(folder)):
        relative = path.relative_to(root).as_posix()
        if relative in held or (path.suffix in HEADER_SUFFIXES and path.parent.relative_to(root).as_posix()
                                in held_folders):
            continue
        failures.append(f"{relative}: no target of the build holds it; a program that is not built is not checked")
    return failures


def readme_block(lines):
    """The lines of the README's module graph block with their line numbers, continuation lines joined."""
    start = next((i for i, line in enumerate(lines) if "Module graph" in line), None)
    if start is None:
        return None
    entries = []
    indent = None
    for number, line in enumerate(lines[start + 1:], start=start + 2):
        if not line.strip():
            continue
        depth = len(line) - len(line.lstrip())
        if indent is None:
            if depth == 0 or not README_ENTRY.match(line.strip()):
                continue
            indent = depth
        if depth < indent:
            break
        if depth > indent and entries:
            entries[-1] = (entries[-1][0], entries[-1][1] + " " + line.strip())
        else:
            entries.append((number, line.strip()))
    return entries if indent is not None else None


def read_readme_graph(path, failures):
    """{module: (line number, {link: "public" or "private"})} from the README's module graph block."""
    entries = readme_block(path.read_text().splitlines())
    if entries is None:
        failures.append(f"{path.name}: no module graph block found")
        return {}
    graph = {}
    for number, text in entries:
        match = README_ENTRY.match(text)
        if not match:
            failures.append(f"{path.name}:{number}: not a module graph line: {text}")
            continue
        names = [name.strip() for name in match.group(1).split(",")]
        links = {}
        if match.group(2).strip() != NO_MODULE_LINKS:
            for item in filter(None, (item.strip() for item in match.group(2).split(","))):
                if item.endswith(PRIVATE_SUFFIX):
                    links[item[: -len(PRIVATE_SUFFIX)].strip()] = "private"
                else:
                    links[item] = "public"
        for name in names:
            if name in graph:
                failures.append(f"{path.name}:{number}: module {name} is listed twice")
            graph[name] = (number, links)
    return graph


def check_readme(modules, path):
    failures = []
    listed = read_readme_graph(path, failures)
    for name, module in modules.items():
        if name not in listed:
            failures.append(f"{path.name}: module {name} is missing from the module graph")
            continue
        number, links = listed[name]
        where = f"{path.name}:{number}:"
        for link, kind in sorted(module.links().items()):
            if link not in links:
                failures.append(f"{where} {name} -> {link} is missing ({name} links {link} {kind}ly)")
            elif links[link] != kind:
                failures.append(f"{where} {name} -> {link} is listed as {links[link]}, "
                                f"but {name} links {link} {kind}ly")
        for link in sorted(set(links) - set(module.links())):
            failures.append(f"{where} {name} -> {link} is listed, but {name} does not link {link}")
    for name in sorted(set(listed) - set(modules)):
        failures.append(f"{path.name}:{listed[name][0]}: module {name} is listed but is not a module of the build")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, required=True, help="the source tree")
    parser.add_argument("--graph", type=Path, required=True, help="module_graph.txt of the build folder")
    parser.add_argument("--targets", type=Path, help="target_links.txt of the build folder")
    parser.add_argument("--readme", type=Path, help="the README whose module graph must agree")
    parser.add_argument("--all-programs", action="store_true",
                        help="the build configured every program: each benchmark and fuzz source must be built")
    args = parser.parse_args()

    root = args.root.resolve()
    build = args.graph.resolve().parent
    modules = read_graph(args.graph)
    failures = []
    targets = read_targets(args.targets) if args.targets else None
    if targets is not None:
        failures += take_built_links(modules, targets)
    owners = header_owners(modules, root, build, failures)
    include_failures, checked = check_includes(modules, owners, root)
    failures += include_failures
    failures += check_public_links(modules, owners, root)
    failures += check_links(modules)
    programs = ""
    if targets is not None:
        program_failures, program_includes = check_programs(modules, owners, targets, root)
        failures += program_failures
        programs = f", {program_includes} includes of programs backed by their links"
        if args.all_programs:
            failures += check_unbuilt_programs(modules, targets, root)
            programs += ", every benchmark and fuzz source built"
    if args.readme:
        failures += check_readme(modules, args.readme)
    for failure in failures:
        print(failure)
    if failures:
        print(f"module graph: {len(failures)} failure(s)")
        return 1
    readme = f", {args.readme.name} agrees" if args.readme else ""
    print(f"module graph holds: {len(modules)} modules, {checked} includes of other modules backed by links"
          f"{programs}{readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
