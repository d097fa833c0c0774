#!/usr/bin/env python3
"""The program that ships is g++'s whatever compiler the environment names:
`make release` (which install, run and compare build on) and the native
target of scripts/dist configure their build with g++ though CXX and CC
name clang. Each configure runs for real into a temporary folder."""

import importlib.machinery
import importlib.util
import os
import pathlib
import shutil
import subprocess
import tempfile
import types
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
ELSEWHERE = {"CXX": "clang++", "CC": "clang"}


def configured_compiler(command, build_dir):
    """Runs the configure `command` (a shell line or an argument list) with
    ELSEWHERE in the environment; gives the real path of the C++ compiler
    its cache holds."""
    env = dict(os.environ, **ELSEWHERE)
    run = subprocess.run(command, shell=isinstance(command, str), cwd=ROOT, env=env, capture_output=True,
                         text=True, timeout=600, check=False)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    for line in (pathlib.Path(build_dir) / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_CXX_COMPILER:"):
            return os.path.realpath(shutil.which(line.split("=", 1)[1]) or line.split("=", 1)[1])
    raise AssertionError("no CMAKE_CXX_COMPILER in the cache")


def load_dist():
    loader = importlib.machinery.SourceFileLoader("dist_script", str(ROOT / "scripts" / "dist"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


class ReleaseCompiler(unittest.TestCase):
    gxx = os.path.realpath(shutil.which("g++"))

    def test_make_release(self):
        with tempfile.TemporaryDirectory() as build:
            plan = subprocess.run(["make", "-n", "release", f"BUILD={build}"], cwd=ROOT, capture_output=True,
                                  text=True, env=dict(os.environ, **ELSEWHERE), check=True).stdout
            # The configure line, its continuation lines joined.
            configure = plan.replace("\\\n", " ").splitlines()
            configure = next(line for line in configure if line.startswith("cmake -S"))
            self.assertEqual(configured_compiler(configure, f"{build}/release"), self.gxx)

    def test_dist_native_target(self):
        dist = load_dist()
        args = types.SimpleNamespace(version="0.0.1", feed_base="")
        with tempfile.TemporaryDirectory() as build:
            command = dist.configure_command(dist.NATIVE, args, dist.DEFAULT_PUBLIC_KEY, build)
            self.assertEqual(configured_compiler(command, build), self.gxx)


if __name__ == "__main__":
    unittest.main()
