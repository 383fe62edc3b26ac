"""Hostile inputs and hostile callers: files that never end or change while
they are read, signals, fork, and what a dropped run keeps."""

import os
import subprocess
import sys
import textwrap
import threading

import pyarrow as pa
import pytest

from kelvane import NcError, nc_to_batches, nc_to_rows

# The sanitizer runtime reserves terabytes of address space: an address-space
# limit cannot be set under it.
SANITIZED = os.environ.get("KELVANE_SANITIZED") == "1"


def run_child(script, *args, timeout=300):
    """Runs a script in a fresh interpreter: its stdout, once it ended by itself."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"status {proc.returncode}: {proc.stderr[-2000:]}"
    return proc.stdout


def test_a_file_beyond_the_parsers_bound_is_refused_before_it_is_read(tmp_path):
    path = tmp_path / "huge.nc"
    with open(path, "wb") as f:
        f.truncate(5 << 30)  # sparse: nothing is written
    for call in (nc_to_rows, nc_to_batches):
        with pytest.raises(ValueError, match="too large for the parser"):
            call(str(path), input_is_path=True)


@pytest.mark.skipif(SANITIZED, reason="no address-space limit under the sanitizer")
def test_a_device_without_end_fails_cleanly_when_memory_runs_out():
    # the text of /dev/zero grows until memory runs out or the parser's
    # bound is reached: an exception either way, never a crash
    out = run_child(
        """
        import resource, kelvane
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        try:
            kelvane.nc_to_rows("/dev/zero", input_is_path=True)
        except (MemoryError, ValueError) as e:
            print(type(e).__name__)
        """
    )
    assert out.strip() in ("MemoryError", "ValueError")


# A read that blocks (a FIFO without a writer, or whose writer stays open)
# is interrupted by a signal, and the handler's exception is raised.
FIFO_CHILD = """
    import os, signal, sys, kelvane

    class Alarm(Exception):
        pass

    def ring(*_):
        raise Alarm()

    fifo, writer = sys.argv[1], sys.argv[2]
    os.mkfifo(fifo)
    if writer == "open":
        keep = os.open(fifo, os.O_RDWR)  # a writer that never writes nor closes
    signal.signal(signal.SIGALRM, ring)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        kelvane.nc_to_rows(fifo, input_is_path=True)
    except Alarm:
        print("interrupted")
"""


@pytest.mark.parametrize("writer", ["none", "open"])
def test_a_blocking_read_is_interrupted_by_a_signal_handler(tmp_path, writer):
    assert run_child(FIFO_CHILD, tmp_path / "fifo", writer, timeout=120).strip() == "interrupted"


def test_a_byte_order_mark_is_skipped(tmp_path):
    program = "G1 X1 ; first\nY2\n"
    path = tmp_path / "bom.nc"
    path.write_bytes(b"\xef\xbb\xbf" + program.encode())
    expected = list(nc_to_rows(program))
    assert list(nc_to_rows(str(path), input_is_path=True)) == expected
    assert list(nc_to_rows("\ufeff" + program)) == expected
    # only at the start: elsewhere it stays what it was
    with pytest.raises(ValueError):
        list(nc_to_rows("G1 X1\n\ufeffY2\n"))


def test_a_file_cut_and_grown_while_it_is_read_is_never_taken_in_part(tmp_path):
    # The file's second half is cut off and put back over and over; the cut
    # and the growth (which first fills the tail with NUL bytes) each happen
    # at once. A reader sees the file whole or half, or fails; never a part.
    lines = 250_000
    text = ("X1\n" * lines + "Y2\n" * lines).encode()
    half = len(text) // 2
    path = tmp_path / "moving.nc"
    path.write_bytes(text)
    stop = threading.Event()

    def cut_and_grow():
        fd = os.open(path, os.O_WRONLY)
        try:
            while not stop.is_set():
                os.ftruncate(fd, half)
                stop.wait(0.001)
                os.ftruncate(fd, len(text))
                os.pwrite(fd, text[half:], half)
                stop.wait(0.001)
        finally:
            os.close(fd)

    writer = threading.Thread(target=cut_and_grow)
    writer.start()
    seen = set()
    try:
        for _ in range(100):
            try:
                counts = {"X": 0, "Y": 0}
                for batch in nc_to_batches(str(path), input_is_path=True, disable_forward_fill=True):
                    b = pa.record_batch(batch)
                    for name in counts:
                        if name in b.column_names:
                            counts[name] += b.num_rows - b.column(name).null_count
                assert (counts["X"], counts["Y"]) in ((lines, lines), (lines, 0)), counts
                seen.add(counts["Y"])
            except NcError:
                seen.add("read while its tail was NUL bytes")
            except ValueError as e:
                assert "changed while it was read" in str(e), str(e)
                seen.add("changed")
    finally:
        stop.set()
        writer.join()
    assert seen


# Interrupted while it waits for a run that computes for ever, an iterator
# fails on every later next(): it never looks complete.
INTERRUPT_CHILD = """
    import signal, kelvane

    class Alarm(Exception):
        pass

    def ring(*_):
        raise Alarm()

    signal.signal(signal.SIGALRM, ring)
    endless = "X1\\nR1=0\\nWHILE R1>=0\\nR1=R1+1\\nENDWHILE\\n"
    for call, extra in ((kelvane.nc_to_rows, {}), (kelvane.nc_to_batches, {"batch_size": 1})):
        it = call(endless, iteration_limit=10**15, **extra)
        next(it)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            next(it)
        except Alarm:
            pass
        for later in (lambda: next(it), lambda: list(it)):
            try:
                later()
                print("went on")
            except RuntimeError as e:
                print("interrupted" if "interrupted" in str(e) else str(e))
"""


def test_an_interrupted_run_fails_on_every_later_next():
    assert run_child(INTERRUPT_CHILD, timeout=120).split() == ["interrupted"] * 4


FORK_CHILD = """
    import os, kelvane

    endless = "X1\\nX2\\nR1=0\\nWHILE R1>=0\\nR1=R1+1\\nENDWHILE\\n"
    its = [kelvane.nc_to_rows(endless, iteration_limit=10**15),
           kelvane.nc_to_batches(endless, iteration_limit=10**15, batch_size=1)]
    for it in its:
        next(it)
    pid = os.fork()
    if pid == 0:
        words = []
        for it in its:
            try:
                next(it)
                words.append("went on")
            except RuntimeError as e:
                words.append("other process" if "another process" in str(e) else str(e))
        words.append(str(len(list(kelvane.nc_to_rows("X1\\nX2\\n")))))
        del its, it
        print(" ".join(words), flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
"""


def test_an_iterator_used_after_fork_fails_at_once_and_new_runs_work():
    assert run_child(FORK_CHILD, timeout=120).split() == ["other", "process"] * 2 + ["2"]


# A run of a str keeps a reference to it while it reads it, and lets it go
# once the worker ends, not at the next call into the module.
RELEASE_CHILD = """
    import sys, time, kelvane

    program = "X1\\n" * (1 << 20)
    base = sys.getrefcount(program)
    for call, extra in ((kelvane.nc_to_rows, {}), (kelvane.nc_to_batches, {"batch_size": 1000})):
        it = call(program, **extra)
        next(it)
        assert sys.getrefcount(program) == base + 1
        del it
        end = time.monotonic() + 30
        while sys.getrefcount(program) > base and time.monotonic() < end:
            time.sleep(0.01)
        print("released" if sys.getrefcount(program) == base else "kept")
"""


def test_a_dropped_run_lets_its_text_go_when_its_worker_ends():
    assert run_child(RELEASE_CHILD, timeout=120).split() == ["released"] * 2


# One line of 400 MB streamed in chunks: each chunk once searched the rest of
# the line for its start, which took about half a minute.
@pytest.mark.skipif(SANITIZED, reason="a 400 MB text under the sanitizer")
def test_a_line_longer_than_many_chunks_streams_in_linear_time():
    out = run_child(
        """
        import os, kelvane
        os.environ["NC_STREAM_MIN_BYTES"] = "1048576"
        program = "G1 X1 ;" + "a" * (400 << 20) + "\\nY2\\n"
        print(sum(1 for _ in kelvane.nc_to_rows(program)))
        """,
        timeout=20,
    )
    assert out.strip() == "2"


# Runs in flight, some dropped and some not, when the process exits at once:
# the exit must neither abort nor hang.
EXIT_CHILD = """
    import kelvane
    program = "".join(f"R1={i}\\nIF R1>0\\nX=R1 Y2\\nENDIF\\n" for i in range(250000))
    its = [kelvane.nc_to_batches(program, batch_size=1000) for _ in range(4)]
    next(its[1])
    its.append(kelvane.nc_to_rows(program))
    del its[0]
"""


def test_exit_with_runs_in_flight_neither_aborts_nor_hangs():
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(lambda _: run_child(EXIT_CHILD, timeout=120), range(24)))
    assert outs == [""] * 24
