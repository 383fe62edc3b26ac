"""Tiny programs and arguments that would make a run grow without bound: each
runs in a child process under a 2 GB address-space limit (none under the
sanitizer) and must end, within
a generous timeout, with the error (or the rows) given here."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# The child sets the limit, runs the case's code and prints what it ended with:
# {"rows": n} or {"error": type, "kind": ..., "message": ..., "line": ...}.
CHILD = """
import json, os, resource, sys
# the sanitizer's runtime reserves terabytes of address space: no limit there
if os.environ.get("KELVANE_SANITIZED") != "1":
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
import kelvane

def outcome(run):
    try:
        rows = run()
        return {"rows": rows}
    except kelvane.NcError as e:
        return {"error": "NcError", "kind": e.kind, "message": str(e), "line": e.line,
                "line_text": e.line_text}
    except MemoryError:
        return {"error": "MemoryError"}

def count(it):
    return sum(1 for _ in it)
"""

TIMEOUT = 300


def run_child(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", CHILD + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=TIMEOUT, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr


# Programs that end with an error of kind parse_context on `line`, its
# message holding `says`.
FAILING = {
    "for up to inf": (
        "FOR R1=0 TO 1/0\nENDFOR\n", {}, 1,
        "FOR counter 'R1' would count from 0 up to the end value inf and never end"),
    "for up to inf with rows": (
        "R2=1/0\nFOR R1=0 TO R2\nX=R1\nENDFOR\n", {}, 2, "up to the end value inf"),
    "a text doubled in a loop": (
        'DEF STRING[9] STR\nSTR="0123456789"\nR1=0\nWHILE R1<40\nSTR=STR<<STR\nR1=R1+1\n'
        "ENDWHILE\n", {}, 5, "a run holds at most 16777216 bytes of text"),
    "a text grown by SPRINT": (
        'DEF STRING[9] STR\nSTR="A"\nR1=0\nWHILE R1<200\nSTR=SPRINT("%S%1048576D", STR, 1)\n'
        "R1=R1+1\nENDWHILE\n", {}, 5, "a run holds at most 16777216 bytes of text"),
    "array elements written one by one": (
        "R1=0\nWHILE R1<100000000\nBB[R1]=R1\nR1=R1+1\nENDWHILE\n",
        {"iteration_limit": 10**9}, 3, "at most 4194304 array elements per run are supported"),
    "array elements read one by one": (
        "R1=0\nWHILE R1<100000000\nR2=BB[R1]\nR1=R1+1\nENDWHILE\n",
        {"iteration_limit": 10**9, "allow_undefined_variables": True}, 3,
        "at most 4194304 array elements per run are supported"),
}


@pytest.mark.parametrize("case", sorted(FAILING))
def test_a_growing_program_ends_with_an_error(case):
    if case.startswith("array elements") and os.environ.get("KELVANE_SANITIZED") == "1":
        pytest.skip("four million elements take minutes under the sanitizer; the plain run checks them")
    program, options, line, says = FAILING[case]
    result, _ = run_child(f"""
        run = lambda: count(kelvane.nc_to_rows({program!r}, **{options!r}))
        print(json.dumps(outcome(run)))
    """)
    assert result.get("kind") == "parse_context", result
    assert result["line"] == line
    assert says in result["message"]


# Programs whose rows are each heavy but taken one at a time: the rows the
# iterator has taken must not pile up (a DEF of a million-element array
# records a variable change per element, some 40 MB a row; thirty such rows
# kept for the worker to fill again pass the child's limit, lowered to 1 GB
# here). Each ends with its rows.
HEAVY_ROWS = {
    "a large DEF on every pass, with variables": (
        "FOR R1=1 TO 30\nDEF REAL AR[1000000]\nX=R1\nENDFOR\n", {"include_variables": True}, 91),
    "a large DEF on every pass, with variables, not filled": (
        "FOR R1=1 TO 30\nDEF REAL AR[1000000]\nX=R1\nENDFOR\n",
        {"include_variables": True, "forward_fill": False}, 91),
}


@pytest.mark.parametrize("case", sorted(HEAVY_ROWS))
def test_heavy_rows_taken_one_by_one_are_not_held(case):
    if os.environ.get("KELVANE_SANITIZED") == "1":
        pytest.skip("no address-space limit under the sanitizer")
    program, options, rows = HEAVY_ROWS[case]
    result, _ = run_child(f"""
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        run = lambda: count(kelvane.nc_to_rows({program!r}, **{options!r}))
        print(json.dumps(outcome(run)))
    """)
    assert result == {"rows": rows}


# One line of millions of words, some 100 bytes each when decoded or parsed:
# by the word decoder, by the grammar alone, and words only the grammar reads.
LONG_LINES = {
    "axis words": ('" X1" * 20_000_000', {}),
    "axis words, grammar only": ('" X1" * 20_000_000', {"NC_STAGE1": "0"}),
    "assignments the decoder refuses": ('" R1=SIN(1)" * 7_000_000', {}),
    "inside a structured program": ('" X1" * 20_000_000 + "\\nWHILE 0\\nENDWHILE"', {}),
}


@pytest.mark.parametrize("case", sorted(LONG_LINES))
def test_a_line_of_millions_of_words_fails_without_gigabytes(case):
    words, env = LONG_LINES[case]
    result, _ = run_child(f"""
        os.environ.update({env!r})
        program = "X0\\nG1" + {words} + "\\nX2\\n"
        print(json.dumps(outcome(lambda: count(kelvane.nc_to_rows(program)))))
    """)
    assert result.get("kind") == "parse_context", {k: str(v)[:200] for k, v in result.items()}
    assert result["line"] == 2
    assert "at most 65536 words per block are supported" in result["message"]
    assert len(result["message"]) < 20_000
    assert len(result["line_text"]) < 10_000


def test_an_error_on_a_huge_line_shows_a_window_of_it():
    # CR line ends: the whole text is one line to this dialect
    result, _ = run_child("""
        program = "G1 X1\\r" * 10_000_000 + "G1 X1 )\\r"
        print(json.dumps(outcome(lambda: count(kelvane.nc_to_rows(program)))))
    """)
    assert result.get("kind") == "parse_context", {k: str(v)[:200] for k, v in result.items()}
    assert len(result["message"]) < 10_000
    assert len(result["line_text"]) < 10_000
    assert result["line_text"].startswith("G1 X1\rG1 X1\r")
    assert result["line_text"].endswith(" bytes]")


def test_many_axis_names_are_set_up_in_linear_time():
    # 3e5 names with an index map took minutes when every name was compared
    # with every other
    result, _ = run_child("""
        names = [f"Q{i}" for i in range(300_000)] + ["X"]
        index_map = {f"q{i}": i for i in range(300_000)}
        run = lambda: kelvane.nc_to_rows("X1\\nQ7=2\\n", axis_identifiers=names,
                                         axis_index_map=index_map)
        rows = list(outcome(lambda: list(run()))["rows"])
        print(json.dumps({"rows": rows}))
    """)
    assert result["rows"] == [[1, {"X": 1.0}], [2, {"X": 1.0, "Q7": 2.0}]]


@pytest.mark.parametrize("tolerance", [1e-15, 1e-17, 1e-300])
def test_arc_segments_do_not_fall_below_the_clamp_at_finer_tolerances(tolerance):
    result, stderr = run_child(f"""
        run = lambda: count(kelvane.nc_to_rows("G1 X0 Y0\\nG2 X20 Y0 I10 J0\\n",
                                               flatten_tolerance={tolerance!r}))
        print(json.dumps(outcome(run)))
    """)
    assert result == {"rows": 1 + 100000}
    assert "clamped to 100000" in stderr


def test_an_arc_of_a_nan_radius_is_not_drawn():
    result, stderr = run_child("""
        rows = list(kelvane.nc_to_rows("G1 X0 Y0\\nR1=0/0\\nG2 X20 Y0 CR=R1\\n",
                                       flatten_tolerance=0.01))
        print(json.dumps({"rows": [[line, {k: str(v) for k, v in cells.items()}]
                                   for line, cells in rows]}))
    """)
    assert result["rows"][-1] == [3, {"gg01_motion": "G2", "X": "20.0", "Y": "0.0", "CR": "nan"}]
    assert len(result["rows"]) == 2
    assert "CR radius NaN is not a finite number" in stderr
