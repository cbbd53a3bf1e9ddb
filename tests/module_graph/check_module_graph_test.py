#!/usr/bin/env python3
"""The module graph check on small trees of three modules: common, data (over common), app (over data)."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check_module_graph.py"

GRAPH = """common|lib/common||
data|lib/data|common|
app|lib/app|data|common
"""

# The test program of app links app and, through its public link, reaches data and common.
TARGETS = """hspex_test_support|STATIC_LIBRARY|tests/support/src/main.cpp|GTest::gtest|GTest::gtest $<LINK_ONLY:hspex::data>
app_tests|EXECUTABLE|lib/app/tests/app_test.cpp|hspex_app hspex_test_support|
"""

README = """# fixture

- Module graph: each module builds on the modules below it that it names.

      app              -> data,
                          common (private)
      data             -> common
      common           -> (third-party libraries only)

- Text after the graph.
"""

FILES = {
    "lib/common/include/vexlar/common/log.hpp": "#pragma once\n",
    "lib/common/src/log.cpp": '#include "vexlar/common/log.hpp"\n',
    "lib/data/include/vexlar/data/array.hpp": '#pragma once\n#include "vexlar/common/log.hpp"\n',
    "lib/data/src/array.cpp": '#include "vexlar/data/array.hpp"\n#include "array_pimpl.hpp"\n'
                              '#include "kernels/fill.cuh"\n#include "vexlar/data/fb/table_generated.h"\n',
    "lib/data/src/array_pimpl.hpp": "#pragma once\n",
    "lib/data/src/kernels/fill.cuh": "#pragma once\n",
    "lib/data/src/kernels/fill.cu": '#include "fill.cuh"\n#include "../array_pimpl.hpp"\n'
                                    '#include "vexlar/common/log.hpp"\n',
    "build/lib/data/generated/vexlar/data/fb/table_generated.h": "#pragma once\n",
    "lib/app/include/vexlar/app/app.hpp": '#pragma once\n#include "vexlar/data/array.hpp"\n',
    "lib/app/src/app.cpp": '#include "vexlar/app/app.hpp"\n#include "vexlar/common/log.hpp"\n'
                           '#include "elsewhere/not_a_module.hpp"\n#include "vexlar/data/fb/table_generated.h"\n',
    "lib/app/tests/app_test.cpp": '#include "vexlar/app/app.hpp"\n#include "vexlar/common/log.hpp"\n'
                                  '#include "app_doubles.hpp"\n',
    "lib/app/tests/app_doubles.hpp": '#pragma once\n#include "vexlar/data/array.hpp"\n',
    "build/module_graph.txt": GRAPH,
    "build/target_links.txt": TARGETS,
    "README.md": README,
}

# A leaf (a driver) and the sdk on top of everything, for the rules about the top of the graph.
TOP_GRAPH = GRAPH + """cam|lib/mods/cam||common|leaf
sdk|sdk|app cam|
"""
TOP_README = README.replace("      app              ->", """      sdk              -> app, cam
      cam              -> common (private)
      app              ->""")
TOP_FILES = {
    "lib/mods/cam/include/vexlar/mods/cam/cam.hpp": "#pragma once\n",
    "sdk/include/hspex.h": "#pragma once\n",
    "sdk/src/hspex.cpp": '#include "hspex.h"\n#include "vexlar/mods/cam/cam.hpp"\n#include "vexlar/app/app.hpp"\n',
}


class ModuleGraphCheckTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = Path(scratch.name)
        self.write_tree()

    def write_tree(self):
        for path, text in FILES.items():
            self.write(path, text)

    def write(self, path, text):
        (self.root / path).parent.mkdir(parents=True, exist_ok=True)
        (self.root / path).write_text(text)

    def add_include(self, path, included):
        """Appends an include to a file of the tree; returns its line number."""
        text = (self.root / path).read_text() + f'#include "{included}"\n'
        self.write(path, text)
        return text.count("\n")

    def replace(self, path, old, new):
        text = (self.root / path).read_text()
        self.assertIn(old, text)
        self.write(path, text.replace(old, new))

    def check(self):
        result = subprocess.run([sys.executable, str(CHECKER), "--root", str(self.root),
                                 "--graph", str(self.root / "build/module_graph.txt"),
                                 "--targets", str(self.root / "build/target_links.txt"),
                                 "--readme", str(self.root / "README.md")],
                                capture_output=True, text=True)
        return result.returncode, result.stdout.splitlines()

    def assert_fails_with(self, line):
        code, lines = self.check()
        self.assertEqual(code, 1, lines)
        self.assertIn(line, lines)
        self.assertEqual(lines[-1], f"module graph: {len(lines) - 1} failure(s)")

    def test_consistent_tree_passes(self):
        code, lines = self.check()
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines, ["module graph holds: 3 modules, 5 includes of other modules backed by links, "
                                 "3 includes of programs backed by their links, README.md agrees"])

    def test_include_of_unlinked_module_fails(self):
        cases = [
            ("lib/data/src/array.cpp", "vexlar/app/app.hpp", "app", "data"),
            # A kernel is a source whether or not the build compiles it.
            ("lib/data/src/kernels/fill.cu", "vexlar/app/app.hpp", "app", "data"),
            # A generated header belongs to the module whose build folder holds it.
            ("lib/common/src/log.cpp", "vexlar/data/fb/table_generated.h", "data", "common"),
            ("lib/common/include/vexlar/common/log.hpp", "vexlar/data/array.hpp", "data", "common"),
        ]
        for path, included, owner, module in cases:
            with self.subTest(path=path, included=included):
                self.write_tree()
                number = self.add_include(path, included)
                self.assert_fails_with(f"{path}:{number}: includes {included} of {owner}, "
                                       f"but {module} does not link {owner}")

    def test_link_through_another_module_does_not_count(self):
        # app reaches common through data's public link, but includes it itself.
        self.write("build/module_graph.txt", GRAPH.replace("app|lib/app|data|common", "app|lib/app|data|"))
        self.replace("README.md", "data,\n                          common (private)", "data")
        self.assert_fails_with("lib/app/src/app.cpp:2: includes vexlar/common/log.hpp of common, "
                               "but app does not link common")

    def test_public_header_including_a_privately_linked_module_fails(self):
        number = self.add_include("lib/app/include/vexlar/app/app.hpp", "vexlar/common/log.hpp")
        self.assert_fails_with(f"lib/app/include/vexlar/app/app.hpp:{number}: includes vexlar/common/log.hpp of "
                               "common, but app links common only privately")

    def test_includes_of_the_own_module_and_of_no_module_pass(self):
        self.add_include("lib/app/include/vexlar/app/app.hpp", "vexlar/app/app.hpp")
        self.add_include("lib/app/include/vexlar/app/app.hpp", "vexlar/nowhere/missing.hpp")
        code, lines = self.check()
        self.assertEqual(code, 0, lines)

    def test_readme_disagreeing_with_the_graph_fails(self):
        cases = [
            ("lacks an edge", "data,\n                          common (private)", "data",
             "README.md:5: app -> common is missing (app links common privately)"),
            ("lists an extra edge", "data             -> common", "data             -> common, app",
             "README.md:7: data -> app is listed, but data does not link app"),
            ("says private for a public link", "app              -> data,", "app              -> data (private),",
             "README.md:5: app -> data is listed as private, but app links data publicly"),
            ("says public for a private link", "common (private)", "common",
             "README.md:5: app -> common is listed as public, but app links common privately"),
            ("lacks a module", "      common           -> (third-party libraries only)\n", "",
             "README.md: module common is missing from the module graph"),
            ("lists a module the build lacks", "      common           ->", "      tool             -> common\n"
             "      common           ->", "README.md:8: module tool is listed but is not a module of the build"),
        ]
        for name, old, new, failure in cases:
            with self.subTest(name):
                self.write_tree()
                self.replace("README.md", old, new)
                self.assert_fails_with(failure)

    def write_top(self, graph=TOP_GRAPH):
        self.write("build/module_graph.txt", graph)
        self.write("README.md", TOP_README)
        for path, text in TOP_FILES.items():
            self.write(path, text)

    def test_sdk_on_a_leaf_passes(self):
        self.write_top()
        code, lines = self.check()
        self.assertEqual(code, 0, lines)

    def test_the_top_of_the_graph_holds(self):
        cases = [
            ("a module links a leaf", "app|lib/app|data|common", "app|lib/app|data|common cam",
             "lib/app: app links the leaf cam; only sdk builds on a product module or driver"),
            ("a module links sdk", "data|lib/data|common|", "data|lib/data|common|sdk",
             "lib/data: data links sdk; nothing builds on sdk"),
            ("the links make a cycle", "common|lib/common||", "common|lib/common||app",
             "module cycle: app -> common -> app"),
        ]
        for name, old, new, failure in cases:
            with self.subTest(name):
                self.write_tree()
                self.write_top(TOP_GRAPH.replace(old, new))
                self.assert_fails_with(failure)

    def test_programs_include_only_what_they_link(self):
        cases = [
            ("a header of a module it does not link", "lib/app/tests/app_test.cpp", "vexlar/mods/cam/cam.hpp",
             "includes vexlar/mods/cam/cam.hpp of cam, but the program app_tests does not link cam"),
            # The headers beside a program's sources are checked as its own.
            ("through a header of its own folder", "lib/app/tests/app_doubles.hpp", "vexlar/mods/cam/cam.hpp",
             "includes vexlar/mods/cam/cam.hpp of cam, but the program app_tests does not link cam"),
        ]
        for name, path, included, failure in cases:
            with self.subTest(name):
                self.write_tree()
                self.write_top()
                number = self.add_include(path, included)
                self.assert_fails_with(f"{path}:{number}: {failure}")

    def test_a_program_under_lib_linking_the_shared_library_fails(self):
        self.write_top()
        self.replace("build/target_links.txt", "hspex_app hspex_test_support|", "hspex_app hspex hspex_test_support|")
        self.assert_fails_with("lib/app/tests/app_test.cpp: the program app_tests links sdk; "
                               "nothing under lib/ builds on it")

    def test_a_link_only_interface_link_does_not_reach_headers(self):
        # The test support links data privately: a program linking only the support reaches no data header.
        self.write("build/target_links.txt", TARGETS.replace("hspex_app hspex_test_support|", "hspex_test_support|"))
        self.assert_fails_with("lib/app/tests/app_test.cpp:1: includes vexlar/app/app.hpp of app, "
                               "but the program app_tests does not link app")


if __name__ == "__main__":
    unittest.main()
