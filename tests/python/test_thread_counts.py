"""What depends on the number of pool threads, with that number set.

The pool's size (RAYON_NUM_THREADS, else the machine's cores) decides
whether a batch run writes its batches on a thread of its own, how large
programs are decoded and whether a streamed one is decoded beside its run.
Each count runs in a Python process of its own, whatever cores the machine
has: batches arrive as soon as they are full and are the same on any count,
and the run's worker is the only thread named "brandel"."""

import hashlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

from test_threads import CHILD_PRELUDE

HERE = os.path.dirname(os.path.abspath(__file__))
THREAD_COUNTS = [1, 2, 4, 8]

# NC_VM=1 selects the frame-stack executor, NC_STAGE1=0 the whole-program
# parse; by default the line driver takes programs without structures.
EXECUTORS = {
    "recursive": {"NC_STAGE1": "0"},
    "frame-stack": {"NC_STAGE1": "0", "NC_VM": "1"},
    "line driver": {},
}

# the worker-thread tests' prelude (workers, all_stopped, one_started), and more
PRELUDE = CHILD_PRELUDE + '''
import hashlib
import pyarrow as pa
from arrow_helpers import read_batches

def rows(batch):
    return pa.record_batch(batch).num_rows

def motion(count, first=1):
    return "".join(f"X{i} Y{i % 13}\\n" for i in range(first, first + count))

STRUCTURED = ("G1 X0 Y0 F500\\nR1=0\\nWHILE R1<3000\\nR1=R1+1\\nX=R1 Y=R1*2\\nIF R1>1500\\n"
              "M3 S=R1\\nELSE\\nR5=R1\\nENDIF\\nENDWHILE\\nFOR R2=1 TO 50\\nG2 X=R2 Y=1 CR=5\\n"
              "ENDFOR\\nM30\\n")
PLAIN = ("G1 X0 Y0 F500\\n" + "".join(f"X{i} M{i % 3} ;c{i}\\nR7={i}\\n" for i in range(1, 1500))
         + "G0 Z5\\nM30\\n")

def large_plain():
    # large enough for the pool to decode it in parts
    return "G1 X0 Y0 F500\\n" + motion(450000)
'''


def run_child(script, threads, **settings):
    env = {k: v for k, v in os.environ.items()
           if k not in ("NC_VM", "NC_STAGE1", "NC_STREAM_MIN_BYTES", "RAYON_NUM_THREADS")}
    env.update(settings, RAYON_NUM_THREADS=str(threads),
               PYTHONPATH=os.pathsep.join([HERE, *sys.path]))
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


# Rows, then a loop that writes nothing and runs until it is stopped: every
# full batch arrives while the loop runs. A row of variable changes alone is
# no row of a batch. The structured loop and the backward jump take each
# executor's two paths (the line driver's is the jump).
FULL_BATCH_SCRIPT = """
    loops = ["WHILE 1\\nENDWHILE\\n", "LBL1:\\nGOTOB LBL1\\n"]
    for loop in loops:
        cases = [
            ("X1\\n" + loop, {"batch_size": 1}, [1]),
            (motion(150) + "R7=1\\n" + motion(150, 151) + loop,
             {"batch_size": 100, "include_variables": True}, [100, 100, 100]),
            ("G1 X0\\n" + motion(1300) + loop, {"batch_size": 500, "include_line_numbers": True},
             [500, 500]),
        ]
        for program, kwargs, sizes in cases:
            it = kelvane.nc_to_batches(program, iteration_limit=10**15, **kwargs)
            got = [rows(next(it)) for _ in sizes]
            assert got == sizes, (loop, kwargs, got)
            assert workers() == 1, "the loop ended by itself"
            del it
            gc.collect()
            assert all_stopped(), "the dropped run goes on"
    print("done")
"""


@pytest.mark.parametrize("threads", THREAD_COUNTS)
@pytest.mark.parametrize("executor", list(EXECUTORS))
def test_a_full_batch_arrives_while_the_program_computes(executor, threads):
    assert run_child(FULL_BATCH_SCRIPT, threads, **EXECUTORS[executor]).split() == ["done"]


# The batches of each case (their sizes, their columns) and the final state,
# as a digest per case.
BATCHES_SCRIPT = """
    def digest(program, **kwargs):
        it = kelvane.nc_to_batches(program, **kwargs)
        batches = list(it)
        sizes = [rows(b) for b in batches]
        size = kwargs["batch_size"]
        assert all(n == size for n in sizes[:-1]) and 0 < sizes[-1] <= size, sizes
        seen = [sizes, read_batches(batches), it.state, it.variable_events is not None]
        return hashlib.sha256(json.dumps(seen, sort_keys=True, default=repr).encode()).hexdigest()

    out = {}
    for name, program in (("structured", STRUCTURED), ("plain", PLAIN)):
        for size in (1, 7, 512, 4096, 500000):
            for variables in (False, True):
                out[f"{name} {size} {variables}"] = digest(
                    program, batch_size=size, include_variables=variables,
                    include_line_numbers=True)
    # the pool decodes a large program on the line driver's paths only
    large = large_plain() if os.environ.get("NC_STAGE1") != "0" else None
    for stream_from in ("0", None) if large else ():  # streamed, then decoded in parts in memory
        if stream_from is None:
            os.environ.pop("NC_STREAM_MIN_BYTES", None)
        else:
            os.environ["NC_STREAM_MIN_BYTES"] = stream_from
        out[f"large {stream_from}"] = digest(large, batch_size=65536)
    print(json.dumps(out))
"""


@pytest.mark.parametrize("executor", list(EXECUTORS))
def test_batches_are_the_same_on_any_thread_count(executor):
    results = {n: json.loads(run_child(BATCHES_SCRIPT, n, **EXECUTORS[executor]))
               for n in THREAD_COUNTS}
    for n in THREAD_COUNTS[1:]:
        differ = sorted(k for k in results[n] if results[n][k] != results[THREAD_COUNTS[0]][k])
        assert differ == [], f"{n} threads"


# One thread named "brandel" per run in progress, none once the runs ended:
# the writer thread, the pool's threads, the decoder of a streamed program and
# the second scanner of a large structured one carry names of their own.
NAMES_SCRIPT = """
    large = large_plain()
    large_structured = large + "R1=0\\nWHILE R1<3\\nR1=R1+1\\nX=R1\\nENDWHILE\\n"
    many = "G1 X0\\nR1=0\\nWHILE R1<20000\\nR1=R1+1\\nX=R1\\nENDWHILE\\n"
    cases = [
        ("batches of a structured program", many, {"batch_size": 100}, None),
        ("rows of a structured program", many, {}, None),
        ("batches of a large program", large, {"batch_size": 10000}, None),
        ("batches of a large program, streamed", large, {"batch_size": 10000}, "0"),
        ("rows of a large program, streamed", large, {}, "0"),
        ("batches of a large structured program", large_structured, {"batch_size": 10000}, None),
    ]
    for name, program, kwargs, stream_from in cases:
        if stream_from is None:
            os.environ.pop("NC_STREAM_MIN_BYTES", None)
        else:
            os.environ["NC_STREAM_MIN_BYTES"] = stream_from
        func = kelvane.nc_to_batches if "batch_size" in kwargs else kelvane.nc_to_rows
        it = func(program, iteration_limit=10**6, **kwargs)
        next(it)
        assert workers() == 1, f"{name}: {workers()} threads named brandel during the run"
        # and one more per run at the same time
        other = func(program, iteration_limit=10**6, **kwargs)
        next(other)
        assert workers() == 2, f"{name}: {workers()} threads named brandel during two runs"
        for _ in it:
            pass
        del other
        gc.collect()
        assert all_stopped(), f"{name}: a thread named brandel after the runs"
    print("done")
"""


@pytest.mark.parametrize("threads", THREAD_COUNTS)
def test_the_run_s_worker_is_the_only_thread_named_brandel(threads):
    assert run_child(NAMES_SCRIPT, threads).split() == ["done"]
