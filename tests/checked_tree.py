"""A scratch tree of the library's layout for the tests of the checks that parse it with clang: the sources a test
writes, a compile_commands.json for its C++ units as the build writes them, and a run of the check over the tree."""

import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

THREADS_INCLUDE = Path(__file__).resolve().parents[1] / "lib" / "utils_threads" / "include"


class CheckedTreeTest(unittest.TestCase):
    """Each test starts with an empty tree in `root`; `run_check` runs `checker` over the units written so far."""

    checker = None  # the check's script
    include_folders = ()  # of the tree, searched besides the threads module's headers

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = Path(scratch.name)
        self.units = []

    def write(self, path, text):
        (self.root / path).parent.mkdir(parents=True, exist_ok=True)
        (self.root / path).write_text(text)
        if path.endswith(".cpp"):
            self.units.append(path)

    def run_check(self, allowed):
        """The check's exit status and lines of output, with `allowed` as its allow-list."""
        build = self.root / "build"
        build.mkdir(exist_ok=True)
        includes = " ".join([f"-I{THREADS_INCLUDE}", *(f"-I{self.root / folder}" for folder in self.include_folders)])
        # As the build writes them, with a flag only gcc takes.
        commands = [{"directory": str(build), "file": str(self.root / unit),
                     "command": f"/usr/bin/c++ {includes} -fvect-cost-model=dynamic -Wall -std=c++20 "
                                f"-o {unit}.o -c {self.root / unit}"} for unit in self.units]
        (build / "compile_commands.json").write_text(json.dumps(commands))
        (self.root / "allowed.txt").write_text(allowed)
        result = subprocess.run([sys.executable, str(self.checker), "--root", str(self.root), "--compile-commands",
                                 str(build / "compile_commands.json"), "--allowed", str(self.root / "allowed.txt")],
                                capture_output=True, text=True)
        return result.returncode, result.stdout.splitlines()
