#!/usr/bin/env python3
"""The module graph check on small trees of three modules: common, data (over common), app (over data)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check_module_graph.py"
MODULE_CMAKE = Path(__file__).resolve().parents[2] / "cmake" / "hspex_module.cmake"

GRAPH = """common|lib/common||
data|lib/data|common|
app|lib/app|data|common
"""

# The modules' own targets make the links the graph records: app's direct links, then those its users get. The
# test program of app links app and, through its public link, reaches data and common; the benchmark of data
# links data. The last column, the include folders, is left empty where the module's own folders do.
APP_LINKS = "|hspex::data hspex::common|hspex::data $<LINK_ONLY:hspex::common>"
BENCHMARK_TARGET = "array_benchmark|EXECUTABLE|lib/data/benchmarks/array_benchmark.cpp|hspex_data||\n"
APP_TESTS_INCLUDES = "@ROOT@/lib/app/include @ROOT@/lib/data/include @ROOT@/lib/common/include"
TARGETS = """hspex_common|STATIC_LIBRARY|lib/common/src/log.cpp|||
hspex_data|STATIC_LIBRARY|lib/data/src/array.cpp|hspex::common|hspex::common|
hspex_app|STATIC_LIBRARY|lib/app/src/app.cpp""" + APP_LINKS + """|
hspex_test_support|STATIC_LIBRARY|tests/support/src/main.cpp|GTest::gtest|GTest::gtest $<LINK_ONLY:hspex::data>|
app_tests|EXECUTABLE|lib/app/tests/app_test.cpp|hspex_app hspex_test_support||""" + APP_TESTS_INCLUDES + """
""" + BENCHMARK_TARGET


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
    "lib/app/src/app_parts.hpp": "#pragma once\n",
    # A module's tests may reach its own private files.
    "lib/app/tests/app_test.cpp": '#include "vexlar/app/app.hpp"\n#include "vexlar/common/log.hpp"\n'
                                  '#include "app_doubles.hpp"\n#include "../src/app_parts.hpp"\n',
    "lib/app/tests/app_doubles.hpp": '#pragma once\n#include "vexlar/data/array.hpp"\n',
    "lib/data/benchmarks/array_benchmark.cpp": '#include <vexlar/data/array.hpp>\n#include "array_inputs.hpp"\n',
    "lib/data/benchmarks/array_inputs.hpp": "#pragma once\n",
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
TOP_TARGETS = TARGETS + """hspex_cam|STATIC_LIBRARY|lib/mods/cam/src/cam.cpp|hspex::common|$<LINK_ONLY:hspex::common>|
hspex_sdk|OBJECT_LIBRARY|sdk/src/hspex.cpp|hspex::app hspex::cam|hspex::app hspex::cam|
"""
TOP_FILES = {
    "lib/mods/cam/include/vexlar/mods/cam/cam.hpp": "#pragma once\n",
    "sdk/include/hspex.h": "#pragma once\n",
    "sdk/src/hspex.cpp": '#include "hspex.h"\n#include "vexlar/mods/cam/cam.hpp"\n#include "vexlar/app/app.hpp"\n',
}

# The same modules declared with the build's own CMake functions, for the links as configuring records them.
CMAKE_FILES = {
    "CMakeLists.txt": f"""cmake_minimum_required(VERSION 3.25)
project(fixture LANGUAGES CXX)
include({MODULE_CMAKE.as_posix()})
add_subdirectory(lib/common)
add_subdirectory(lib/data)
add_subdirectory(lib/app)
hspex_write_module_graph()
""",
    "lib/common/CMakeLists.txt": "hspex_module()\n",
    "lib/data/CMakeLists.txt": "hspex_module(PUBLIC_LIBS hspex::common)\n",
    "lib/app/CMakeLists.txt": "hspex_module(PUBLIC_LIBS hspex::data LIBS hspex::common)\n",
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
        (self.root / path).write_text(text.replace("@ROOT@", str(self.root)))

    def add_include(self, path, included, form='"{}"'):
        """Appends an include (quoted, or in the form given) to a file of the tree; returns its line number."""
        text = (self.root / path).read_text() + f"#include {form.format(included)}\n"
        self.write(path, text)
        return text.count("\n")

    def replace(self, path, old, new):
        text = (self.root / path).read_text()
        old = old.replace("@ROOT@", str(self.root))
        self.assertIn(old, text)
        self.write(path, text.replace(old, new))

    def check(self, options=("--all-programs",)):
        result = subprocess.run([sys.executable, str(CHECKER), "--root", str(self.root),
                                 "--graph", str(self.root / "build/module_graph.txt"),
                                 "--targets", str(self.root / "build/target_links.txt"),
                                 "--readme", str(self.root / "README.md"), *options],
                                capture_output=True, text=True)
        return result.returncode, result.stdout.splitlines()

    def assert_fails_with(self, *expected, options=("--all-programs",)):
        code, lines = self.check(options)
        self.assertEqual(code, 1, lines)
        for line in expected:
            self.assertIn(line, lines)
        self.assertEqual(lines[-1], f"module graph: {len(lines) - 1} failure(s)")

    def test_consistent_tree_passes(self):
        code, lines = self.check()
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines, ["module graph holds: 3 modules, 5 includes of other modules backed by links, "
                                 "4 includes of programs backed by their links, every benchmark and fuzz source built, "
                                 "README.md agrees"])

    def test_include_of_unlinked_module_fails(self):
        cases = [
            ("lib/data/src/array.cpp", "vexlar/app/app.hpp", "app", "data"),
            # A kernel is a source whether or not the build compiles it.
            ("lib/data/src/kernels/fill.cu", "vexlar/app/app.hpp", "app", "data"),
            # A generated header belongs to the module whose build folder holds it.
            ("lib/common/src/log.cpp", "vexlar/data/fb/table_generated.h", "data", "common"),
            ("lib/common/include/vexlar/common/log.hpp", "vexlar/data/array.hpp", "data", "common"),
            # The folder a path lands in decides the module, however it is spelled.
            ("lib/data/src/array.cpp", "../../app/include/vexlar/app/app.hpp", "app", "data"),
        ]
        for path, included, owner, module in cases:
            for form in ('"{}"', "<{}>"):
                with self.subTest(path=path, included=included, form=form):
                    self.write_tree()
                    number = self.add_include(path, included, form)
                    self.assert_fails_with(f"{path}:{number}: includes {included} of {owner}, "
                                           f"but {module} does not link {owner}")

    def test_no_other_module_or_program_reaches_a_private_file(self):
        cases = [
            # app links data, but data's src/ is data's own.
            ("lib/app/src/app.cpp", "../../data/src/array_pimpl.hpp", "lib/data/src/array_pimpl.hpp", "data"),
            ("lib/app/include/vexlar/app/app.hpp", "../../../../data/src/kernels/fill.cuh",
             "lib/data/src/kernels/fill.cuh", "data"),
            ("lib/data/benchmarks/array_benchmark.cpp", "../../app/tests/app_doubles.hpp",
             "lib/app/tests/app_doubles.hpp", "app"),
            # Found through an include folder that the program's target adds.
            ("lib/app/tests/app_test.cpp", "array_pimpl.hpp", "lib/data/src/array_pimpl.hpp", "data"),
        ]
        for path, included, landing, owner in cases:
            with self.subTest(path=path, included=included):
                self.write_tree()
                self.replace("build/target_links.txt", APP_TESTS_INCLUDES, APP_TESTS_INCLUDES + " @ROOT@/lib/data/src")
                number = self.add_include(path, included)
                self.assert_fails_with(f"{path}:{number}: includes {included}, which lands in {landing}, a file of "
                                       f"{owner} outside its public headers; no other module or program reaches it")

    def test_link_through_another_module_does_not_count(self):
        # app reaches common through data's public link, but includes it itself.
        self.write("build/module_graph.txt", GRAPH.replace("app|lib/app|data|common", "app|lib/app|data|"))
        self.write("build/target_links.txt", TARGETS.replace(APP_LINKS, "|hspex::data|hspex::data"))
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

    def write_top(self, graph=TOP_GRAPH, targets=TOP_TARGETS):
        self.write("build/module_graph.txt", graph)
        self.write("build/target_links.txt", targets)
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
             APP_LINKS, APP_LINKS.replace("common|", "common hspex::cam|") + " $<LINK_ONLY:hspex::cam>",
             "lib/app: app links the leaf cam; only sdk builds on a product module or driver"),
            ("a module links sdk", "data|lib/data|common|", "data|lib/data|common|sdk",
             "array.cpp|hspex::common|hspex::common", "array.cpp|hspex::common hspex_sdk|hspex::common "
             "$<LINK_ONLY:hspex_sdk>", "lib/data: data links sdk; nothing builds on sdk"),
            ("the links make a cycle", "common|lib/common||", "common|lib/common||app",
             "log.cpp||", "log.cpp|hspex::app|$<LINK_ONLY:hspex::app>", "module cycle: app -> common -> app"),
        ]
        for name, old, new, old_links, new_links, failure in cases:
            with self.subTest(name):
                self.write_tree()
                self.write_top(TOP_GRAPH.replace(old, new), TOP_TARGETS.replace(old_links, new_links))
                self.assert_fails_with(failure)

    def test_the_links_are_those_the_targets_make(self):
        cases = [
            # A link made after the module's declaration is a link of the module like any other.
            ("a link made outside the declaration",
             APP_LINKS.replace("common|", "common hspex::cam|") + " $<LINK_ONLY:hspex::cam>",
             ["lib/app: hspex_app links cam privately, but the module graph does not record it; declare the link "
              "with the module's others",
              "lib/app: app links the leaf cam; only sdk builds on a product module or driver",
              "README.md:7: app -> cam is missing (app links cam privately)"]),
            ("a link made public afterwards", "|hspex::data hspex::common|hspex::data hspex::common",
             ["lib/app: hspex_app links common publicly, but the module graph records it as private"]),
            ("a recorded link that the target lacks", "|hspex::data|hspex::data",
             ["lib/app: the module graph records app -> common, but hspex_app does not link it"]),
        ]
        for name, links, failures in cases:
            with self.subTest(name):
                self.write_tree()
                self.write_top(targets=TOP_TARGETS.replace(APP_LINKS, links))
                self.assert_fails_with(*failures)

    def test_a_module_without_its_target_fails(self):
        self.write("build/target_links.txt", TARGETS.replace("hspex_data|", "hspex_data_gone|"))
        self.assert_fails_with("lib/data: data has no target hspex_data in the build's targets")

    def test_a_public_link_needs_a_public_header_that_uses_it(self):
        # app's public header includes data's header only; its sources use common.
        self.write("build/module_graph.txt", GRAPH.replace("app|lib/app|data|common", "app|lib/app|data common|"))
        self.write("build/target_links.txt", TARGETS.replace("$<LINK_ONLY:hspex::common>", "hspex::common"))
        self.replace("README.md", "common (private)", "common")
        self.assert_fails_with("lib/app: app links common publicly, but no public header of app includes a header "
                               "of common; link it privately")

    def test_a_public_link_counts_an_include_by_a_relative_path(self):
        self.replace("lib/app/include/vexlar/app/app.hpp", '"vexlar/data/array.hpp"',
                     '"../../../../data/include/vexlar/data/array.hpp"')
        code, lines = self.check()
        self.assertEqual(code, 0, lines)

    def test_programs_include_only_what_they_link(self):
        cases = [
            ("a header of a module it does not link", "lib/app/tests/app_test.cpp", "vexlar/mods/cam/cam.hpp",
             "includes vexlar/mods/cam/cam.hpp of cam, but the program app_tests does not link cam"),
            ("in angle brackets", "lib/data/benchmarks/array_benchmark.cpp", "<vexlar/app/app.hpp>",
             "includes vexlar/app/app.hpp of app, but the program array_benchmark does not link app"),
            # The headers beside a program's sources are checked as its own.
            ("through a header of its own folder", "lib/app/tests/app_doubles.hpp", "vexlar/mods/cam/cam.hpp",
             "includes vexlar/mods/cam/cam.hpp of cam, but the program app_tests does not link cam"),
        ]
        for name, path, included, failure in cases:
            with self.subTest(name):
                self.write_tree()
                self.write_top()
                form = "{}" if included.startswith("<") else '"{}"'
                number = self.add_include(path, included, form)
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


    def configure(self, changed_files=None):
        """Configures the tree with its CMake files, some of them changed; the build folder then holds the graph and
        targets files that configuring writes."""
        for path, text in {**CMAKE_FILES, **(changed_files or {})}.items():
            self.write(path, text)
        cmake = os.environ.get("HSPEX_CMAKE") or shutil.which("cmake")
        self.assertIsNotNone(cmake, "no cmake to configure the fixture with")
        result = subprocess.run([cmake, "-S", str(self.root), "-B", str(self.root / "build")],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_configured_tree_passes(self):
        self.configure()
        code, lines = self.check(options=())
        self.assertEqual(code, 0, lines)

    def test_configuring_records_every_link_of_the_targets(self):
        unrecorded = "links app privately, but the module graph does not record it; declare the link with the " \
                     "module's others"
        cases = [
            ("a declared link in a generator expression", "lib/data/CMakeLists.txt",
             "hspex_module(PUBLIC_LIBS hspex::common LIBS $<BUILD_INTERFACE:hspex::app>)\n",
             ["module cycle: app -> data -> app", "README.md:7: data -> app is missing (data links app privately)"]),
            ("a later link in a generator expression", "lib/data/CMakeLists.txt",
             CMAKE_FILES["lib/data/CMakeLists.txt"] + "target_link_libraries(hspex_data PRIVATE "
                                                      "$<BUILD_INTERFACE:hspex::app>)\n",
             [f"lib/data: hspex_data {unrecorded}", "module cycle: app -> data -> app"]),
            ("a link made after the graph is written", "CMakeLists.txt",
             CMAKE_FILES["CMakeLists.txt"] + "target_link_libraries(hspex_common PRIVATE hspex::app)\n",
             [f"lib/common: hspex_common {unrecorded}", "module cycle: app -> common -> app"]),
            ("a link in a call deferred after the graph's", "CMakeLists.txt",
             CMAKE_FILES["CMakeLists.txt"] + "cmake_language(DEFER CALL target_link_libraries hspex_common PRIVATE "
                                             "hspex::app)\n",
             [f"lib/common: hspex_common {unrecorded}", "module cycle: app -> common -> app"]),
        ]
        for name, path, text, failures in cases:
            with self.subTest(name):
                self.write_tree()
                self.configure({path: text})
                self.assert_fails_with(*failures, options=())

    def test_every_benchmark_and_fuzz_source_is_built(self):
        unbuilt = "no target of the build holds it; a program that is not built is not checked"
        # A header there belongs to the program whose sources sit beside it: without the program, neither is held.
        self.replace("build/target_links.txt", BENCHMARK_TARGET, "")
        self.write("lib/app/fuzz/app_fuzz.cpp", '#include "vexlar/app/app.hpp"\n')
        self.assert_fails_with(f"lib/data/benchmarks/array_benchmark.cpp: {unbuilt}",
                               f"lib/data/benchmarks/array_inputs.hpp: {unbuilt}",
                               f"lib/app/fuzz/app_fuzz.cpp: {unbuilt}")

    def test_a_build_without_every_program_leaves_the_unbuilt_ones(self):
        self.replace("build/target_links.txt", BENCHMARK_TARGET, "")
        code, lines = self.check(options=())
        self.assertEqual(code, 0, lines)

if __name__ == "__main__":
    unittest.main()
