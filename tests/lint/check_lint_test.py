#!/usr/bin/env python3
"""The lint check on small trees: each rule fails on the fault it names and passes the forms it allows."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check_lint.py"

CLEAN = {
    "lib/data/src/array.cpp": "#include <mutex>\nvoid fill() {\n    std::lock_guard const lock(m);\n    ++n;\n}\n",
    "lib/data/tests/array_test.cpp": "TEST(Array, Fills) { fill(); }\n",
    "lists/class_named_files.txt": "lib/data/src/GenericData.cpp\n",
    "lists/logging_locks.txt": "",
    "lists/sleeping_tests.txt": "lib/data/tests/load_test.cpp | load generator\n",
    "lib/data/src/GenericData.cpp": "int generic;\n",
    "lib/data/tests/load_test.cpp": "void pace() { std::this_thread::sleep_for(1ms); }\n",
}


class LintCheckTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = Path(scratch.name)
        for path, text in CLEAN.items():
            self.write(path, text)

    def write(self, path, text):
        (self.root / path).parent.mkdir(parents=True, exist_ok=True)
        (self.root / path).write_text(text)

    def check(self):
        result = subprocess.run([sys.executable, str(CHECKER), "--root", str(self.root), "--lists",
                                 str(self.root / "lists")], capture_output=True, text=True)
        return result.returncode, result.stdout.splitlines()

    def test_clean_tree_passes(self):
        code, lines = self.check()
        self.assertEqual(code, 0, lines)

    def test_each_rule_fails_on_its_fault(self):
        cases = [
            ("a new file not in snake_case", "lib/data/src/newThing.cpp", "int x;\n",
             "lib/data/src/newThing.cpp: the file name is not snake_case"),
            ("a plain lock whose scope logs", "lib/data/src/sink.cpp",
             "void f() {\n    std::lock_guard const lock(m);\n    if (bad) {\n        log_warning(\"x\");\n    }\n}\n",
             "lib/data/src/sink.cpp:2: a plain lock whose scope logs (line 4); take it through callback_safe_lock"),
            ("a unique lock that logs before it unlocks", "sdk/src/store.cpp",
             "void f() {\n    std::unique_lock<std::mutex> held{m};\n    common::log_error(\"x\");\n"
             "    held.unlock();\n}\n",
             "sdk/src/store.cpp:2: a plain lock whose scope logs (line 3); take it through callback_safe_lock"),
            ("a test that sleeps", "lib/data/tests/wait_test.cpp", "void w() { std::this_thread::sleep_for(5ms); }\n",
             "lib/data/tests/wait_test.cpp:1: a test that sleeps; wait on a gate, a promise or a condition"),
            ("a comment that names a document", "lib/data/src/note.cpp", "// as " + "Part" + " 4.105 says\nint y;\n",
             "lib/data/src/note.cpp:1: speaks of where the code came from"),
            ("a file name that names a document", "lib/data/tests/spec_cases.py", "x = 1\n",
             "lib/data/tests/spec_cases.py: the file name speaks of where the code came from"),
        ]
        for name, path, text, failure in cases:
            with self.subTest(name):
                self.write(path, text)
                code, lines = self.check()
                (self.root / path).unlink()
                self.assertEqual(code, 1, lines)
                self.assertIn(failure, lines)
                self.assertEqual(lines[-1], f"lint: {len(lines) - 1} failure(s)")

    def test_the_forms_each_rule_allows_pass(self):
        cases = [
            ("a lock taken through callback_safe_lock", "lib/data/src/sink.cpp",
             "void f() {\n    callback_safe_lock<std::mutex> const lock(m);\n    log_warning(\"x\");\n}\n"),
            ("a lock released before the log line", "lib/data/src/sink.cpp",
             "void f() {\n    std::unique_lock lock(m);\n    lock.unlock();\n    log_warning(\"x\");\n}\n"),
            ("a lock whose scope ends before the log line", "lib/data/src/sink.cpp",
             "void f() {\n    {\n        std::scoped_lock lock(m);\n        ++n;\n    }\n    log_info(\"x\");\n}\n"),
            ("a log line in a string", "lib/data/src/sink.cpp",
             "void f() {\n    std::lock_guard lock(m);\n    text = \"log_info(\";\n}\n"),
            ("a lock in a test", "lib/data/tests/sink_test.cpp",
             "void f() {\n    std::lock_guard lock(m);\n    log_info(\"x\");\n}\n"),
            ("a word that only starts like one", "lib/data/src/special.cpp", "// a special piece of the frame\n"),
        ]
        for name, path, text in cases:
            with self.subTest(name):
                self.write(path, text)
                code, lines = self.check()
                (self.root / path).unlink()
                self.assertEqual(code, 0, lines)

    def test_a_listed_scope_passes(self):
        self.write("lib/data/src/sink.cpp", "void f() {\n    std::lock_guard const lock(m);\n    log_info(\"x\");\n}\n")
        self.write("lists/logging_locks.txt",
                   "lib/data/src/sink.cpp: std::lock_guard const lock(m); | the sink's own mutex, no callback\n")
        code, lines = self.check()
        self.assertEqual(code, 0, lines)


if __name__ == "__main__":
    unittest.main()
