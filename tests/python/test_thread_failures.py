"""Runs when the system refuses a thread or memory, and runs in a process
forked while the pool works.

Each case runs in a child process. A run there either yields exactly the
rows of the same run made without limits or fails with a Python exception;
the child never aborts, dies of a signal or hangs. A child that has not ended
after HANG_BOUND seconds counts as hung and is killed: that bound only tells
a hang apart, no case comes near it."""

import hashlib
import inspect
import json
import os
import signal
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import kelvane
from test_threads import CHILD_PRELUDE

HERE = os.path.dirname(os.path.abspath(__file__))
# The sanitizer runtime reserves terabytes of address space: an address-space
# limit cannot be set under it.
SANITIZED = os.environ.get("KELVANE_SANITIZED") == "1"
CORES = len(os.sched_getaffinity(0))
# Under the sanitizer a run takes some ten times as long: the sweeps take
# fewer children there, and the bound on a hang is longer.
HANG_BOUND = 600 if SANITIZED else 120
# The children of a sweep run side by side, this many at once.
SIDE_BY_SIDE = max(2, CORES // 2)


# --- programs, and what their runs yield (the children run this code too) --


def plain_program():
    # more than 4 MiB without structures: decoded in parts on the pool
    return "G1 X0 Y0 F500\n" + "".join(f"N10 X{i}.5 Y{i % 13}\n" for i in range(1, 400000))


def structured_program():
    # more than 8 MB with structures and without GOTO: parsed in parts on the
    # pool, its second half screened on a thread of its own, a part parsed
    # ahead of the run on another, and its batches written on a third
    return "G1 X0 Y0 F500\n" + "".join(f"R1={i}\nIF R1>0\nX=R1 Y2\nENDIF\n" for i in range(300000))


def digest_batches(it):
    """The rows of a batch run: their count and a hash of columns X and Y."""
    import pyarrow as pa

    h = hashlib.sha256()
    rows = 0
    for batch in it:
        rb = pa.record_batch(batch)
        rows += rb.num_rows
        for name in ("X", "Y"):
            h.update(rb.column(name).to_numpy(zero_copy_only=False).tobytes())
    return [rows, h.hexdigest()]


def digest_rows(it):
    """The rows of a row run: their count and a hash of their lines, X and Y."""
    h = hashlib.sha256()
    rows = 0
    for line, row in it:
        rows += 1
        h.update(repr((line, row.get("X"), row.get("Y"))).encode())
    return [rows, h.hexdigest()]


def run_digest(call, text):
    """The digest of a run of the program text: call is "batches" or "rows"."""
    if call == "batches":
        return digest_batches(kelvane.nc_to_batches(text, batch_size=65536))
    return digest_rows(kelvane.nc_to_rows(text))


def outcome(run):
    """What a run ended with: {"digest": ...} or {"error": type, "message": ...}."""
    try:
        return {"digest": run()}
    except Exception as e:
        return {"error": type(e).__name__, "message": str(e)}


PROGRAMS = {"plain": plain_program, "structured": structured_program}

# What every child starts with: the worker-thread tests' prelude (kelvane,
# workers(), all_stopped() within a minute), no core files, and the code above.
PRELUDE = "\n".join([
    CHILD_PRELUDE,
    "import hashlib, threading",
    "resource.setrlimit(resource.RLIMIT_CORE, (0, 0))",
    *(inspect.getsource(f) for f in (plain_program, structured_program, digest_batches,
                                     digest_rows, run_digest, outcome)),
    "PROGRAMS = {'plain': plain_program, 'structured': structured_program}",
    "",
])


class Ended:
    """How a child ended: its status (None when it hung and was killed), its
    output and its errors."""

    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def fault(self):
        """None when the child exited 0 by itself, else what went wrong."""
        if self.status == 0:
            return None
        if self.status is None:
            what = "hung"
        elif self.status < 0:
            what = f"killed by {signal.Signals(-self.status).name}"
        else:
            what = f"status {self.status}"
        return f"{what}: {self.err.strip()[-600:]}"


def run_child(script, *args, timeout=HANG_BOUND, **settings):
    """Runs PRELUDE and the script in a fresh interpreter with the given
    environment switches."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("NC_VM", "NC_STAGE1", "NC_STREAM_MIN_BYTES", "RAYON_NUM_THREADS")}
    env["PYTHONPATH"] = os.pathsep.join([HERE, *sys.path])
    if SANITIZED:  # the leak check at exit needs a thread the limits may refuse
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    env.update(settings)
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(script),
                             *map(str, args)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        return Ended(proc.returncode, out, err)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return Ended(None, out, err)


def run_side_by_side(calls):
    """Runs run_child(*args, **kwargs) for each (args, kwargs), a few at once."""
    with ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        return list(pool.map(lambda c: run_child(*c[0], **c[1]), calls))


@pytest.fixture(scope="module")
def expected():
    """The digest of each (call, program) of the cases, of an unlimited run in
    this process."""
    texts = {name: make() for name, make in PROGRAMS.items()}
    runs = {tuple(run) for runs, _ in NPROC_CASES.values() for run in runs}
    return {f"{call} {name}": run_digest(call, texts[name]) for call, name in runs}


def acceptable_error(result):
    """An error that says a thread or memory could not be had: the run's own
    worker that cannot start, or a run that failed for want of a thread or
    of memory. A program's error (NcError) is no such error."""
    if result.get("error") == "ValueError":
        return result["message"].startswith("failed to spawn interpreter thread")
    return result.get("error") in ("MemoryError", "RuntimeError")


# --- threads the system does not give --------------------------------------

# The limit on the user's threads (RLIMIT_NPROC) counts the threads of every
# process of that user: the child sets it, then becomes a user no other
# process is (1000000 + its pid) and runs its runs from there. The limit is
# the child's threads at that moment plus `extra`. Everything the runs need
# is imported and made before.
NPROC_SCRIPT = """
    import pyarrow
    runs = json.loads(sys.argv[1])
    extra = int(sys.argv[2])
    texts = {program: PROGRAMS[program]() for _, program in runs}
    results = [None] * len(runs)
    # several runs start together from threads that stay until all are done:
    # no thread ends to leave room for another run
    go = threading.Barrier(len(runs) + 1) if len(runs) > 1 else None
    done = threading.Barrier(len(runs)) if go else None

    def run(k):
        if go:
            go.wait()
        call, program = runs[k]
        results[k] = outcome(lambda: run_digest(call, texts[program]))
        if done:
            done.wait()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(runs))] if go else []
    for t in threads:
        t.start()
    limit = len(os.listdir("/proc/self/task")) + extra
    resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
    user = 1000000 + os.getpid()
    os.setgroups([])
    os.setgid(user)
    os.setuid(user)
    if go:
        go.wait()
        for t in threads:
            t.join()
    else:
        run(0)
    print(json.dumps(results))
"""

# The pool has eight threads whatever the machine's cores: a batch run of a
# structured program then writes its batches on a thread of its own, and a
# streamed program is decoded on up to seven threads beside its run.
POOL = "8"

NPROC_CASES = {
    "plain program decoded on the pool": ([("batches", "plain")], {}),
    "rows of a plain program decoded on the pool": ([("rows", "plain")], {}),
    "structured program parsed in parts, batches written on a thread": (
        [("batches", "structured")], {}),
    "plain program streamed, decoded beside its run": (
        [("batches", "plain")], {"NC_STREAM_MIN_BYTES": "1048576"}),
    "runs at once on several Python threads": (
        [("batches", "plain"), ("batches", "structured"), ("rows", "plain"),
         ("batches", "plain")], {}),
}
# from no thread to spare for the run's worker to enough for most of what it
# would start
# Under the sanitizers, whose runs are many times slower, every fourth limit
# of the sweep: the plain build sweeps them all.
NPROC_EXTRA = range(0, 13, 4) if SANITIZED else range(0, 13)


@pytest.mark.skipif(os.geteuid() != 0, reason="becoming another user needs root")
@pytest.mark.parametrize("case", list(NPROC_CASES))
def test_a_thread_that_cannot_start_ends_no_process(case, expected):
    runs, settings = NPROC_CASES[case]
    ended = run_side_by_side(
        [((NPROC_SCRIPT, json.dumps(runs), extra), dict(RAYON_NUM_THREADS=POOL, **settings))
         for extra in NPROC_EXTRA])
    faults = [f"{extra} threads to spare: {e.fault()}"
              for extra, e in zip(NPROC_EXTRA, ended) if e.fault()]
    assert faults == [], f"{len(faults)} of {len(ended)} children:\n" + "\n".join(faults)
    wrong = []
    for extra, e in zip(NPROC_EXTRA, ended):
        for (call, program), result in zip(runs, json.loads(e.out)):
            exact = result.get("digest") == expected[f"{call} {program}"]
            if not exact and not acceptable_error(result):
                wrong.append(f"{extra} threads to spare, {call} of {program}: {result}")
    assert wrong == [], "\n".join(wrong)
    # the limit is in force: with no thread to spare no run starts
    first = json.loads(ended[0].out)
    assert all("error" in result for result in first), first


# --- memory that runs out --------------------------------------------------

# Under a 1 GB address-space limit, set once the module is imported (the
# interpreter and the module take some 20 MB of it at rest; pyarrow, which
# reserves half a gigabyte, is never imported), runs are opened until one
# more no longer fits and the call raises, then dropped, three times: the
# workers of the dropped runs must end. Then a small run, which yields its
# rows unless memory is still short for its thread: the address space that
# malloc's arenas once reserved stays theirs, so that a later round may open
# fewer runs, or none.
MEMORY_SCRIPT = """
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    call, name = sys.argv[1], sys.argv[2]
    if name == "endless":
        # runs whose batches flow while memory runs out: each run's first
        # batch taken, the next ones made and recycled as the run goes on
        program = "R1=0\\nWHILE 1\\nR1=R1+1\\nG1 X=R1\\nENDWHILE\\n"

        def start(text):
            it = kelvane.nc_to_batches(text, iteration_limit=10**12, batch_size=1000)
            next(it)
            return it
    else:
        program = PROGRAMS[name]()
        start = kelvane.nc_to_batches if call == "batches" else kelvane.nc_to_rows
    rounds = []
    for _ in range(3):
        runs, error = [], None
        while error is None and len(runs) < 500:
            try:
                runs.append(start(program))
            except Exception as e:
                error = {"error": type(e).__name__, "message": str(e)}
        rounds.append({"opened": len(runs), **(error or {})})
        time.sleep(0.5)  # the runs go on a while with no memory to spare
        runs = None
        gc.collect()
        rounds[-1]["stopped"] = all_stopped()
        if not rounds[-1]["stopped"]:
            break
    small = outcome(lambda: list(kelvane.nc_to_rows("G1 X1\\nX2\\n")))
    print(json.dumps({"rounds": rounds, "small": small}))
"""
MEMORY_CASES = [(call, program) for call in ("batches", "rows") for program in PROGRAMS] + [
    ("batches", "endless")]
MEMORY_REPEATS = 6
SMALL_ROWS = [[1, {"gg01_motion": "G1", "X": 1.0}], [2, {"gg01_motion": "G1", "X": 2.0}]]


@pytest.mark.skipif(SANITIZED, reason="no address-space limit under the sanitizer")
@pytest.mark.parametrize("call,program", MEMORY_CASES)
def test_memory_that_runs_out_in_a_run_ends_no_process(call, program):
    ended = run_side_by_side([((MEMORY_SCRIPT, call, program), {})] * MEMORY_REPEATS)
    faults = [e.fault() for e in ended if e.fault()]
    assert faults == [], f"{len(faults)} of {len(ended)} children:\n" + "\n".join(faults)
    for e in ended:
        result = json.loads(e.out)
        rounds = result["rounds"]
        # every round reached the limit, and the workers of its dropped runs
        # ended (within all_stopped's minute)
        assert len(rounds) == 3, result
        assert all(acceptable_error(r) and r["stopped"] for r in rounds), result
        small = result["small"]
        assert small.get("digest") == SMALL_ROWS or acceptable_error(small), result


# --- a fork while the pool works -------------------------------------------

# Python threads keep the pool busy with large programs, two a core, while
# the main thread forks: each child runs a large program of its own and
# exits 0 when it yielded its exact rows, 1 otherwise. Either each fork is
# the main thread's own, or a multiprocessing pool of the fork start method
# forks a worker for each of its tasks. Prints what each child ended with:
# 0, 1, "killed by <signal>" or "hung".
FORK_SCRIPT = """
    import multiprocessing, pyarrow
    how, children, bound = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    programs = {name: make() for name, make in PROGRAMS.items()}
    expected = run_digest("batches", programs["plain"])
    stop = threading.Event()

    def busy(k):
        program = programs["structured" if k % 2 else "plain"]
        while not stop.is_set():
            for _ in kelvane.nc_to_batches(program, batch_size=65536):
                pass

    def task(_):
        return run_digest("batches", programs["plain"]) == expected

    busy_threads = [threading.Thread(target=busy, args=(k,))
                    for k in range(2 * len(os.sched_getaffinity(0)))]
    for t in busy_threads:
        t.start()
    ended = []
    if how == "fork":
        started = {}
        for _ in range(children):
            time.sleep(0.05)
            pid = os.fork()
            if pid == 0:
                try:
                    ok = task(0)
                except BaseException:
                    ok = False
                os._exit(0 if ok else 1)
            started[pid] = time.monotonic()
        stop.set()
        while started:
            for pid, since in list(started.items()):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    code = os.waitstatus_to_exitcode(status)
                    ended.append(code if code >= 0 else f"killed by {signal.Signals(-code).name}")
                elif time.monotonic() - since > bound:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    ended.append("hung")
                else:
                    continue
                del started[pid]
            time.sleep(0.05)
    else:
        pool = multiprocessing.get_context("fork").Pool(3, maxtasksperchild=1)
        results = [pool.apply_async(task, (k,)) for k in range(children)]
        end = time.monotonic() + bound
        for r in results:
            try:
                ended.append(0 if r.get(timeout=max(0.1, end - time.monotonic())) else 1)
            except multiprocessing.TimeoutError:
                ended.append("hung or killed")
        stop.set()
        pool.terminate()
        pool.join()
    for t in busy_threads:
        t.join()
    print(json.dumps(ended))
"""

FORK_CASES = {"os.fork": ("fork", 30), "multiprocessing, fork start method": ("pool", 9)}


# AddressSanitizer's allocator is not safe to fork while other threads
# allocate: a child forked while one of them holds the allocator's spin lock
# yields in it for good (seen about once in six runs of these cases).
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator is not fork-safe under threads")
@pytest.mark.parametrize("case", list(FORK_CASES))
def test_a_run_in_a_child_forked_while_the_pool_works_yields_its_rows(case):
    how, children = FORK_CASES[case]
    ended = run_child(FORK_SCRIPT, how, children, HANG_BOUND, timeout=3 * HANG_BOUND)
    assert ended.fault() is None, ended.fault()
    statuses = json.loads(ended.out)
    assert len(statuses) == children
    failed = [s for s in statuses if s != 0]
    assert failed == [], f"{len(failed)} of {children} children: {failed}"
