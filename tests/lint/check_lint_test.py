#!/usr/bin/env python3
"""The lint check on small trees: each rule fails on the fault it names and passes the forms it allows."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check_lint.py"
sys.path.insert(0, str(CHECKER.parent))
# The process's nouns, as the checker reads them: the plants below are made of them.
from check_lint import NOUNS  # noqa: E402

SECTION, PIECE, ISSUE, TICKET, DOC, LONG_DOC = NOUNS
CAP = SECTION.capitalize()

CLEAN = {
    "lib/data/src/array.cpp": "#include \"vexlar/threads/mutex.hpp\"\nthreads::mutex m;\nvoid fill() {\n"
                              "    std::lock_guard const lock(m);\n    ++n;\n}\n",
    "lib/data/tests/array_test.cpp": "TEST(Array, Fills) { fill(); }\n",
    "lists/class_named_files.txt": "lib/data/src/GenericData.cpp\n",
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
        sleeps = "a sleep or busy wait; wait on a gate, a promise or a condition, or say on the line what it waits " \
                 "for: // sleep: <reason in words>"
        documents = "speaks of where the code came from"
        cases = [
            ("a new file not in snake_case", "lib/data/src/newThing.cpp", "int x;\n",
             "lib/data/src/newThing.cpp: the file name is not snake_case"),
            # Every spelling of a sleep or a busy wait, without a reason.
            *[(f"a test that sleeps ({form})", "lib/data/tests/wait_test.cpp", f"void w() {{\n    {form};\n}}\n",
               f"lib/data/tests/wait_test.cpp:2: {sleeps}")
              for form in ("std::this_thread::sleep_for(5ms)", "std::this_thread::sleep_until(next)", "usleep(100)",
                           "nanosleep(&pause, nullptr)", "::sleep(1)", "sleep(1)",
                           "clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr)", "thrd_sleep(&pause, NULL)",
                           "poll(nullptr, 0, 10)", "select(0, nullptr, nullptr, nullptr, &pause)",
                           "auto const nap = &std::this_thread::sleep_for<long, std::milli>",
                           "while (!ready) std::this_thread::yield()", "while (!ready) sched_yield()",
                           "while (!ready) _mm_pause()", "while (!ready) {}", "while (!ready.load())")],
            # A sleep or busy wait anywhere in the C and C++ sources of the tree, not only in tests.
            *[(f"a sleep in {where}", path, "void w() {\n    std::this_thread::sleep_for(5ms);\n}\n",
               f"{path}:2: {sleeps}")
              for where, path in (("a library source", "lib/data/src/poll.cpp"),
                                  ("a public header", "lib/data/include/vexlar/data/poll.hpp"),
                                  ("the C interface", "sdk/src/poll.cpp"), ("a CUDA source", "lib/data/src/poll.cu"),
                                  ("an example", "examples/poll.cpp"), ("a benchmark", "sdk/benchmarks/poll.cpp"),
                                  ("a fuzz program", "sdk/fuzz/poll_fuzz.cpp"), ("a C program", "scripts/poll.c"),
                                  ("a generated source", "lib/data/src/poll.cpp.in"))],
            # Each sleep gives its own reason: one beside it does not cover the next.
            ("a sleep below one with its reason", "lib/data/tests/load_test.cpp",
             "void pace() { std::this_thread::sleep_for(1ms); }  // sleep: load generator\n"
             "void more() { std::this_thread::sleep_for(1ms); }\n", f"lib/data/tests/load_test.cpp:2: {sleeps}"),
            # The reason says in words what the sleep waits for.
            *[(f"a marker without a reason in words ({marker})", "lib/data/src/poll.cpp",
               f"void w() {{ usleep(100); }}  {marker}\n", f"lib/data/src/poll.cpp:1: {sleeps}")
              for marker in ("// sleep:", "// sleep: -", "// sleep: 5 ms", "// sleep: x", "// sleep: pacing",
                             "// sleep: ... !")],
            ("a marker in a string", "lib/data/tests/wait_test.cpp",
             "void w() { usleep(100); text = \"// sleep: a quiet period\"; }\n",
             f"lib/data/tests/wait_test.cpp:1: {sleeps}"),
            ("a marker in a string hiding behind a digit separator", "lib/data/src/poll.cpp",
             "void w() { n = 60'000; usleep(n); text = \"'\"; }  // sleep\n", f"lib/data/src/poll.cpp:1: {sleeps}"),
            *[(f"a comment that names a document ({words})", "lib/data/src/note.cpp", f"// as {words} says\nint y;\n",
               f"lib/data/src/note.cpp:1: {documents}")
              for words in (f"{CAP} 4.105", f"{CAP} 12", f"{CAP}s 3 and 4", f"{ISSUE.capitalize()} 80",
                            f"{ISSUE}s 7, 8", f"{PIECE}-07", f"the {CAP}", f"The {CAP}", f"{CAP} XII",
                            f"{SECTION} xii", f"{SECTION.upper()} 4", f"{SECTION} twelve", f"{TICKET} 88",
                            f"{TICKET.capitalize()} #88", f"{ISSUE} 88", f"{ISSUE}#88", f"{PIECE}-03", f"the {DOC}",
                            f"the {LONG_DOC}", f"the {DOC.upper()}", f"the {CAP}s name them", f"a {CAP}'s rule",
                            f"{CAP}-named code", f"the {ISSUE}", f"the {TICKET}")],
            ("a document named in code", "lib/data/src/note.cpp", f"int const {DOC}_version = 3;\n"
             f"bool {DOC}() {{ return true; }}\n", f"lib/data/src/note.cpp:2: {documents}"),
            ("a document named in a test", "lib/data/tests/note_test.cpp",
             f"TEST(Note, AsThe{CAP}) {{}}  // The {CAP} asks for it\n",
             f"lib/data/tests/note_test.cpp:1: {documents}"),
            ("a document named outside the code", "lib/data/README.md", f"Written after {TICKET} 88.\n",
             f"lib/data/README.md:1: {documents}"),
            *[(f"a file name that names a document ({path})", path, "x = 1\n",
               f"{path}: the file name speaks of where the code came from")
              for path in (f"lib/data/tests/{DOC}_cases.py", f"lib/data/tests/{ISSUE}95_test.py",
                           f"lib/data/tests/{TICKET}_88.py", f"lib/data/tests/{SECTION}_xii_test.py",
                           f"lib/data/tests/{PIECE}-03/cases.py")],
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
            ("a word that only starts like one", "lib/data/src/special.cpp",
             "// a special piece of the hyperspectral frame, partial, issued; one part: 1 to 8 bytes\n"),
            ("parts and issues without a number", "lib/data/src/special.cpp",
             "// a frame in 2 parts; an issue of the camera, told in 3 pieces\n"),
            ("the nouns in plain words", "lib/data/src/special.cpp",
             "// Part of the frame: the caller takes part in the work, the part names stay; issue a trigger, then\n"
             "// issue cancellation; parts made of it; a ticket lock\n"),
            ("a sleep with its reason on its line", "lib/data/tests/wait_test.cpp",
             "void w() {\n    usleep(100);  // sleep: pacing of the simulated device\n}\n"),
            *[(f"a sleep with its reason on its line in {where}", path,
               "void w() {\n    std::this_thread::sleep_for(5ms);  // sleep: a poll: the flag announces no change\n"
               "    while (!ready) std::this_thread::yield();  // sleep: a poll for the callback to begin\n}\n")
              for where, path in (("a library source", "lib/data/src/poll.cpp"), ("an example", "examples/poll.cpp"),
                                  ("a C program", "scripts/poll.c"))],
            ("a sleep named in a comment or a string", "lib/data/src/poll.cpp",
             "// no sleep_for(), usleep() or yield() here\nchar const* text = \"sleep(1)\";\n"),
            ("loops that wait, retry an exchange, close a do-while or do work", "lib/data/src/poll.cpp",
             "void w() {\n    while (!changed.wait_for(lock, 100ms, [&] { return stop; })) {}\n"
             "    while (now > most && !most_seen.compare_exchange_weak(most, now)) {}\n"
             "    do {\n        ++n;\n    } while (n < 10);\n    do ++n;\n    while (more);\n"
             "    while (auto next = queue.pop()) taken.push_back(*next);\n"
             "    while (link.pause(1s)) {\n        retry();\n    }\n}\n"),
            ("a digit separator beside a sleep with its reason", "lib/data/src/poll.cpp",
             "void w() { usleep(60'000); }  // sleep: a poll of the device's 'ready' line\n"),
        ]
        for name, path, text in cases:
            with self.subTest(name):
                self.write(path, text)
                code, lines = self.check()
                (self.root / path).unlink()
                self.assertEqual(code, 0, lines)


if __name__ == "__main__":
    unittest.main()
