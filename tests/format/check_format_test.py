#!/usr/bin/env python3
"""The format check on a small tree: a formatted file passes, a misformatted one fails by name."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check_format.py"
STYLE = Path(__file__).resolve().parents[2] / ".clang-format"


@unittest.skipIf(shutil.which("clang-format") is None, "clang-format is not installed")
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


if __name__ == "__main__":
    unittest.main()
