#!/usr/bin/env python3
"""The format check on a small tree: a formatted file passes, a misformatted one fails by name; only clang-format 14
formats it."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check_format.py"
STYLE = Path(__file__).resolve().parents[2] / ".clang-format"
sys.path.insert(0, str(CHECKER.parent))
from check_format import find_clang_format  # noqa: E402

SKIPPED = 77


@unittest.skipIf(find_clang_format(["clang-format-14", "clang-format"]) is None, "clang-format 14 is not installed")
class FormatCheckTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = Path(scratch.name)
        shutil.copy(STYLE, self.root / ".clang-format")
        self.write("lib/a/src/good.cpp", "namespace a {\n\nint twice(int value) { return 2 * value; }\n\n}  // namespace a\n")

    def write(self, path, text):
        (self.root / path).parent.mkdir(parents=True, exist_ok=True)
        (self.root / path).write_text(text)

    def check(self):
        result = subprocess.run([sys.executable, str(CHECKER), "--root", str(self.root)], capture_output=True,
                                text=True)
        return result.returncode, result.stdout.splitlines()

    def test_formatted_tree_passes(self):
        code, lines = self.check()
        self.assertEqual(code, 0, lines)

    def test_misformatted_file_fails_by_name(self):
        self.write("lib/a/src/bad.cpp", "int   twice( int value ){\nreturn 2*value;}\n")
        code, lines = self.check()
        self.assertEqual(code, 1, lines)
        self.assertEqual(lines, ["lib/a/src/bad.cpp: not formatted (clang-format -i formats it)",
                                 "format: 1 file(s) not formatted"])


class FormatVersionTest(unittest.TestCase):
    """Stand-ins for clang-format that tell their version and find every file formatted."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = Path(scratch.name)
        self.bin = self.root / "bin"
        self.bin.mkdir()
        (self.root / "lib/a/src").mkdir(parents=True)
        (self.root / "lib/a/src/good.cpp").write_text("int a;\n")

    def install(self, name, version):
        program = self.bin / name
        program.write_text(f"#!/bin/sh\n[ \"$1\" = --version ] && echo 'Debian clang-format version {version} '\n"
                           f"echo {name} >> {self.root / 'used'}\nexit 0\n")
        program.chmod(0o755)

    def check(self):
        result = subprocess.run([sys.executable, str(CHECKER), "--root", str(self.root)], capture_output=True,
                                text=True, env={**os.environ, "PATH": str(self.bin)})
        used = (self.root / "used").read_text().split() if (self.root / "used").exists() else []
        return result.returncode, result.stdout.splitlines(), used

    def test_only_version_14_formats(self):
        cases = [
            ("another version on the path", {"clang-format": "15.0.7"}, SKIPPED, None),
            ("a clang-format of version 14", {"clang-format": "14.0.6"}, 0, "clang-format"),
            ("clang-format-14 beside another clang-format", {"clang-format": "15.0.7", "clang-format-14": "14.0.6"}, 0,
             "clang-format-14"),
            ("none at all", {}, SKIPPED, None),
        ]
        for name, installed, code, runs in cases:
            with self.subTest(name):
                for program in self.bin.iterdir():
                    program.unlink()
                (self.root / "used").unlink(missing_ok=True)
                for program, version in installed.items():
                    self.install(program, version)
                result, lines, used = self.check()
                self.assertEqual(result, code, lines)
                if runs is None:
                    self.assertEqual(lines, ["clang-format 14 is not installed (none of clang-format-14, clang-format "
                                             "is version 14): the format is not checked"])
                else:
                    # The program that formats is the one of version 14, asked for its version first.
                    self.assertEqual(set(used), {runs}, used)


if __name__ == "__main__":
    unittest.main()
