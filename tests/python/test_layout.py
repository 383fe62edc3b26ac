"""The source tree keeps the shape ARCHITECTURE.md describes: a folder per
subsystem that includes only the folders below it, no include cycle between
modules, files readable in one sitting, Python.h only in the Python interface, and
comments that name only files that exist."""

import fnmatch
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

# Every folder with the folders it may include, besides itself.
BELOW = {
    "base": set(),
    "runtime": {"base"},
    "language": {"base", "runtime"},
    "output": {"base", "runtime", "language"},
    "core": {"base", "runtime", "language", "output"},
    "flatten": {"base", "runtime", "language", "output", "core"},
    "line_driver": {"base", "runtime", "language", "output", "core"},
    "program": {"base", "runtime", "language", "output", "core", "flatten", "line_driver"},
    "worker": {"base", "runtime", "language", "output", "core", "flatten", "line_driver",
               "program"},
    "arrow_export": {"base", "runtime", "language", "output"},
    "python": {"base", "runtime", "language", "output", "core", "flatten", "line_driver",
               "program", "worker", "arrow_export"},
}
MAX_LINES = 700
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)

pytestmark = pytest.mark.skipif(not SRC.is_dir(), reason="needs the source tree")


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".hpp", ".cpp", ".def"))


def includes(path):
    return INCLUDE.findall(path.read_text())


def test_every_file_sits_in_a_known_folder_with_its_own_cmakelists():
    folders = {p.relative_to(SRC).parts[0] for p in sources()}
    assert folders == set(BELOW)
    for folder in BELOW:
        assert (SRC / folder / "CMakeLists.txt").is_file(), folder


def test_includes_name_existing_files_and_never_run_upward():
    upward = []
    for path in sources():
        folder = path.relative_to(SRC).parts[0]
        for name in includes(path):
            assert (SRC / name).is_file(), f"{path.relative_to(SRC)} includes {name}"
            target = name.split("/")[0]
            if target != folder and target not in BELOW[folder]:
                upward.append(f"{path.relative_to(SRC)} -> {name}")
    assert not upward


def test_modules_include_each_other_without_a_cycle():
    # A module is a header with the source of the same name; a header named
    # X_internal, and a source without a header of its own (one topic of a
    # module spread over several files), belong to the module they serve:
    # the one named by the first header of their own folder they include.
    def stem(name):
        plain = str(pathlib.PurePosixPath(name).with_suffix(""))
        return plain.removesuffix("_internal")

    def module(path):
        name = path.relative_to(SRC).as_posix()
        if path.suffix == ".cpp" and not path.with_suffix(".hpp").is_file():
            folder = path.relative_to(SRC).parts[0] + "/"
            own = [n for n in includes(path) if n.startswith(folder)]
            if own:
                return stem(own[0])
        return stem(name)

    graph = {}
    for path in sources():
        here = module(path)
        graph.setdefault(here, set()).update(
            stem(n) for n in includes(path) if stem(n) != here)
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                pytest.fail("include cycle: " + " -> ".join(trail + [node, nxt]))
            if nxt not in state:
                visit(nxt, trail + [node])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [])


def test_files_are_readable_in_one_sitting():
    long = {str(p.relative_to(SRC)): n for p in sources()
            if (n := p.read_text().count("\n")) > MAX_LINES}
    assert not long


def test_only_the_python_interface_includes_python_h():
    found = [str(p.relative_to(SRC)) for p in sources()
             if re.search(r'#include [<"]Python\.h[>"]', p.read_text())
             and p.relative_to(SRC).parts[0] != "python"]
    assert not found


# A file named in a comment: a path or a name with one of these endings, or
# a pattern of them ("python/*.cpp").
FILE_NAMED = re.compile(r"(?<![\w/.*-])((?:[\w*.-]+/)*[\w*-]+\.(?:cpp|hpp|def|py|pyi|md|txt|toml|supp))\b")
ROOT = SRC.parent


def comments(path):
    """The comment text of each line of a C++, Python or CMake file."""
    mark = "//" if path.suffix in (".cpp", ".hpp", ".def") else "#"
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if line.lstrip().startswith("#include"):
            continue
        if mark in line:
            yield number, line.split(mark, 1)[1]


def test_comments_name_only_files_that_exist():
    tracked = [p for p in ROOT.rglob("*")
               if p.is_file() and not {".git", ".venv"} & set(p.parts)
               and not p.relative_to(ROOT).parts[0].startswith("build")]
    paths = {p.relative_to(ROOT).as_posix() for p in tracked}

    def exists(named):
        # a path from the root, from src/ or tests/, or the end of one
        return any(fnmatch.fnmatch(p, pattern) for p in paths
                   for pattern in (named, "src/" + named, "tests/" + named, "*/" + named))

    readable = [p for folder in ("src", "tests", "fuzz", "bench", "python")
                for p in (ROOT / folder).rglob("*")
                if p.suffix in (".cpp", ".hpp", ".def", ".py", ".pyi")
                or p.name == "CMakeLists.txt"]
    missing = [f"{p.relative_to(ROOT)}:{n}: {named}"
               for p in sorted(readable) if p.is_file()
               for n, text in comments(p) for named in FILE_NAMED.findall(text)
               if not exists(named)]
    assert not missing
