#!/usr/bin/env python3
"""Checks the module discipline of the tree against the module graph that configuring writes.

Every `#include "..."` of a module's public header or source that names a public header of another module must
be backed by a direct link of the module to that one: a PUBLIC link for a public header, a PUBLIC or PRIVATE
link for a source. The README's module graph must say the same as the build's.

The graph file has one line per module: name|folder|public module links|private module links.
"""

import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path

SCANNED_SUFFIXES = {".h", ".hpp", ".cuh", ".cpp", ".cu"}
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
README_ENTRY = re.compile(r"^(\S.*?)\s*->\s*(.*)$")
PRIVATE_SUFFIX = " (private)"
NO_MODULE_LINKS = "(third-party libraries only)"


@dataclass
class Module:
    name: str
    folder: str
    public: set
    private: set

    def links(self):
        return {**{m: "private" for m in self.private}, **{m: "public" for m in self.public}}


def read_graph(path):
    modules = {}
    for line in path.read_text().splitlines():
        if not line.strip():
            continue
        name, folder, public, private = line.split("|")
        modules[name] = Module(name, folder, set(public.split()), set(private.split()))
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


def check_includes(modules, root, build):
    failures = []
    owners = header_owners(modules, root, build, failures)
    checked = 0
    for module in modules.values():
        folder = root / module.folder
        for kind, files in (("public", scanned_files(folder / "include")), ("source", scanned_files(folder / "src"))):
            for path in files:
                for number, line in enumerate(path.read_text(errors="replace").splitlines(), start=1):
                    match = INCLUDE_LINE.match(line)
                    if not match:
                        continue
                    included = match.group(1)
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
    parser.add_argument("--readme", type=Path, help="the README whose module graph must agree")
    args = parser.parse_args()

    root = args.root.resolve()
    modules = read_graph(args.graph)
    failures, checked = check_includes(modules, root, args.graph.resolve().parent)
    if args.readme:
        failures += check_readme(modules, args.readme)
    for failure in failures:
        print(failure)
    if failures:
        print(f"module graph: {len(failures)} failure(s)")
        return 1
    readme = f", {args.readme.name} agrees" if args.readme else ""
    print(f"module graph holds: {len(modules)} modules, {checked} includes of other modules backed by links{readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
