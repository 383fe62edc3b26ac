"""The package follows Python's conventions: its version comes from the
distribution's metadata, its type information checks the README's examples
and flags wrong calls, and NcError crosses pickle and process pools."""

import ast
import concurrent.futures
import copy
import copyreg
import inspect
import json
import multiprocessing
import os
import pathlib
import pickle
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
from importlib import metadata

import pytest

import kelvane
from kelvane import NcError, _internal
from test_readme import examples

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "python" / "kelvane"
STUB = SOURCE / "_internal.pyi"
# the directory the package under test is imported from (a link is not followed)
PACKAGE = pathlib.Path(kelvane.__file__).absolute().parent
PROJECT_VERSION = tomllib.loads(
    (ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["version"]
UNKNOWN = "0+unknown"
# a generous bound for child processes, never a timing check
TIMEOUT = 600


def imported_from_site_packages():
    """Whether kelvane is the copy installed into this interpreter's environment."""
    environment = {pathlib.Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
    return PACKAGE.resolve().parent in environment


# ---------------------------------------------------------------------------
# __version__

def test_version_is_the_projects_when_installed():
    version = kelvane.__version__
    assert kelvane.__version__ is version  # read once
    assert "__version__" in dir(kelvane)
    if imported_from_site_packages():
        assert version == PROJECT_VERSION == metadata.version("kelvane")
    else:
        assert version in (PROJECT_VERSION, UNKNOWN)


def write_dist_info(where, version, direct_url=None):
    info = where / f"kelvane-{version}.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: kelvane\nVersion: {version}\n")
    if direct_url is not None:
        (info / "direct_url.json").write_text(json.dumps(direct_url))


# (case, where the distribution's metadata is, what it says, the version expected);
# the package itself is a copy of the one under test in site/
VERSION_CASES = [
    ("no distribution ahead of the environment's", None, None, UNKNOWN),
    ("its own distribution", "site", None, "9.8.7"),
    ("an editable install of its tree", "meta", "site", "9.8.7"),
    ("an editable install of another tree", "meta", "elsewhere", UNKNOWN),
    ("a distribution of another copy", "meta", None, UNKNOWN),
]


@pytest.mark.parametrize("case, dist_dir, editable_of, expected", VERSION_CASES,
                         ids=[c[0] for c in VERSION_CASES])
def test_version_comes_from_the_metadata_of_the_imported_copy(tmp_path, case, dist_dir,
                                                              editable_of, expected):
    site = tmp_path / "site"
    (site / "kelvane").mkdir(parents=True)
    for f in PACKAGE.iterdir():
        if f.suffix == ".py":
            shutil.copy(f, site / "kelvane" / f.name)  # a copy: a link would lead back
        elif f.name.startswith("_internal") and f.suffix == ".so":
            (site / "kelvane" / f.name).symlink_to(f)
    # a repaired wheel keeps the libraries the extension needs beside the package
    libs = PACKAGE.parent / "kelvane.libs"
    if libs.is_dir():
        (site / "kelvane.libs").symlink_to(libs)
    if dist_dir is not None:
        url = None if editable_of is None else {
            "url": (tmp_path / editable_of).as_uri(), "dir_info": {"editable": True}}
        write_dist_info(tmp_path / dist_dir, "9.8.7", url)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site), str(tmp_path / "meta")]))
    code = "import kelvane; print(kelvane.__file__, kelvane.__version__)"
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(site / "kelvane" / "__init__.py"), expected]


def test_installed_package_carries_its_type_information():
    if not imported_from_site_packages():
        pytest.skip("kelvane is not imported from its installed distribution")
    files = {str(f) for f in metadata.files("kelvane") or ()}
    assert {"kelvane/py.typed", "kelvane/_internal.pyi", "kelvane/_errors.py"} <= files


# ---------------------------------------------------------------------------
# Type information

MYPY_CONFIG = """\
[mypy]
# the dataframe libraries without type information of their own
[mypy-pandas.*,pyarrow.*]
ignore_missing_imports = True
"""

EXACT_TYPES = """\
from typing import Any, assert_type

from typing_extensions import CapsuleType

import kelvane

for line, row in kelvane.nc_to_rows("G1 X1\\n"):
    assert_type(line, int)
    assert_type(row, dict[str, Any])
for with_variables in kelvane.nc_to_rows("R1=2\\n", include_variables=True):
    assert_type(with_variables, tuple[int, dict[str, Any], dict[str, float]])
for positional in kelvane.nc_to_rows("R1=2\\n", None, None, None, 10, True, True):
    assert_type(positional, tuple[int, dict[str, Any], dict[str, float]])
for without in kelvane.nc_to_rows("R1=2\\n", include_variables=False, forward_fill=None):
    assert_type(without, tuple[int, dict[str, Any]])


def either(flag: bool) -> None:
    for item in kelvane.nc_to_rows("R1=2\\n", include_variables=flag):
        assert_type(item, tuple[int, dict[str, Any]] | tuple[int, dict[str, Any], dict[str, float]])


batches = kelvane.nc_to_batches("G1 X1\\n", 10, axis_identifiers=("X", "Y"), extra_axes=["W"],
                                axis_index_map={"X": 0}, flatten_tolerance=1,
                                include_line_numbers=True, include_variables=True)
for batch in batches:
    assert_type(batch.__arrow_c_array__(), tuple[CapsuleType, CapsuleType])
    assert_type(batch.__arrow_c_array__(requested_schema=None), tuple[CapsuleType, CapsuleType])
names: list[str] | None = batches.variable_names
state = batches.state
if state is not None:
    axes: dict[str, float] = state["axes"]
    rotation: list[list[float]] = state["rotation"]
    strings: dict[str, str] = state["string_table"]

try:
    next(kelvane.nc_to_rows("X=R9\\n"))
except kelvane.NcError as err:
    assert_type(err.kind, str)
    assert_type(err.line, int | None)
    assert_type(err.column, int | None)
    assert_type(err.context, str | None)
    assert_type(err.line_text, str | None)
assert_type(kelvane.__version__, str)
"""

# The prelude of the file of wrong calls, then one wrong statement a line:
# (statement, what mypy says of it)
WRONG_PRELUDE = """\
import kelvane

rows = kelvane.nc_to_rows("X1")
batches = kelvane.nc_to_batches("X1")
err = kelvane.NcError("message")
"""
WRONG_CALLS = [
    ('kelvane.nc_to_batches("X1", batch_size="10")',
     'Argument "batch_size" to "nc_to_batches" has incompatible type "str"; expected "int | None"'),
    ('kelvane.nc_to_rows(b"X1")',
     'No overload variant of "nc_to_rows" matches argument type "bytes"'),
    ('kelvane.nc_to_rows("X1", iteration_limit=1.5)', 'No overload variant of "nc_to_rows"'),
    ('kelvane.nc_to_batches("X1", axis_index_map={"X": "0"})',
     'Dict entry 0 has incompatible type'),
    ('kelvane.nc_to_batches("X1", forward_fill=False)',
     'Unexpected keyword argument "forward_fill"'),
    ('kelvane.nc_to_batches("X1", extra_axes=[1])', 'List item 0 has incompatible type "int"'),
    ('for line, row in kelvane.nc_to_rows("X1", include_variables=True): pass',
     'Too many values to unpack (2 expected, 3 provided)'),
    ('rows.state["axis"]', 'TypedDict "_FinalState" has no key "axis"'),
    ('next(batches).num_rows', '"ArrowBatch" has no attribute "num_rows"'),
    ('err.line + 1', 'Unsupported operand types for + ("None" and "int")'),
    ('kelvane.nc_to_row("X1")', 'Module has no attribute "nc_to_row"'),
]
# mypy's report: path:line: error: text
REPORT = re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+): (?P<severity>error|note): (?P<text>.*)$",
                    re.M)


def mypy(tmp_path, files):
    """mypy --strict on the files (name -> text), the package's types read
    from this tree: the report's (file, line, text) of each error."""
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    (tmp_path / "mypy.ini").write_text(MYPY_CONFIG)
    env = dict(os.environ, MYPYPATH=str(SOURCE.parent))
    # mypy reads the stubs and loads no module of the package
    for name in ("LD_PRELOAD", "PYTHONPATH", "PYTHONMALLOC"):
        env.pop(name, None)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", "mypy.ini",
         "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", "--no-pretty",
         "--show-traceback", *files],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode in (0, 1), run.stdout + run.stderr
    errors = [(m["file"], int(m["line"]), m["text"]) for m in REPORT.finditer(run.stdout)
              if m["severity"] == "error"]
    assert run.returncode == (1 if errors else 0), run.stdout + run.stderr
    return errors


def test_readme_examples_and_exact_types_check_clean_under_strict_mypy(tmp_path):
    files = {f"readme_{i}.py": code for i, (code, _) in enumerate(examples(), 1)}
    files["exact_types.py"] = EXACT_TYPES
    assert mypy(tmp_path, files) == []


def test_wrong_calls_are_flagged_by_mypy(tmp_path):
    prelude = WRONG_PRELUDE.count("\n")
    text = WRONG_PRELUDE + "".join(f"{statement}\n" for statement, _ in WRONG_CALLS)
    errors = mypy(tmp_path, {"wrong.py": text})
    assert {file for file, _, _ in errors} == {"wrong.py"}, errors
    by_line = {}
    for _, line, message in errors:
        by_line.setdefault(line, []).append(message)
    for i, (statement, expected) in enumerate(WRONG_CALLS, prelude + 1):
        assert any(expected in m for m in by_line.pop(i, [])), (statement, errors)
    assert not by_line, f"errors on lines without a wrong call: {by_line}"


def test_stubs_match_the_module():
    """mypy's stubtest: every name, parameter and default of the stubs is the
    module's, and the module has nothing the stubs miss."""
    env = dict(os.environ, MYPYPATH=str(SOURCE.parent), PYTHONPATH=str(PACKAGE.parent))
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "kelvane._internal"],
                         cwd=ROOT, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode == 0, run.stdout + run.stderr


def stub_functions():
    """Every function of the stubs (each overload), with the class it is in."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield None, node
        elif isinstance(node, ast.ClassDef):
            yield from ((node.name, f) for f in node.body if isinstance(f, ast.FunctionDef))


def test_every_parameter_is_documented_in_the_stubs():
    checked = set()
    for owner, node in stub_functions():
        params = [a.arg for a in node.args.args + node.args.kwonlyargs if a.arg != "self"]
        if not params:
            continue
        doc = ast.get_docstring(node)
        assert doc, f"{node.name}: no docstring"
        assert "\nArgs:\n" in doc, f"{node.name}: no Args section"
        args = doc.split("\nArgs:\n", 1)[1].split("\n\n", 1)[0]
        documented = re.findall(r"^    (\w+): \S", args, re.M)
        assert documented == params, f"{owner}.{node.name}: documented {documented}"
        if owner is None:  # an entry function: its parameters and defaults are the module's
            runtime = inspect.signature(getattr(_internal, node.name)).parameters
            assert params == list(runtime), node.name
            positional = node.args.args[len(node.args.args) - len(node.args.defaults):]
            defaults = zip(positional + node.args.kwonlyargs,
                           node.args.defaults + node.args.kw_defaults)
            for arg, default in defaults:
                if default is not None:
                    expected = runtime[arg.arg].default
                    assert ast.literal_eval(default) == expected, (node.name, arg.arg)
        checked.add(node.name)
    assert {"nc_to_rows", "nc_to_batches", "__arrow_c_array__"} <= checked


# ---------------------------------------------------------------------------
# NcError across pickle and processes

# (program, arguments) of runs that fail: located with a line text; with a
# column and a context; without any location
FAILING_RUNS = [
    ("G1 X1\nX=R9\n", {}),
    ("G1 X1\nY=(1+\n", {}),
    ("WHILE 1\nX1\nENDWHILE\n", {"iteration_limit": 3}),
]


def run_to_error(program, kwargs):
    """Runs the program; its NcError is raised (a task of the process pool)."""
    list(kelvane.nc_to_rows(program, **kwargs))


def raise_error(err):
    raise err


def error_of(program, kwargs):
    with pytest.raises(NcError) as info:
        run_to_error(program, kwargs)
    return info.value


def made_errors():
    """Errors made by hand: no attributes at all; every location attribute
    None; a note added."""
    bare = NcError("no attributes")
    unlocated = NcError("no location")
    unlocated.kind, unlocated.line, unlocated.column = "loop_limit", None, None
    unlocated.context = unlocated.line_text = None
    noted = NcError("noted", "second argument")
    noted.kind, noted.line, noted.column, noted.context, noted.line_text = (
        "parse_context", 3, 7, "line parsing", "Y=(1+")
    noted.add_note("while converting part.nc")
    return [bare, unlocated, noted]


def all_errors():
    return [error_of(p, k) for p, k in FAILING_RUNS] + made_errors()


def described(err):
    """What an error carries: class, arguments, message and attributes."""
    return type(err), err.args, str(err), vars(err)


ROUND_TRIPS = {f"pickle protocol {p}": (lambda e, p=p: pickle.loads(pickle.dumps(e, p)))
               for p in range(pickle.HIGHEST_PROTOCOL + 1)}
ROUND_TRIPS.update({"copy": copy.copy, "deepcopy": copy.deepcopy})


@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_error_survives_pickle_and_copy(round_trip):
    errors = all_errors()
    assert [vars(e).get("kind") for e in errors] == [
        "undefined_variable", "parse_context", "loop_limit", None, "loop_limit", "parse_context"]
    for err in errors:
        again = round_trip(err)
        assert again is not err
        assert described(again) == described(err)
        assert isinstance(again, ValueError)


def test_error_class_keeps_its_name_and_docstring():
    assert NcError is _internal.NcError
    assert (NcError.__module__, NcError.__qualname__, NcError.__bases__) == (
        "_internal", "NcError", (ValueError,))
    assert NcError.__doc__ == (
        "NC parse/interpret error. Subclasses ValueError (so `except ValueError` still catches "
        "it) and carries the error's source location as data: the `line`, `column`, `context`, "
        "and `line_text` attributes (each an int / str, or None when not applicable), plus a "
        "stable `kind` string discriminating the error class (e.g. 'unexpected_axis', "
        "'undefined_variable') for branching without matching the message. `str(err)` is the "
        "full formatted message as before.")
    # the package's reducer does the pickling; the class has no methods of its own
    assert NcError in copyreg.dispatch_table
    assert not {"__reduce__", "__reduce_ex__", "__getstate__", "__setstate__"} & set(vars(NcError))


def child_env():
    """The environment of a child that imports this very package."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(PACKAGE.parent)] + [p for p in [os.environ.get("PYTHONPATH")] if p]))


FRESH_LOAD = """\
import pickle, sys
assert "kelvane" not in sys.modules
errors = pickle.load(sys.stdin.buffer)
import kelvane
print(repr([(type(e) is kelvane.NcError, e.args, vars(e)) for e in errors]))
"""


def test_error_unpickles_in_a_new_interpreter_that_has_not_imported_the_package():
    errors = all_errors()
    run = subprocess.run([sys.executable, "-c", FRESH_LOAD], input=pickle.dumps(errors),
                         capture_output=True, env=child_env(), timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr.decode()
    assert ast.literal_eval(run.stdout.decode()) == [(True, e.args, vars(e)) for e in errors]


def test_error_crosses_a_process_pool():
    """A worker process's NcError reaches the caller whole, from a failing run
    in the worker and from an error sent to it."""
    spawn = multiprocessing.get_context("spawn")  # no fork of a process with threads
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=spawn) as pool:
        runs = [(pool.submit(run_to_error, p, k), error_of(p, k)) for p, k in FAILING_RUNS]
        sent = [(pool.submit(raise_error, e), e) for e in made_errors()]
        for future, expected in runs + sent:
            got = future.exception(timeout=TIMEOUT)
            assert described(got) == described(expected)
        with pytest.raises(NcError, match="Undefined variable 'R9'") as info:
            runs[0][0].result()
        assert (info.value.kind, info.value.line, info.value.line_text) == (
            "undefined_variable", 2, "X=R9")
