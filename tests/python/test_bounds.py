"""Small programs must not take the machine: declared arrays. Large texts
must not break batches: a column's texts stay within Arrow's 32-bit
offsets."""

import contextlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

from kelvane import NcError, nc_to_batches, nc_to_rows

# Peak memory per declared element, measured in a fresh interpreter: a map
# entry per element took about 380 bytes; the dense store takes a few tens.
CHILD = textwrap.dedent(
    """
    import resource, sys
    import kelvane
    call = getattr(kelvane, sys.argv[1])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in call("DEF REAL A[4194303]\\n"):
        pass
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print((after - before) * 1024 // 4194304)
    """
)


@pytest.mark.parametrize("call", ["nc_to_rows", "nc_to_batches"])
def test_declared_elements_take_little_memory(call):
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, call], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) < 150


# A DEF repeated in a loop while nobody reads yet: its rows would hold only
# variable changes, which a consumer without include_variables never sees.
# The child waits until the worker has ended or memory has grown by 300 MB.
UNREAD = textwrap.dedent(
    """
    import json, os, resource, time
    import kelvane

    def grown_mb():
        return (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024

    program = "R1=0\\nWHILE R1<3000\\nDEF REAL A[29999]\\nR1=R1+1\\nENDWHILE\\nX1\\n"
    threads = len(os.listdir("/proc/self/task"))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    it = kelvane.nc_to_rows(program, iteration_limit=10**6)
    end = time.monotonic() + 60
    while len(os.listdir("/proc/self/task")) > threads and grown_mb() < 300:
        if time.monotonic() > end:
            break
        time.sleep(0.01)
    finished = len(os.listdir("/proc/self/task")) == threads
    print(json.dumps({"finished": finished, "rows": list(it), "grown_mb": grown_mb()}))
    """
)


def test_rows_of_unread_variable_changes_do_not_fill_the_row_channel():
    proc = subprocess.run([sys.executable, "-c", UNREAD], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["finished"]  # the worker ran to the end without anyone reading
    assert out["rows"] == [[6, {"X": 1.0}]]
    assert out["grown_mb"] < 100


# The same loop for a consumer that asked for the variable changes: every
# row carries 100000 of them, more than the row channel's whole budget, and
# a channel that counted only rows would hold 1024 such rows (gigabytes)
# before the worker waited.
UNREAD_VARIABLES = textwrap.dedent(
    """
    import json, resource, time
    import kelvane

    def grown_mb():
        return (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024

    program = "R1=0\\nWHILE R1<3000\\nDEF REAL A[99999]\\nR1=R1+1\\nENDWHILE\\nX1\\n"
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    it = kelvane.nc_to_rows(program, iteration_limit=10**6, include_variables=True)
    end = time.monotonic() + 3
    while time.monotonic() < end and grown_mb() < 300:
        time.sleep(0.01)
    grown = grown_mb()
    line, row, variables = next(it)
    print(json.dumps({"grown_mb": grown, "first": [line, row, len(variables)]}))
    """
)


def test_rows_heavy_with_variable_changes_are_held_back_by_their_weight():
    proc = subprocess.run(
        [sys.executable, "-c", UNREAD_VARIABLES], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["first"] == [1, {}, 1]  # R1=0
    assert out["grown_mb"] < 100


# The same loop in a batch run that keeps the variable changes, its rows
# written on a thread of their own (four pool threads ask for one whatever
# the cores): the rows wait for that thread in chunks, and a chunk of rows
# that each carry a DEF's 100000 changes must go before it is full. Held
# until full, it took some 600 MB here; the events themselves take about 250.
HEAVY_CHUNKS = textwrap.dedent(
    """
    import json, resource
    import kelvane

    program = "R1=0\\nWHILE R1<100\\nDEF REAL A[99999]\\nR1=R1+1\\nENDWHILE\\nX1\\n"
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    it = kelvane.nc_to_batches(program, include_variables=True)
    batches = sum(1 for _ in it)
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024
    print(json.dumps({"grown_mb": grown, "batches": batches, "names": len(it.variable_names)}))
    """
)


def test_batch_rows_heavy_with_variable_changes_do_not_wait_in_full_chunks():
    env = {**os.environ, "RAYON_NUM_THREADS": "4"}
    proc = subprocess.run(
        [sys.executable, "-c", HEAVY_CHUNKS], capture_output=True, text=True, timeout=300, env=env
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["batches"] == 1 and out["names"] == 100001  # R1, A[0] to A[99999]
    assert out["grown_mb"] < 400


# 2100 lines with a comment of 1 MiB each: 2.2 GB of text in the comment
# column, past the 2 GiB that 32-bit offsets address, so that one batch of
# them all could not be exported. The batch is cut before the row that
# would pass them (2047 rows of 1 MiB fit), the next batch goes on from that
# row, and every batch exports with every row. The child holds the program
# (2.2 GB, its lines sharing one filler) and a batch of 2 GiB: some 4.3 GB
# at its peak.
BIG_COMMENTS = textwrap.dedent(
    """
    import json, sys
    import pyarrow as pa
    import pyarrow.compute as pc
    import kelvane

    rows, size = int(sys.argv[1]), int(sys.argv[2])
    filler = "x" * (size - 2)
    parts = []
    for i in range(rows):
        parts += [f"N{i} X{i} ;{chr(65 + i % 26)}", filler, "\\n"]
    program = "".join(parts)
    del parts
    it = kelvane.nc_to_batches(program)
    sizes, xs, heads, lengths = [], [], [], set()
    for batch in it:
        exported = pa.record_batch(batch)
        comments = exported.column("comment")
        sizes.append(exported.num_rows)
        xs += exported.column("X").to_pylist()
        heads += pc.utf8_slice_codeunits(comments, 0, 2).to_pylist()
        lengths.update(pc.binary_length(comments).to_pylist())
        del batch, exported, comments
    print(json.dumps({
        "sizes": sizes,
        "complete": it.state is not None,
        "rows_in_order": xs == [float(i) for i in range(rows)],
        "heads_in_order": heads == [";" + chr(65 + i % 26) for i in range(rows)],
        "lengths": sorted(lengths),
    }))
    """
)


@pytest.mark.skipif(os.environ.get("KELVANE_SANITIZED") == "1",
                    reason="2.2 GB of text under the sanitizer")
def test_a_batch_is_cut_before_its_texts_pass_32_bit_offsets():
    rows, size = 2100, 1 << 20
    proc = subprocess.run(
        [sys.executable, "-c", BIG_COMMENTS, str(rows), str(size)],
        capture_output=True, text=True, timeout=600,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = json.loads(proc.stdout)
    assert out["sizes"] == [2047, rows - 2047]
    assert out["complete"]
    assert out["rows_in_order"] and out["heads_in_order"]
    assert out["lengths"] == [size]


def test_initial_state_and_program_share_the_bound_on_array_elements():
    with pytest.raises(NcError) as info:
        list(nc_to_batches("X1\nDEF REAL B[2999999]\n", initial_state="DEF REAL A[2999999]\n"))
    err = info.value
    assert err.kind == "parse_context"
    assert err.line == 2
    assert err.context == "array declaration"
    assert (
        "array B[2999999] would have 3000000 elements, 6000000 in all arrays of this run; "
        "at most 4194304 array elements per run are supported"
    ) in str(err)


def test_state_lists_declared_elements():
    it = nc_to_rows("A[7]=1\nDEF REAL A[2], B[0,1]\nA[1]=3\n")
    list(it)
    assert it.state["symbol_table"] == {
        "TRUE": 1.0,
        "FALSE": 0.0,
        "A[0]": 0.0,
        "A[1]": 3.0,
        "A[2]": 0.0,
        "A[7]": 1.0,
        "B[0,0]": 0.0,
        "B[0,1]": 0.0,
    }


# The program text is read where the str holds it, not copied: the run keeps
# the str alive while it reads it, and lets it go once it has ended, however
# it ended.
@pytest.mark.parametrize("call", [nc_to_rows, nc_to_batches])
@pytest.mark.parametrize("how", ["exhausted", "dropped early", "failed"])
def test_program_text_is_kept_while_read_and_let_go_after(call, how):
    import gc
    import time

    body = "".join(f"N{i} G1 X{i % 7} Y{i % 5}\n" for i in range(20000))
    text = "R1=1\n" + body + ("X=UNDEFINED_VAR\n" if how == "failed" else "") + body
    before = sys.getrefcount(text)
    it = call(text, batch_size=100) if call is nc_to_batches else call(text)
    assert sys.getrefcount(text) == before + 1
    if how == "dropped early":
        next(it)
    else:
        with pytest.raises(NcError) if how == "failed" else contextlib.nullcontext():
            for _ in it:
                pass
    del it
    gc.collect()
    deadline = time.monotonic() + 10
    while sys.getrefcount(text) != before and time.monotonic() < deadline:
        list(nc_to_rows("X1\n"))  # a later call lets go of what ended meanwhile
        time.sleep(0.01)
    assert sys.getrefcount(text) == before


def test_program_text_outlives_the_callers_reference():
    rows = nc_to_rows("".join(f"G1 X{i}\n" for i in range(5000)))
    assert [row["X"] for _, row in rows][-3:] == [4997.0, 4998.0, 4999.0]
