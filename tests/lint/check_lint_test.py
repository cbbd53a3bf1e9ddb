#!/usr/bin/env python3
"""The lint check on small trees: each rule fails on the fault it names and passes the forms it allows."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check_lint.py"

CLEAN = {
    "lib/data/src/array.cpp": "#include \"vexlar/threads/mutex.hpp\"\nthreads::mutex m;\nvoid fill() {\n"
                              "    std::lock_guard const lock(m);\n    ++n;\n}\nstd::thread::id who;\n",
    "lib/data/tests/array_test.cpp": "TEST(Array, Fills) { fill(); }\n",
    "lists/class_named_files.txt": "lib/data/src/GenericData.cpp\n",
    "lists/plain_locks.txt": "lib/vendor_sdk | stands in for a vendor's code\n",
    "lib/data/src/GenericData.cpp": "int generic;\n",
    "lib/data/tests/load_test.cpp": "void pace() { std::this_thread::sleep_for(1ms); }  // sleep: load generator\n",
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
        sleeps = "a test that sleeps; wait on a gate, a promise or a condition, or give the reason on the line: " \
                 "// sleep: <reason>"
        cases = [
            ("a new file not in snake_case", "lib/data/src/newThing.cpp", "int x;\n",
             "lib/data/src/newThing.cpp: the file name is not snake_case"),
            *[(f"a std synchronisation type in the library ({form})", "lib/data/src/sink.cpp",
               f"void f() {{\n    {form};\n}}\n",
               "lib/data/src/sink.cpp:2: a std mutex, condition variable, thread or async task; take the library's "
               "own from lib/utils_threads")
              for form in ("std::mutex m", "std::unique_lock<std::mutex> held{m}", "std::shared_mutex table",
                           "std::recursive_mutex again", "std::condition_variable changed",
                           "std::condition_variable_any stopped", "std::thread worker(run)",
                           "std::jthread worker(run)", "auto done = std::async(run)")],
            ("a std condition variable in a public header", "lib/data/include/vexlar/data/queue.hpp",
             "struct queue {\n    std::condition_variable arrived;\n};\n",
             "lib/data/include/vexlar/data/queue.hpp:2: a std mutex, condition variable, thread or async task; take "
             "the library's own from lib/utils_threads"),
            ("a std mutex in the C interface", "sdk/src/store.cpp", "void f() {\n    std::mutex m;\n}\n",
             "sdk/src/store.cpp:2: a std mutex, condition variable, thread or async task; take the library's own "
             "from lib/utils_threads"),
            *[(f"a test that sleeps ({form})", "lib/data/tests/wait_test.cpp", f"void w() {{\n    {form};\n}}\n",
               f"lib/data/tests/wait_test.cpp:2: {sleeps}")
              for form in ("std::this_thread::sleep_for(5ms)", "std::this_thread::sleep_until(next)", "usleep(100)",
                           "nanosleep(&pause, nullptr)")],
            # Each sleep gives its own reason: one beside it does not cover the next.
            ("a sleep below one with its reason", "lib/data/tests/load_test.cpp",
             "void pace() { std::this_thread::sleep_for(1ms); }  // sleep: load generator\n"
             "void more() { std::this_thread::sleep_for(1ms); }\n", f"lib/data/tests/load_test.cpp:2: {sleeps}"),
            ("a marker without a reason", "lib/data/tests/wait_test.cpp", "void w() { usleep(100); }  // sleep:\n",
             f"lib/data/tests/wait_test.cpp:1: {sleeps}"),
            ("a marker in a string", "lib/data/tests/wait_test.cpp",
             "void w() { usleep(100); text = \"// sleep: x\"; }\n", f"lib/data/tests/wait_test.cpp:1: {sleeps}"),
            *[(f"a comment that names a document ({words})", "lib/data/src/note.cpp", f"// as {words} says\nint y;\n",
               "lib/data/src/note.cpp:1: speaks of where the code came from")
              for words in ("Part" + " 4.105", "Part" + " 12", "Parts" + " 3 and 4", "Issue" + " 80", "issues" + " 7, 8",
                            "piece" + "-07", "the " + "Part")],
            ("a file name that names a document", "lib/data/tests/spec_cases.py", "x = 1\n",
             "lib/data/tests/spec_cases.py: the file name speaks of where the code came from"),
        ]
        for name, path, text, failure in cases:
            with self.subTest(name):
                self.write(path, text)
                code, lines = self.check()
                if path in CLEAN:
                    self.write(path, CLEAN[path])
                else:
                    (self.root / path).unlink()
                self.assertEqual(code, 1, lines)
                self.assertIn(failure, lines)
                self.assertEqual(lines[-1], f"lint: {len(lines) - 1} failure(s)")

    def test_the_forms_each_rule_allows_pass(self):
        cases = [
            ("the library's own mutexes under std guards", "lib/data/src/sink.cpp",
             "void f() {\n    std::unique_lock lock(m);\n    changed.wait(lock);\n    worker.join();\n"
             "    threads::callback_safe_lock<threads::mutex> const held(n);\n}\n"),
            ("a std mutex named in a comment or a string", "lib/data/src/sink.cpp",
             "// not a std::mutex: it would not be audited\nchar const* text = \"std::thread\";\n"),
            ("a std lock in a test, a benchmark or a fuzz program", "lib/data/tests/sink_test.cpp",
             "void f() {\n    std::lock_guard lock(m);\n    worker.join();\n}\n"),
            ("a std lock in a benchmark", "lib/data/benchmarks/src/queue_benchmark.cpp",
             "void f() {\n    std::lock_guard lock(m);\n}\n"),
            ("a std lock in a listed folder", "lib/vendor_sdk/src/camera.cpp",
             "void f() {\n    std::lock_guard lock(m);\n    frames.join();\n}\n"),
            ("a word that only starts like one", "lib/data/src/special.cpp", "// a special piece of the frame\n"),
            ("parts and issues without a number", "lib/data/src/special.cpp",
             "// a frame in 2 parts; an issue of the camera, told in 3 pieces\n"),
            ("a sleep with its reason on its line", "lib/data/tests/wait_test.cpp",
             "void w() {\n    usleep(100);  // sleep: pacing of the simulated device\n}\n"),
        ]
        for name, path, text in cases:
            with self.subTest(name):
                self.write(path, text)
                code, lines = self.check()
                (self.root / path).unlink()
                self.assertEqual(code, 0, lines)


if __name__ == "__main__":
    unittest.main()
