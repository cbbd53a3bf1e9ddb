#!/usr/bin/env python3
"""The exit-time destructor check on a small tree: planted statics fail by name, the immortal and constexpr forms
and listed exceptions pass, and a unit clang cannot parse fails instead of passing unchecked."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check_exit_time_destructors.py"
sys.path.insert(0, str(CHECKER.parents[1]))
from checked_tree import CheckedTreeTest  # noqa: E402

CLEAN = """#include "vexlar/threads/immortal.hpp"

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace a {
constexpr std::array<std::string_view, 2> names{"one", "two"};
vexlar::threads::immortal<std::map<int, int> const> const table({{1, 2}});

std::string const& label() {
    static vexlar::threads::immortal<std::string const> const text("label");
    return *text;
}
}  // namespace a
"""

PLANTED = """#include <map>
#include <string>

namespace a {
static std::map<int, int> table;

std::string const& label() {
    static std::string const text = "label";
    return text;
}
}  // namespace a
"""


@unittest.skipIf(shutil.which("clang++") is None, "clang++ is not installed")
class ExitTimeDestructorCheckTest(CheckedTreeTest):
    checker = CHECKER

    def setUp(self):
        super().setUp()
        self.write("lib/a/src/clean.cpp", CLEAN)

    def check(self, allowed=""):
        return self.run_check(allowed)

    def test_immortal_and_constexpr_statics_pass(self):
        code, lines = self.check()
        self.assertEqual(code, 0, lines)

    def test_planted_statics_fail_by_file_line_and_name(self):
        self.write("lib/a/src/planted.cpp", PLANTED)
        code, lines = self.check()
        self.assertEqual(code, 1, lines)
        self.assertEqual([line.split(" is destroyed")[0] for line in lines[:-1]],
                         ["lib/a/src/planted.cpp:5: table", "lib/a/src/planted.cpp:8: text"])
        self.assertEqual(lines[-1], "exit_time_destructors: 2 failure(s)")

    def test_listed_statics_pass_only_with_a_reason_and_while_they_exist(self):
        self.write("lib/a/src/planted.cpp", PLANTED)
        code, lines = self.check("lib/a/src/planted.cpp:table | no thread reaches it\n"
                                 "lib/a/src/planted.cpp:text | nor this\n")
        self.assertEqual(code, 0, lines)
        code, lines = self.check("lib/a/src/planted.cpp:table\nlib/a/src/planted.cpp:text | no thread reaches it\n"
                                 "lib/a/src/clean.cpp:names | gone\n")
        self.assertEqual(lines, ["lib/a/src/planted.cpp:table: listed without a reason",
                                 "lib/a/src/clean.cpp:names: listed, but it is not destroyed at exit",
                                 "exit_time_destructors: 2 failure(s)"])

    def test_tests_are_not_checked_but_cuda_sources_are(self):
        self.write("lib/a/tests/planted_test.cpp", PLANTED)
        code, lines = self.check()
        self.assertEqual(code, 0, lines)
        self.write("lib/a/src/kernels/scale.cu", "static constexpr int factor = 2;\nstatic std::string const unit;\n")
        code, lines = self.check()
        self.assertEqual(code, 1, lines)
        self.assertTrue(lines[0].startswith("lib/a/src/kernels/scale.cu:2: unit is destroyed at exit"), lines)

    def test_the_no_destroy_attribute_fails_in_every_spelling(self):
        cases = [
            ("the standard syntax", "lib/a/src/kept.cpp", 2, "[[clang::no_destroy]] std::string text;"),
            ("the standard syntax with spaces", "lib/a/src/kept.cpp", 2, "[[ clang :: no_destroy ]] std::string text;"),
            ("a using prefix", "lib/a/src/kept.cpp", 2, "[[using clang: no_destroy]] std::string text;"),
            ("beside another attribute", "lib/a/src/kept.cpp", 2,
             "[[maybe_unused, clang::no_destroy]] std::string text;"),
            ("the reserved name", "lib/a/src/kept.cpp", 2, "[[clang::__no_destroy__]] std::string text;"),
            ("the gcc syntax", "lib/a/src/kept.cpp", 2, "__attribute__((no_destroy)) std::string text;"),
            ("the gcc syntax with the reserved name", "lib/a/src/kept.cpp", 2,
             "__attribute__((__no_destroy__)) std::string text;"),
            ("a function's static", "lib/a/src/kept.cpp", 3,
             "std::string const& text() {\n    [[clang::no_destroy]] static std::string const kept;\n"
             "    return kept;\n}"),
            ("a macro", "lib/a/src/kept.cpp", 2, "#define KEPT [[clang::no_destroy]]\nKEPT std::string text;"),
            ("a pragma", "lib/a/src/kept.cpp", 2,
             "#pragma clang attribute push(__attribute__((no_destroy)), apply_to = variable)\nstd::string text;\n"
             "#pragma clang attribute pop"),
            ("a public header", "lib/a/include/a/kept.hpp", 2, "[[clang::no_destroy]] inline std::string text;"),
            ("a CUDA source", "lib/a/src/kernels/kept.cu", 2, "[[clang::no_destroy]] std::string text;"),
            ("the template of a generated source", "lib/a/src/kept.cpp.in", 2,
             "[[clang::no_destroy]] std::string text;"),
        ]
        for name, path, line, text in cases:
            with self.subTest(name):
                self.write(path, f"#include <string>\n{text}\n")
                code, lines = self.check()
                (self.root / path).unlink()
                if path in self.units:
                    self.units.remove(path)
                self.assertEqual(code, 1, lines)
                self.assertIn(f"{path}:{line}: no_destroy silences only clang; gcc still runs the destructor at exit "
                              "(make it constexpr or a vexlar::threads::immortal)", lines)

    def test_the_no_destroy_attribute_passes_outside_the_library_and_the_code(self):
        self.write("lib/a/tests/kept_test.cpp", "#include <string>\n[[clang::no_destroy]] std::string text;\n")
        self.write("lib/a/src/named.cpp", "// not [[clang::no_destroy]]: gcc ignores it\n"
                                          "/* nor __attribute__((no_destroy)) */\n"
                                          "char const* const why = \"no_destroy\";\n")
        code, lines = self.check()
        self.assertEqual(code, 0, lines)

    def test_a_unit_clang_cannot_parse_fails(self):
        self.write("lib/a/src/broken.cpp", "int broken( {\n")
        code, lines = self.check()
        self.assertEqual(code, 1, lines)
        self.assertTrue(lines[0].startswith("lib/a/src/broken.cpp: clang could not check it:"), lines)


class ExitTimeDestructorSkipTest(unittest.TestCase):
    def test_without_clang_the_check_is_skipped(self):
        with tempfile.TemporaryDirectory() as scratch:
            commands = Path(scratch) / "compile_commands.json"
            commands.write_text("[]")
            result = subprocess.run([sys.executable, str(CHECKER), "--root", scratch, "--compile-commands",
                                     str(commands), "--clang", "no-such-clang++"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 77, result.stdout)

    def test_without_clang_the_no_destroy_attribute_still_fails(self):
        with tempfile.TemporaryDirectory() as scratch:
            (Path(scratch) / "lib/a/src").mkdir(parents=True)
            (Path(scratch) / "lib/a/src/kept.cpp").write_text("[[clang::no_destroy]] std::string text;\n")
            commands = Path(scratch) / "compile_commands.json"
            commands.write_text("[]")
            result = subprocess.run([sys.executable, str(CHECKER), "--root", scratch, "--compile-commands",
                                     str(commands), "--clang", "no-such-clang++"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertTrue(result.stdout.startswith("lib/a/src/kept.cpp:1: no_destroy silences only clang"),
                        result.stdout)


if __name__ == "__main__":
    unittest.main()
