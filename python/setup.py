"""Builds kavo._kavo from the codec's sources in ../codec and the binding.

The version is the project's, read from the top CMakeLists.txt, which also
fills kavo/kavo_version.h from codec/version/kavo_version.h.in as the CMake
build does. Every build compiles all sources afresh (in parallel, KAVO_JOBS
jobs, default up to 8), since the codec's headers are not tracked as
dependencies of its objects.
"""
import os
import re
from multiprocessing.pool import ThreadPool
from pathlib import Path

import pybind11
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CODEC = ROOT / "codec"

if not (CODEC / "include" / "kavo" / "kavo_c.h").is_file():
    raise SystemExit(
        f"kavo: the codec's sources are missing ({CODEC}); build from a checkout of the "
        "whole repository, e.g. pip install --no-build-isolation ./python")


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*kavo\s+VERSION\s+(\d+)\.(\d+)\.(\d+)", text)
    if not match:
        raise SystemExit("kavo: no 'project(kavo VERSION x.y.z' line in CMakeLists.txt")
    return match.groups()


VERSION = project_version()


def jobs():
    wanted = os.environ.get("KAVO_JOBS")
    if wanted and wanted.isdigit() and int(wanted) > 0:
        return int(wanted)
    return max(1, min(8, os.cpu_count() or 1))


class BuildExt(build_ext):
    def finalize_options(self):
        super().finalize_options()
        self.force = True

    def build_extensions(self):
        generated = Path(self.build_temp) / "generated"
        header = generated / "kavo" / "kavo_version.h"
        header.parent.mkdir(parents=True, exist_ok=True)
        text = (CODEC / "version" / "kavo_version.h.in").read_text()
        major, minor, patch = VERSION
        for name, value in (("PROJECT_VERSION_MAJOR", major), ("PROJECT_VERSION_MINOR", minor),
                            ("PROJECT_VERSION_PATCH", patch),
                            ("PROJECT_VERSION", ".".join(VERSION))):
            text = text.replace(f"@{name}@", value)
        header.write_text(text)
        # The module exports its init function and the C interface only (the
        # benchmark reaches the latter through ctypes); its own calls bind
        # inside it, whatever else the process has loaded.
        script = Path(self.build_temp) / "exports.map"
        script.write_text("{\n  global:\n    PyInit__kavo;\n    kavo_*;\n  local: *;\n};\n")
        for ext in self.extensions:
            ext.include_dirs.insert(0, str(generated))
            ext.extra_link_args += [f"-Wl,--version-script={script}", "-Wl,-Bsymbolic"]
        self.compiler.compile = parallel_compile.__get__(self.compiler)
        super().build_extensions()


def parallel_compile(self, sources, output_dir=None, macros=None, include_dirs=None, debug=0,
                     extra_preargs=None, extra_postargs=None, depends=None):
    macros, objects, extra_postargs, pp_opts, build = self._setup_compile(
        output_dir, macros, include_dirs, sources, depends, extra_postargs)
    cc_args = self._get_cc_args(pp_opts, debug, extra_preargs)

    def one(obj):
        src, ext = build[obj]
        self._compile(obj, src, ext, cc_args, extra_postargs, pp_opts)

    with ThreadPool(jobs()) as pool:
        pool.map(one, objects)
    return objects


sources = [HERE / "src" / "kavo_module.cpp"]
sources += sorted((CODEC / "src").glob("*.cpp")) + sorted((CODEC / "src" / "dsp").glob("*.cpp"))

extension = Extension(
    "kavo._kavo",
    # Relative to this folder, as setuptools wants them.
    sources=[os.path.relpath(s, HERE) for s in sources],
    include_dirs=[pybind11.get_include(), str(CODEC / "include"), str(CODEC / "src")],
    language="c++",
    # As the library's Release build: the same code and speed as the C++ calls.
    extra_compile_args=["-std=c++20", "-O3", "-DNDEBUG", "-g0", "-fopenmp", "-fvisibility=hidden",
                        "-fvisibility-inlines-hidden"],
    extra_link_args=["-fopenmp"],
)

setup(version=".".join(VERSION), packages=["kavo"], ext_modules=[extension],
      cmdclass={"build_ext": BuildExt})
