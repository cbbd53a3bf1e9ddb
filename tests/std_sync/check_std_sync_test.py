#!/usr/bin/env python3
"""The check of the library's synchronisation types on a small tree: each planted std type or wait fails on its
line however it is spelled, the library's own forms pass, and so do the std ones in an allowed folder, in tests and
in comments."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check_std_sync.py"
sys.path.insert(0, str(CHECKER.parent))
sys.path.insert(0, str(CHECKER.parents[1]))
from check_std_sync import DEFAULT_LIBCLANG, load_libclang  # noqa: E402
from checked_tree import CheckedTreeTest  # noqa: E402

TAKE_OWN = "take the library's own from lib/utils_threads"
FUTURE_WAIT = "wait with threads::get_result, wait_result, wait_result_for or wait_result_until of lib/utils_threads"

# A stand-in for a vendor's SDK, which keeps the std types: what the library reaches of them is only its calls.
VENDOR = {
    "lib/vendor_sdk/include/vendor/camera.hpp": "#pragma once\n#include <memory>\n#include <mutex>\n"
                                                "#include <thread>\nnamespace vendor {\nstruct camera {\n"
                                                "    std::mutex frames;\n    std::unique_ptr<std::thread> worker;\n"
                                                "};\n}  // namespace vendor\n",
    "lib/vendor_sdk/src/camera.cpp": "#include \"vendor/camera.hpp\"\nnamespace vendor {\nvoid stop(camera& c) {\n"
                                     "    std::lock_guard const lock(c.frames);\n    c.worker->join();\n}\n"
                                     "}  // namespace vendor\n",
}

PREAMBLE = ("#include \"vendor/camera.hpp\"\n#include <barrier>\n#include <condition_variable>\n#include <future>\n"
            "#include <latch>\n#include <mutex>\n#include <semaphore>\n#include <shared_mutex>\n#include <thread>\n"
            "#include <vector>\n#include \"vexlar/threads/mutex.hpp\"\n")
PREAMBLE_LINES = PREAMBLE.count("\n")

# (what, path, code after the preamble, the line of the fault within the code, the failure after 'path:line: ').
FAULTS = [
    ("a namespace alias", "lib/a/src/alias.cpp", "namespace s = std;\ns::mutex table_mutex;\n", 2,
     f"table_mutex holds a std::mutex; {TAKE_OWN}"),
    ("using namespace std", "lib/a/src/using_std.cpp", "using namespace std;\ntimed_mutex slow;\n", 2,
     f"slow holds a std::timed_mutex; {TAKE_OWN}"),
    ("a typedef", "lib/a/src/typedef.cpp", "typedef std::condition_variable changed_t;\n", 1,
     f"changed_t holds a std::condition_variable; {TAKE_OWN}"),
    ("a using alias", "lib/a/src/alias_type.cpp", "using worker_t = std::jthread;\n", 1,
     f"worker_t holds a std::jthread; {TAKE_OWN}"),
    ("a member", "lib/a/src/member.cpp", "struct queue {\n    std::condition_variable_any arrived;\n};\n", 2,
     f"arrived holds a std::condition_variable_any; {TAKE_OWN}"),
    ("a local", "lib/a/src/local.cpp", "void f() {\n    std::recursive_mutex again;\n}\n", 2,
     f"again holds a std::recursive_mutex; {TAKE_OWN}"),
    ("a parameter", "lib/a/src/parameter.cpp", "void f(std::shared_mutex& table);\n", 1,
     f"table holds a std::shared_mutex; {TAKE_OWN}"),
    ("a base", "lib/a/src/base.cpp", "struct lockable : std::mutex {};\n", 1,
     f"the base std::mutex holds a std::mutex; {TAKE_OWN}"),
    ("a result", "lib/a/src/result.cpp", "std::jthread start();\n", 1, f"start holds a std::jthread; {TAKE_OWN}"),
    ("a new thread", "lib/a/src/new_thread.cpp", "void* f() {\n    return new std::thread([] {});\n}\n", 2,
     f"a new object holds a std::thread; {TAKE_OWN}"),
    ("a container", "lib/a/src/container.cpp", "std::vector<std::thread> workers;\n", 1,
     f"workers holds a std::thread; {TAKE_OWN}"),
    ("a semaphore", "lib/a/src/semaphore.cpp", "std::binary_semaphore ready{0};\n", 1,
     f"ready holds a std::counting_semaphore; {TAKE_OWN}"),
    ("a latch", "lib/a/src/latch.cpp", "void f() {\n    std::latch done{1};\n}\n", 2,
     f"done holds a std::latch; {TAKE_OWN}"),
    ("a barrier", "lib/a/src/barrier.cpp", "std::barrier<>* meeting;\n", 1,
     f"meeting holds a std::barrier; {TAKE_OWN}"),
    ("a guard over a std mutex", "lib/a/src/guard.cpp",
     "void f(vendor::camera& c) {\n    std::unique_lock<std::mutex> held(c.frames);\n}\n", 2,
     f"held holds a std::mutex; {TAKE_OWN}"),
    ("a raw lock", "lib/a/src/raw_lock.cpp", "void f(vendor::camera& c) {\n    c.frames.lock();\n}\n", 2,
     f"a call of std::mutex::lock on a std::mutex; {TAKE_OWN}"),
    ("a join through a pointer", "lib/a/src/join.cpp", "void f(vendor::camera& c) {\n    c.worker->join();\n}\n", 2,
     f"a call of std::thread::join on a std::thread; {TAKE_OWN}"),
    ("a future's get under a library lock", "lib/a/src/future_get.cpp",
     "vexlar::threads::mutex m;\nint f(std::future<int>& done) {\n    std::lock_guard const lock(m);\n"
     "    return done.get();\n}\n", 4, f"a call of std::future::get; {FUTURE_WAIT}, which the lock audit checks"),
    ("a shared future's wait", "lib/a/src/future_wait.cpp",
     "void f(std::shared_future<void> const& done) {\n    done.wait();\n}\n", 2,
     f"a call of std::shared_future::wait; {FUTURE_WAIT}, which the lock audit checks"),
    ("a future's get in a template", "lib/a/src/future_template.cpp",
     "template <class T>\nT f(std::future<T>& done) {\n    return done.get();\n}\n", 3,
     f"a call of std::future::get; {FUTURE_WAIT}, which the lock audit checks"),
    ("std::async", "lib/a/src/async.cpp",
     "auto f() {\n    return std::async(std::launch::async, [] { return 1; });\n}\n", 2,
     "a call of std::async; run it with threads::async of lib/utils_threads"),
    ("a public header", "lib/a/include/a/pool.hpp", "struct pool {\n    std::thread worker;\n};\n", 2,
     f"worker holds a std::thread; {TAKE_OWN}"),
]

OWN_FORMS = """#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/threads/future.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/thread.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace a {
namespace threads = vexlar::threads;

// Not a std::mutex: it would not be audited.
char const* const text = "std::thread";
threads::mutex m;
threads::shared_mutex table;
threads::condition_variable changed;
std::vector<threads::thread> workers;
std::atomic<bool> stop;
std::stop_source stopping;
std::thread::id owner;

int run(std::future<int>& result, std::shared_future<void> const& started, std::promise<int>& done) {
    {
        std::unique_lock lock(m);
        changed.wait(lock, [] { return stop.load(); });
    }
    {
        std::scoped_lock const both(m);
        std::shared_lock const reading(table);
    }
    std::lock_guard<threads::mutex> const guard(m);
    threads::wait_result(started);
    done.set_value(1);
    threads::jthread beside([] {});
    threads::thread worker([] {});
    worker.join();
    owner = std::this_thread::get_id();
    auto const later = threads::async([] { return 2; });
    return threads::get_result(result) + static_cast<int>(std::thread::hardware_concurrency());
}
}  // namespace a
"""


@unittest.skipIf(load_libclang(DEFAULT_LIBCLANG) is None, "libclang (python3-clang-14) is not installed")
class StdSyncCheckTest(CheckedTreeTest):
    checker = CHECKER
    include_folders = ("lib/vendor_sdk/include", "lib/a/include")

    def setUp(self):
        super().setUp()
        for path, text in VENDOR.items():
            self.write(path, text)

    def check(self, allowed="lib/vendor_sdk | stands in for a vendor's code\n"):
        return self.run_check(allowed)

    def test_every_planted_form_fails_on_its_line_and_the_library_own_forms_pass(self):
        expected = []
        for _, path, code, line, failure in FAULTS:
            self.write(path, PREAMBLE + code)
            expected.append(f"{path}:{PREAMBLE_LINES + line}: {failure}")
        self.write("lib/a/src/uses_pool.cpp", "#include \"a/pool.hpp\"\n")
        self.write("lib/a/src/own.cpp", OWN_FORMS)
        self.write("lib/a/src/kernels/scale.cu", "std::mutex kernel_mutex;\n// std::thread in a comment\n")
        expected.append(f"lib/a/src/kernels/scale.cu:1: a std synchronisation type; {TAKE_OWN}")
        self.write("lib/a/tests/a_test.cpp", PREAMBLE + "std::mutex m;\nstd::thread t;\n")
        code, lines = self.check()
        self.assertEqual(code, 1, lines)
        for name, expected_line in zip([fault[0] for fault in FAULTS] + ["a CUDA source"], expected):
            with self.subTest(name):
                self.assertIn(expected_line, lines)
        self.assertEqual(sorted(lines[:-1]), sorted(expected))
        self.assertEqual(lines[-1], f"std_sync: {len(expected)} failure(s)")

    def test_the_std_types_pass_only_in_an_allowed_folder_with_its_reason(self):
        code, lines = self.check()
        self.assertEqual(code, 0, lines)
        code, lines = self.check("lib/vendor_sdk\n")
        self.assertEqual(lines[0], "lib/vendor_sdk: listed without a reason", lines)
        self.assertIn("lib/vendor_sdk/src/camera.cpp:4: lock holds a std::mutex; " + TAKE_OWN, lines)
        self.assertEqual(code, 1, lines)

    def test_a_unit_libclang_cannot_parse_fails(self):
        self.write("lib/a/src/broken.cpp", "int broken( {\n")
        code, lines = self.check()
        self.assertEqual(code, 1, lines)
        self.assertTrue(lines[0].startswith("lib/a/src/broken.cpp: libclang could not check it:"), lines)

    def test_the_sources_the_build_compiles_in_a_batch_are_checked_each(self):
        _, path, code, line, failure = FAULTS[0]
        self.write(path, PREAMBLE + code)
        self.write("lib/a/src/own.cpp", OWN_FORMS)
        self.units = []
        batch = "build/lib/a/CMakeFiles/hspex_a.dir/Unity/unity_0_cxx.cxx"
        (self.root / batch).parent.mkdir(parents=True)
        (self.root / batch).write_text(f'/* generated by CMake */\n\n#include "{self.root / path}"\n\n'
                                       f'#include "{self.root / "lib/a/src/own.cpp"}"\n\n')
        self.units.append(batch)
        code, lines = self.check()
        self.assertEqual(lines, [f"{path}:{PREAMBLE_LINES + line}: {failure}", "std_sync: 1 failure(s)"])
        self.assertEqual(code, 1)


class StdSyncSkipTest(unittest.TestCase):
    def test_without_libclang_the_check_is_skipped(self):
        with tempfile.TemporaryDirectory() as scratch:
            commands = Path(scratch) / "compile_commands.json"
            commands.write_text("[]")
            result = subprocess.run([sys.executable, str(CHECKER), "--root", scratch, "--compile-commands",
                                     str(commands), "--libclang", str(Path(scratch) / "no-libclang.so")],
                                    capture_output=True, text=True)
        self.assertEqual(result.returncode, 77, result.stdout)
        self.assertIn("libclang is not installed", result.stdout)


if __name__ == "__main__":
    unittest.main()
