#!/usr/bin/env python3
"""Checks the module discipline of the tree against the module graph that configuring writes.

A module's links are those its target has, wherever the build made them; the graph file, which records the links
declared with the module, must say the same. An include is resolved as the compiler resolves it: a quoted one
first beside the including file, then (like one in angle brackets) in the include folders of the target that
compiles the file, then in the public folders of every module; the folder it lands in decides the module it
reaches. A file outside another module's public folders (its src/, tests/ and the like) is reached by no other
module or program. Every include of a module's public header or source that lands in a public header of another
module must be backed by a direct link of the module to that one: a PUBLIC link for a public header, a PUBLIC
or PRIVATE link for a source; and a PUBLIC link is there for a public header that includes a header of the
linked module (sdk, the top, hands every module on). No module
but sdk links a leaf (a product module or a driver), none links sdk, and the links make no cycle. The programs of
the build (tests, benchmarks, fuzz targets) include only headers of what they link, directly or through public
links; none under lib/ links sdk; in a build that configures every program, each source under a module's
benchmarks/ or fuzz/ is one of them. The README's module graph must say the same as the build's.

The graph file has one line per module: name|folder|public libraries|private libraries|leaf. The targets file has
one line per target: name|type|sources in the tree|direct links|interface links|include folders (absolute).
"""

import argparse
import functools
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


def read_graph(path):
    """The modules of the graph file, each with the modules among the libraries it declares."""
    modules = {}
    for line in path.read_text().splitlines():
        if not line.strip():
            continue
        name, folder, public, private, *rest = line.split("|")
        leaf = bool(rest) and rest[0] == "leaf"
        modules[name] = Module(name, folder, set(public.split()), set(private.split()), leaf)
    for module in modules.values():
        module.public, module.private = modules_among(module.public, modules), modules_among(module.private, modules)
    return modules


def modules_among(libraries, modules):
    """The modules that libraries (module names, or targets as the build names them) are."""
    named = {library if library in modules else module_of(target_name(library), modules) for library in libraries}
    return named - {None}


def include_roots(module, root, build):
    # Headers generated at build time sit in <build>/<folder>/generated; before they are generated, the paths
    # that name them are found nowhere and ignored.
    return [path for path in (root / module.folder / "include", build / module.folder / "generated") if path.is_dir()]


class Layout:
    """Which module a file of the tree belongs to, and whether other modules and programs may reach it: a module's
    public headers are reachable, everything else in its folder is its own."""

    def __init__(self, modules, root, build, targets):
        self.modules, self.root, self.build, self.targets = modules, root, build, targets or {}
        self.public_roots = [path for module in modules.values() for path in include_roots(module, root, build)]

    def part_of(self, path):
        """(module, public) for a file in a module's folder, in a module's generated headers or in neither: None."""
        for base, public_part in ((self.root, "include"), (self.build, "generated")):
            try:
                parts = path.relative_to(base).parts
            except ValueError:
                continue
            # The deepest module folder holding the file, unless a CMake folder of its own lies between (a driver
            # switched off).
            for module in sorted(self.modules.values(), key=lambda module: -len(module.folder)):
                depth = len(Path(module.folder).parts)
                if parts[:depth] != Path(module.folder).parts or len(parts) <= depth + 1:
                    continue
                if base == self.build and parts[depth] != public_part:
                    break
                if (base / module.folder / parts[depth] / "CMakeLists.txt").is_file():
                    break
                return module.name, parts[depth] == public_part
        return None

    def search_folders(self, target, module=None):
        """Where an include of a file compiled by the target is looked for: its include folders, then the public
        folders of every module, so that an include the compiler would not find (of a module not linked, in a
        kernel this build leaves out) still names the module it reaches."""
        if target in self.targets and self.targets[target].includes:
            folders = [Path(folder) for folder in self.targets[target].includes]
        elif module is not None:
            folders = include_roots(module, self.root, self.build) + [self.root / module.folder / "src"]
        else:
            folders = []
        return tuple(dict.fromkeys(folders + self.public_roots))

    def reached(self, path, line, folders):
        """(included as written, module, public, the file it lands in) for an include line that lands in a module's
        file; None for any other line."""
        match = INCLUDE_LINE.match(line)
        if not match:
            return None
        quoted, angled = match.groups()
        landing = resolve(path.parent if quoted else None, quoted or angled, folders)
        part = self.part_of(landing) if landing is not None else None
        return (quoted or angled, *part, landing) if part is not None else None


@functools.lru_cache(maxsize=None)
def resolve(beside, included, folders):
    """The file that an include names, as the compiler finds it: beside the includer (for a quoted include), then
    in each folder in turn; None when it is in none."""
    for folder in ((beside,) if beside is not None else ()) + folders:
        candidate = folder / included
        if candidate.is_file():
            return candidate.resolve()
    return None


def check_unique_headers(modules, root, build):
    """No path names a public header of two modules."""
    failures = []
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
    return failures


def scanned_files(folder):
    if not folder.is_dir():
        return []
    return sorted(path for path in folder.rglob("*") if path.is_file() and path.suffix in SCANNED_SUFFIXES)


def reached_files(path, layout, folders):
    """(line number, included as written, module, public, landing file) for each include of the file that lands in
    a module's file."""
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
        reached = layout.reached(path, line, folders)
        if reached is not None:
            yield (number, *reached)


def private_file_failure(path, number, included, owner, landing, layout):
    return (f"{path.relative_to(layout.root).as_posix()}:{number}: includes {included}, which lands in "
            f"{landing_name(landing, layout)}, a file of {owner} outside its public headers; no other module "
            "or program reaches it")


def landing_name(landing, layout):
    for base in (layout.root, layout.build):
        if landing.is_relative_to(base):
            return landing.relative_to(base).as_posix()
    return landing.as_posix()


def check_includes(modules, layout):
    failures = []
    checked = 0
    for module in modules.values():
        folder = layout.root / module.folder
        folders = layout.search_folders(target_of(module.name), module)
        for kind, files in (("public", scanned_files(folder / "include")), ("source", scanned_files(folder / "src"))):
            for path in files:
                for number, included, owner, public, landing in reached_files(path, layout, folders):
                    if owner == module.name:
                        continue
                    if not public:
                        failures.append(private_file_failure(path, number, included, owner, landing, layout))
                        continue
                    checked += 1
                    if owner in module.public or (owner in module.private and kind == "source"):
                        continue
                    why = "links {} only privately" if owner in module.private else "does not link {}"
                    failures.append(f"{path.relative_to(layout.root).as_posix()}:{number}: includes {included} of "
                                    f"{owner}, but {module.name} {why.format(owner)}")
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
    includes: list


def read_targets(path):
    targets = {}
    for line in path.read_text().splitlines():
        if not line.strip():
            continue
        name, kind, sources, links, interface, includes = line.split("|")
        targets[name] = Target(name, kind, sources.split(), links.split(), interface.split(), includes.split())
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


def check_programs(modules, layout, targets):
    """Every program's includes against what it links; no program under lib/ links sdk. A program whose sources
    sit in a module's folder (its tests, benchmarks, fuzz targets) may reach that module's own files."""
    root = layout.root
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
        homes = {part[0] for part in map(layout.part_of, files) if part is not None}
        folders = layout.search_folders(name)
        for path in sorted(files):
            for number, included, owner, public, landing in reached_files(path, layout, folders):
                if not public:
                    if owner not in homes:
                        failures.append(private_file_failure(path, number, included, owner, landing, layout))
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


def check_public_links(modules, layout):
    """A public link is there for a public header that includes a header of the linked module; any other link
    is private. sdk is the top: it hands every module on."""
    failures = []
    for name, module in sorted(modules.items()):
        if name == SDK:
            continue
        folders = layout.search_folders(target_of(name), module)
        needed = {owner for path in scanned_files(layout.root / module.folder / "include")
                  for _, _, owner, _, _ in reached_files(path, layout, folders)}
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
    failures += check_unique_headers(modules, root, build)
    layout = Layout(modules, root, build, targets)
    include_failures, checked = check_includes(modules, layout)
    failures += include_failures
    failures += check_public_links(modules, layout)
    failures += check_links(modules)
    programs = ""
    if targets is not None:
        program_failures, program_includes = check_programs(modules, layout, targets)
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
