"""The Python side of fuzz_python: the argument values it calls
nc_to_rows and nc_to_batches with, and the checks of what the calls return
that are easier to write in Python than through the C API.

For each parameter VALID holds values a call accepts (the run may still
fail, as with a tolerance of 0) and INVALID values it refuses (TypeError,
OverflowError, ValueError). The target relies on the split: a call of valid
values only that fails is a finding. A `Fresh` entry is made anew for every
call, for values that change themselves while they are converted.
"""

import gc
import itertools
import math
import pickle
import signal
import sys
import traceback
from pathlib import PurePosixPath

import kelvane
from kelvane import NcError


class Fresh:
    """A value made anew for each call by `make`."""

    def __init__(self, make):
        self.make = make


class FromInput:
    """The initial-state program taken from the input: its text up to the
    first NUL byte, as the other fuzz targets read it."""


FROM_INPUT = FromInput()


class Index:
    """An integer through __index__, as numpy's are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingIndex:
    def __index__(self):
        raise OverflowError("no index for this one")


class Floating:
    """A float through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class FailingFloat:
    def __float__(self):
        raise ValueError("no float for this one")


class FailingSequence:
    """A sequence whose items cannot be read."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise TypeError("no items for this one")


class ShortSequence:
    """A sequence whose length promises more items than iterating it gives."""

    def __len__(self):
        return 50

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return ("X", "Y")[i]


class ClearingIndex:
    """An index whose conversion empties the dict it is a value of, while
    the dict is being read."""

    def __init__(self):
        self.owner = {}

    def __index__(self):
        self.owner.clear()
        return 1


class GrowingIndex:
    """An index whose conversion adds keys to the dict it is a value of, so
    that the dict is resized while it is being read."""

    def __init__(self):
        self.owner = {}

    def __index__(self):
        for i in range(40):
            self.owner.setdefault(f"Q{i}", i)
        return 2


def clearing_map():
    index = ClearingIndex()
    index.owner.update({"X": index, "Y": 2, "Z": index})
    return index.owner


def growing_map():
    index = GrowingIndex()
    index.owner.update({"X": index, "Y": 1})
    return index.owner


class Text(str):
    """A str subclass: a str for every check of the module."""


BOOL_VALID = [None, True, False]
BOOL_INVALID = [0, 1, "yes", 1.0, []]

VALID = {
    "initial_state": [
        None, FROM_INPUT, FROM_INPUT, "", "R1=2", "G1 X1 Y2 Z3 F100", "DEF REAL Q=3\nR2=Q*2",
        "G2 X10 Y0 I5 J0", "N5 GOTOF NOWHERE", "WHILE 1\nENDWHILE", "M30", "\ufeffG0 X1",
        "R1=1\r\nR2=R1+1\r\n", "X1\x00Y2", Text("R3=3"), "(comment)",
    ],
    "axis_identifiers": [
        None, [], ["X", "Y", "Z"], ("X", "Y", "Z", "A", "B", "C"), ["x", "y"], ["X", "X"],
        ["RA1", "U1"], [""], ["X1"], ["Q"], ["\u00c4"], ShortSequence(), [Text("X")],
        ["X", "Y", "Z", "A", "B", "C", "U", "V", "W", "F", "S"],
    ],
    "extra_axes": [
        None, [], ["W"], ["Q", "U1"], ["X"], ["N"], ["W", "W"], ["w"], [""], ["="], ["RA7"],
        ("Q",),
    ],
    "iteration_limit": [None, 0, 1, 2, 5, 30, 100, True, Index(3), 10**15],
    "forward_fill": BOOL_VALID,
    "disable_forward_fill": BOOL_VALID,
    "include_variables": BOOL_VALID,
    "allow_undefined_variables": BOOL_VALID,
    "include_line_numbers": BOOL_VALID,
    "axis_index_map": [
        None, {}, {"X": 0}, {"X": 1, "Y": 2}, {"x": 3}, {"Q": 1}, {"X": 2**63}, {"X": True},
        {"X": Index(4)}, {"RA1": 2, "N": 0}, {"X": 2**64 - 1}, Fresh(clearing_map),
        Fresh(growing_map), {Text("Y"): 1},
    ],
    "flatten_tolerance": [
        None, 0.05, 0.5, 1, 1e-3, 0.0, -1.0, math.nan, math.inf, -math.inf, 1e-12, 5e-324,
        1e300, True, Floating(0.2), Floating(math.nan),
    ],
    "batch_size": [None, 1, 2, 3, 7, 64, 1000, 500000, True, Index(2), 2**63, 2**64 - 1],
}

INVALID = {
    "initial_state": [5, b"R1=1", "R1=\ud800", ["R1=1"], PurePosixPath("init.nc")],
    "axis_identifiers": [
        "XYZ", ["X", 1], ["X", None], 7, b"XY", {"X": 1}, ["X\ud800"], FailingSequence(), 1.5,
        Text("XY"),
    ],
    "extra_axes": ["W", [1], FailingSequence(), ["\udc80"], object()],
    "iteration_limit": [-1, 2**64, -(2**64), 1.0, "5", Index(-2), FailingIndex(), math.nan],
    "forward_fill": BOOL_INVALID,
    "disable_forward_fill": BOOL_INVALID,
    "include_variables": BOOL_INVALID,
    "allow_undefined_variables": BOOL_INVALID,
    "include_line_numbers": BOOL_INVALID,
    "input_is_path": BOOL_INVALID,
    "axis_index_map": [
        {"X": -1}, {"X": 2**64}, {"X": None}, {1: 2}, {"X": 1.5}, {"\ud800": 1}, [("X", 1)],
        "X", {"X": "1"}, {"X": FailingIndex()},
    ],
    "flatten_tolerance": ["0.1", b"1", FailingFloat(), 2**2000, 1j, [0.1]],
    "batch_size": [0, -1, 2**64, 1.5, "3", Index(0), FailingIndex(), -(2**70)],
    "input": [None, 5, b"G1 X1", ["G1 X1"], PurePosixPath("program.nc"), 1.5],
}


def value(table, name, index):
    """The `index`-th value of a parameter (wrapping around), made anew
    when it is a `Fresh` one; None when the table has none for it."""
    values = table.get(name)
    if not values:
        return None
    chosen = values[index % len(values)]
    return chosen.make() if isinstance(chosen, Fresh) else chosen


def _is_float_map(d):
    return type(d) is dict and all(
        type(k) is str and type(v) is float for k, v in itertools.islice(d.items(), 2000))


def check_state(state):
    """The final state's layout as the stub documents it."""
    assert type(state) is dict, f"state is a {type(state).__name__}"
    assert list(state) == ["axes", "symbol_table", "translation", "rotation", "string_table"], \
        f"state keys {list(state)}"
    for key in ("axes", "symbol_table", "translation"):
        assert _is_float_map(state[key]), f"state[{key!r}] is not a dict of str to float"
    rotation = state["rotation"]
    assert type(rotation) is list and len(rotation) == 3 and all(
        type(row) is list and len(row) == 3 and all(type(x) is float for x in row)
        for row in rotation), f"rotation {rotation!r}"
    strings = state["string_table"]
    assert type(strings) is dict and all(
        type(k) is str and type(v) is str for k, v in itertools.islice(strings.items(), 2000)), \
        "string_table is not a dict of str to str"


def check_error(err):
    """An NcError's attributes as the stub documents them."""
    assert isinstance(err, NcError) and isinstance(err, ValueError)
    assert type(err.kind) is str and err.kind, f"kind {err.kind!r}"
    for name in ("line", "column"):
        v = getattr(err, name)
        assert v is None or (type(v) is int and v >= 1), f"{name} {v!r}"
    for name in ("context", "line_text"):
        v = getattr(err, name)
        assert v is None or type(v) is str, f"{name} {v!r}"
    assert str(err), "an NcError without a message"


def roundtrip_error(err, protocol):
    """An NcError through pickle: an equal error of the same class."""
    copy = pickle.loads(pickle.dumps(err, protocol=protocol))
    assert type(copy) is type(err), f"{type(copy)} after pickle"
    assert copy.args == err.args and str(copy) == str(err), f"{copy!r} after pickle of {err!r}"
    assert vars(copy) == vars(err), f"{vars(copy)} after pickle of {vars(err)}"
    check_error(copy)


def pickle_refused(obj):
    """Iterators and batches hold a run or buffers: pickle refuses them."""
    try:
        pickle.dumps(obj)
    except (TypeError, pickle.PicklingError):
        return
    raise AssertionError(f"a {type(obj).__name__} was pickled")


UNRAISABLE = []
"""What the interpreter could not raise (an exception in a destructor, a
capsule's among them), as text: a finding at the end of the input."""


def _note_unraisable(u):
    UNRAISABLE.append(f"{u.exc_type.__name__}: {u.exc_value} ({u.err_msg or 'ignored'} {u.object!r})")


sys.unraisablehook = _note_unraisable


REENTRY = [None]
"""The iterator whose next() the target interrupts with SIGUSR2, while it does."""


def _reenter(signum, frame):
    """A handler that uses the iterator whose next() it interrupts: every use
    is refused while next() runs. A run of its own meanwhile works."""
    it = REENTRY[0]
    REENTRY[0] = None
    if it is None:
        return
    uses = [lambda: next(it), lambda: it.state, lambda: iter(it)]
    if isinstance(it, kelvane.NcBatchIterator):
        uses += [lambda: it.variable_names, lambda: it.variable_events]
    for use in uses:
        try:
            use()
        except RuntimeError as e:
            assert "borrowed" in str(e), f"a re-entered iterator raised {e!r}"
            continue
        raise AssertionError("an iterator was used by a signal handler during its own next()")
    rows = list(kelvane.nc_to_rows("G1 X1\nG1 Y2\n", iteration_limit=5))
    assert [line for line, _ in rows] == [1, 2], f"a run in a signal handler gave {rows!r}"


signal.signal(signal.SIGUSR2, _reenter)


def check_signals():
    """Ctrl-C still raises KeyboardInterrupt, and this thread is still the one
    that runs signal handlers (signal.signal refuses any other)."""
    handler = signal.getsignal(signal.SIGINT)
    assert handler is signal.default_int_handler, f"SIGINT's handler is now {handler!r}"
    assert signal.getsignal(signal.SIGUSR2) is _reenter, "SIGUSR2's handler was replaced"
    signal.signal(signal.SIGUSR2, _reenter)


def report(exc):
    """The traceback of a finding's exception, on standard error."""
    traceback.print_exception(exc)


def collect(generation=2):
    gc.collect(generation)


def freeze():
    """What start-up made (the standard library's modules, these tables) is
    kept out of every later collection, which then looks only at what the
    inputs made."""
    gc.collect()
    gc.freeze()
