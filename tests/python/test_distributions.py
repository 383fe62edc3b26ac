"""The package as its users get it.

The repaired wheel of dist/ (`make wheel`) installs into a new virtual
environment, needs no shared library from outside it but the C and C++
runtimes, and runs the README's Python examples there. The source
distribution holds every file a build from it reads.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile

import pytest

from test_readme import examples

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
# the consumers the README's examples use, installed at the tests' pins
CONSUMERS = ("numpy", "pyarrow", "polars", "pandas")
# what a manylinux wheel may take from the system: the C and C++ runtimes
SYSTEM_LIBRARY = re.compile(
    r"(linux-vdso|linux-gate|ld-linux[\w.-]*|libc|libm|libdl|librt|libpthread|libstdc\+\+|libgcc_s)\.so")
# a generous bound for installing and running, never a timing check
TIMEOUT = 900


def clean_env():
    """The environment of a user's shell: nothing points into this tree."""
    env = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONHOME", "PYTHONMALLOC", "VIRTUAL_ENV", "LD_PRELOAD",
                 "LD_LIBRARY_PATH"):
        env.pop(name, None)
    return env


def pins(names):
    """The `name==version` lines of tests/requirements.txt for `names`."""
    found = {}
    for line in (ROOT / "tests" / "requirements.txt").read_text(encoding="utf-8").splitlines():
        name, sep, _ = line.partition("==")
        if sep and name.strip() in names:
            found[name.strip()] = line.strip()
    assert sorted(found) == sorted(names), "a consumer without its pin in tests/requirements.txt"
    return [found[n] for n in names]


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A new venv holding the repaired wheel and the consumers; its python."""
    if os.environ.get("KELVANE_SANITIZED"):
        pytest.skip("the wheel is built from the optimised tree, not the sanitized one")
    wheels = sorted(DIST.glob("kelvane-*-manylinux*.whl"), key=lambda p: p.stat().st_mtime)
    if not wheels:
        pytest.skip("no repaired wheel in dist/: `make wheel` builds it (make test does)")
    home = tmp_path_factory.mktemp("wheel-venv")
    env = clean_env()
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(home)], check=True,
                   env=env, timeout=TIMEOUT)
    python = home / "bin" / "python"
    # this venv's pip installs into the new one: no pip of its own to set up
    install = subprocess.run(
        [sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", "--python", str(python),
         "install", *pins(CONSUMERS), str(wheels[-1])],
        capture_output=True, text=True, env=env, timeout=TIMEOUT)
    assert install.returncode == 0, install.stdout + install.stderr
    yield python
    shutil.rmtree(home, ignore_errors=True)  # a few hundred MB of consumers


def run(python, code):
    return subprocess.run([str(python), "-c", code], cwd=ROOT, capture_output=True, text=True,
                          encoding="utf-8", env=clean_env(), timeout=TIMEOUT)


def test_wheel_is_what_the_new_venv_imports(venv):
    done = run(venv, "import kelvane, kelvane._internal as m; print(kelvane.__file__); print(m.__file__)")
    assert done.returncode == 0, done.stderr
    for path in done.stdout.splitlines():
        assert pathlib.Path(path).is_relative_to(venv.parent.parent), path


def test_wheel_needs_only_the_c_and_cpp_runtimes(venv):
    done = run(venv, "import kelvane._internal as m; print(m.__file__)")
    assert done.returncode == 0, done.stderr
    module = done.stdout.strip()
    ldd = subprocess.run(["ldd", module], capture_output=True, text=True, check=True,
                         env=clean_env(), timeout=TIMEOUT)
    outside = []
    for line in ldd.stdout.splitlines():
        name, _, where = line.strip().partition(" => ")
        path = where.split(" (")[0] if where else name.split(" (")[0]
        if "not found" in where:
            outside.append(line.strip())
        elif not pathlib.Path(path).is_relative_to(venv.parent.parent) and \
                not SYSTEM_LIBRARY.fullmatch(pathlib.Path(name).name.split(".so")[0] + ".so"):
            outside.append(line.strip())
    assert outside == [], f"libraries taken from outside the wheel:\n{ldd.stdout}"


@pytest.mark.parametrize("code, printed", examples())
def test_readme_example_runs_from_the_wheel(venv, code, printed):
    done = run(venv, code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == printed


def test_sdist_holds_every_file_a_build_reads(tmp_path):
    done = subprocess.run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir",
                           str(tmp_path), str(ROOT)],
                          capture_output=True, text=True, env=clean_env(), timeout=TIMEOUT)
    assert done.returncode == 0, done.stdout + done.stderr
    [sdist] = tmp_path.glob("kelvane-*.tar.gz")
    with tarfile.open(sdist) as tar:
        held = {pathlib.PurePosixPath(*pathlib.PurePosixPath(n).parts[1:]).as_posix()
                for n in tar.getnames()}
    # the sources, the package's Python files, what the build backend reads
    needed = {"CMakeLists.txt", "pyproject.toml", "README.md"}
    for folder in ("src", "python/kelvane"):
        for path in (ROOT / folder).rglob("*"):
            if path.is_file() and "__pycache__" not in path.parts and path.suffix not in (".so", ".pyc"):
                needed.add(path.relative_to(ROOT).as_posix())
    assert sorted(needed - held) == []
    # and none of the trees this checkout builds or installs into
    assert sorted(p for p in held if p.split("/")[0] in (".venv", "dist") or p.startswith("build")) == []
