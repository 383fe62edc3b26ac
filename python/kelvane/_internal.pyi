"""Define the Python module"""

from collections.abc import Sequence
from typing import (Any, Generic, Literal, Self, TypeAlias, TypedDict, TypeVar, final, overload,
                    type_check_only)

from typing_extensions import CapsuleType

_ItemT_co = TypeVar("_ItemT_co", covariant=True)

# The properties that are None until the iterator is exhausted are typed
# `X | Any`: a type checker cannot see the end of an iteration, so code that
# reads them after a loop is not made to test for None first.

_Row: TypeAlias = dict[str, Any]
"""One output row: column name to value. "N" is an int (None when its text is
not a number), "M" a list of str, the modal group columns (`ggNN_*`), "T",
"comment" and "non_returning_function_call" are str, every other column
(axes, addresses, "dwell", "flattened") a float (None when its text is not a
number). A cell that holds a list is a list of str."""

_Variables: TypeAlias = dict[str, float]
"""The variables a block assigned: name to value, in the order of the assignments."""

_RowItem: TypeAlias = tuple[int, _Row]
"""What the rows of a run without `include_variables` yield: (line, row); line is
the 1-based source line of the block."""

_RowItemWithVariables: TypeAlias = tuple[int, _Row, _Variables]
"""What the rows of a run with `include_variables` yield: (line, row, variables)."""

@type_check_only
class _FinalState(TypedDict):
    """The interpreter state at the end of a run."""

    axes: dict[str, float]
    """Each positioned axis (upper-case name) and its last position."""
    symbol_table: dict[str, float]
    """Every numeric variable (array elements as keys like "A[1,2]") and its value."""
    translation: dict[str, float]
    """The programmable frame's translation of each configured axis."""
    rotation: list[list[float]]
    """The frame's rotation of X, Y and Z: three rows of three floats."""
    string_table: dict[str, str]
    """Every STRING variable and its text."""

@final
@type_check_only
class ArrowBatch:
    """One output batch as an Arrow struct array, exported to Python through the
    Arrow PyCapsule interface. A dataframe library that reads `__arrow_c_array__`
    capsules (polars 1.3 or later) takes it without copying and without any other
    Arrow package. The struct array's fields are the table's columns; the export
    produces the two C structures (ArrowSchema and ArrowArray), which the capsule
    destructors free if the consumer did not take them.

    Arrow types of the columns: "N" and "line_no" Int64, "M" a list of Utf8, the
    modal group columns (`ggNN_*`), "T", "comment" and
    "non_returning_function_call" Utf8, every other column Float64; every
    field is nullable.
    """

    def __arrow_c_array__(
        self, requested_schema: object | None = None
    ) -> tuple[CapsuleType, CapsuleType]:
        """Export the batch through the Arrow C data interface.

        Args:
            requested_schema: Ignored; the batch is always exported in its own
                schema.

        Returns:
            The capsules "arrow_schema" (an ArrowSchema of the struct array)
            and "arrow_array" (its ArrowArray), sharing the batch's buffers.
            Every call exports anew.
        """

@final
class NcRowIterator(Generic[_ItemT_co]):
    """Iterator over interpreted rows: `next()` yields
    `(line_no, {column: value})` while the interpreter runs on a worker
    thread behind a bounded channel. Dropping the iterator hangs up the
    channel and aborts interpretation; note that in Python, breaking out
    of a loop only drops it when no other reference keeps it alive.

    The items are `(line, row)`, or `(line, row, variables)` when the run was
    started with `include_variables=True`. Instances come only from
    `nc_to_rows`.
    """

    def __iter__(self) -> Self: ...
    def __next__(self) -> _ItemT_co:
        """The next row of the run; the run's error is raised as `NcError` once
        every row before it has been yielded."""

    @property
    def state(self) -> _FinalState | Any:
        """The final interpreter state
        (`{axes, symbol_table, translation, rotation, string_table}`), available once
        the iterator is exhausted.

        None before the end, and after a run that failed.
        """

@final
class NcBatchIterator:
    """Iterator over columnar batches: `next()` returns an Arrow record batch
    (an `ArrowBatch`) for up to `batch_size` output rows, built column by
    column while the interpreter runs on a worker thread behind a bounded
    channel, so memory stays bounded by the batch size. The batch builder
    carries the forward-fill state and the growing canonical column set
    across batches, so concatenating the batches reconstructs the table of
    the whole program.

    Instances come only from `nc_to_batches`.
    """

    def __iter__(self) -> Self: ...
    def __next__(self) -> ArrowBatch:
        """The next batch of the run; the run's error is raised as `NcError` once
        every complete batch before it has been returned."""

    @property
    def state(self) -> _FinalState | Any:
        """The final interpreter state
        (`{axes, symbol_table, translation, rotation, string_table}`), available once
        the iterator is exhausted.

        None before the end, and after a run that failed.
        """

    @property
    def variable_names(self) -> list[str] | Any:
        """The variable names `name_id` indexes into (in first-seen order).
        `None` unless `include_variables` was set; available once exhausted.
        """

    @property
    def variable_events(self) -> ArrowBatch | Any:
        """The sparse variable-change events (`include_variables=True`) as an
        Arrow record batch with columns `row_idx` (Int64, the output-row
        index the change is seen at), `name_id` (Int64, index into
        `variable_names`) and `value` (Float64). `None` when the iterator was
        created without `include_variables`. Available once exhausted.
        A polars DataFrame wraps it without copying: `pl.DataFrame(it.variable_events)`.
        """

class NcError(ValueError):
    """NC parse/interpret error. Subclasses ValueError (so `except ValueError` still
    catches it) and carries the error's source location as data: the `line`,
    `column`, `context`, and `line_text` attributes (each an int / str, or None
    when not applicable), plus a stable `kind` string discriminating the error
    class (e.g. 'unexpected_axis', 'undefined_variable') for branching without
    matching the message. `str(err)` is the full formatted message as before.
    """

    kind: str
    """The kind of the error, e.g. "undefined_variable", "parse_context",
    "loop_limit", "unexpected_axis", "jump_target_not_found"."""
    line: int | None
    """The 1-based source line of the error; None for the kinds without a
    location (parse_error, invalid_element_count, invalid_condition,
    unexpected_operator, loop_limit)."""
    column: int | None
    """The 1-based column, for grammar and structure-check failures
    (kind parse_context); None otherwise."""
    context: str | None
    """What was being parsed or checked (kinds parse_context and
    unexpected_rule); None otherwise."""
    line_text: str | None
    """The text of the source line of the error; None without a location."""

# Each overload of nc_to_rows carries the whole description: an editor shows
# the one the call matches.

@overload
def nc_to_rows(
    input: str,
    initial_state: str | None = None,
    axis_identifiers: Sequence[str] | None = None,
    extra_axes: Sequence[str] | None = None,
    iteration_limit: int | None = 10000,
    forward_fill: bool | None = True,
    include_variables: Literal[False] | None = False,
    axis_index_map: dict[str, int] | None = None,
    allow_undefined_variables: bool | None = False,
    input_is_path: bool | None = False,
    flatten_tolerance: float | None = None,
) -> NcRowIterator[_RowItem]:
    """Interpret an NC program lazily: returns an iterator of
    `(line_no, row_dict)` — or `(line_no, row_dict, variables_dict)` when
    `include_variables` is set — produced by the interpreter running on a
    worker thread. Rows are forward-filled like the batch DataFrame
    unless `forward_fill` is false.

    The call checks its arguments, reads the file when `input_is_path` is set,
    and returns at once; the program's errors are raised by the iterator as
    `NcError`. None given for any parameter but `input` means its default.

    Args:
        input: The program text, or the path of the program file when
            `input_is_path` is true.
        initial_state: Program text run before `input` on the same state
            (variables, positions, frames); its rows are not yielded. Always
            text, never a path.
        axis_identifiers: The axis names, replacing the default axes N, X, Y,
            Z, A, B, C, D, E, F, S, U, V and RA1 to RA6. A str alone is refused.
        extra_axes: Axis names appended to the default axes (or to
            `axis_identifiers`). A str alone is refused.
        iteration_limit: Passes of a loop, and jumps back to the same or an
            earlier block, before the run fails with kind "loop_limit"
            (0 or greater).
        forward_fill: Whether each row also carries the last value of the
            forward-filled columns set by earlier blocks: all but the
            columns of one block only, such as "M", "T", "I", "J", "K",
            "dwell", "flattened" and "comment".
        include_variables: Whether the items are `(line, row, variables)`,
            with the variables the block assigned; blocks that only assign
            variables then yield an empty row.
        axis_index_map: Axis name to array index, for array subscripts
            written as axis names (`A[X]`); every key must name a configured
            axis (case-insensitively).
        allow_undefined_variables: Whether reading an undefined variable
            gives 0.0 with a warning instead of failing the run.
        input_is_path: Whether `input` names a file whose whole content,
            UTF-8, is the program.
        flatten_tolerance: When given, circular arcs (G2/G3) and splines are
            replaced by straight segments whose chords deviate from the curve
            by at most this much (greater than 0, else the run fails with
            kind "parse_error"); their intermediate rows have "flattened" set
            to 1.0.

    Returns:
        An `NcRowIterator` of `(line, row)` items.

    Raises:
        TypeError: An argument of the wrong type.
        OverflowError: An integer below 0 or beyond 64 bits.
        ValueError: The file of `input_is_path` cannot be read or is not UTF-8.
    """

@overload
def nc_to_rows(
    input: str,
    initial_state: str | None,
    axis_identifiers: Sequence[str] | None,
    extra_axes: Sequence[str] | None,
    iteration_limit: int | None,
    forward_fill: bool | None,
    include_variables: Literal[True],
    axis_index_map: dict[str, int] | None = None,
    allow_undefined_variables: bool | None = False,
    input_is_path: bool | None = False,
    flatten_tolerance: float | None = None,
) -> NcRowIterator[_RowItemWithVariables]:
    """Interpret an NC program lazily: returns an iterator of
    `(line_no, row_dict)` — or `(line_no, row_dict, variables_dict)` when
    `include_variables` is set — produced by the interpreter running on a
    worker thread. Rows are forward-filled like the batch DataFrame
    unless `forward_fill` is false.

    The call checks its arguments, reads the file when `input_is_path` is set,
    and returns at once; the program's errors are raised by the iterator as
    `NcError`. None given for any parameter but `input` means its default.

    Args:
        input: The program text, or the path of the program file when
            `input_is_path` is true.
        initial_state: Program text run before `input` on the same state
            (variables, positions, frames); its rows are not yielded. Always
            text, never a path.
        axis_identifiers: The axis names, replacing the default axes N, X, Y,
            Z, A, B, C, D, E, F, S, U, V and RA1 to RA6. A str alone is refused.
        extra_axes: Axis names appended to the default axes (or to
            `axis_identifiers`). A str alone is refused.
        iteration_limit: Passes of a loop, and jumps back to the same or an
            earlier block, before the run fails with kind "loop_limit"
            (0 or greater).
        forward_fill: Whether each row also carries the last value of the
            forward-filled columns set by earlier blocks: all but the
            columns of one block only, such as "M", "T", "I", "J", "K",
            "dwell", "flattened" and "comment".
        include_variables: Whether the items are `(line, row, variables)`,
            with the variables the block assigned; blocks that only assign
            variables then yield an empty row.
        axis_index_map: Axis name to array index, for array subscripts
            written as axis names (`A[X]`); every key must name a configured
            axis (case-insensitively).
        allow_undefined_variables: Whether reading an undefined variable
            gives 0.0 with a warning instead of failing the run.
        input_is_path: Whether `input` names a file whose whole content,
            UTF-8, is the program.
        flatten_tolerance: When given, circular arcs (G2/G3) and splines are
            replaced by straight segments whose chords deviate from the curve
            by at most this much (greater than 0, else the run fails with
            kind "parse_error"); their intermediate rows have "flattened" set
            to 1.0.

    Returns:
        An `NcRowIterator` of `(line, row, variables)` items.

    Raises:
        TypeError: An argument of the wrong type.
        OverflowError: An integer below 0 or beyond 64 bits.
        ValueError: The file of `input_is_path` cannot be read or is not UTF-8.
    """

@overload
def nc_to_rows(
    input: str,
    initial_state: str | None = None,
    axis_identifiers: Sequence[str] | None = None,
    extra_axes: Sequence[str] | None = None,
    iteration_limit: int | None = 10000,
    forward_fill: bool | None = True,
    *,
    include_variables: Literal[True],
    axis_index_map: dict[str, int] | None = None,
    allow_undefined_variables: bool | None = False,
    input_is_path: bool | None = False,
    flatten_tolerance: float | None = None,
) -> NcRowIterator[_RowItemWithVariables]:
    """Interpret an NC program lazily: returns an iterator of
    `(line_no, row_dict)` — or `(line_no, row_dict, variables_dict)` when
    `include_variables` is set — produced by the interpreter running on a
    worker thread. Rows are forward-filled like the batch DataFrame
    unless `forward_fill` is false.

    The call checks its arguments, reads the file when `input_is_path` is set,
    and returns at once; the program's errors are raised by the iterator as
    `NcError`. None given for any parameter but `input` means its default.

    Args:
        input: The program text, or the path of the program file when
            `input_is_path` is true.
        initial_state: Program text run before `input` on the same state
            (variables, positions, frames); its rows are not yielded. Always
            text, never a path.
        axis_identifiers: The axis names, replacing the default axes N, X, Y,
            Z, A, B, C, D, E, F, S, U, V and RA1 to RA6. A str alone is refused.
        extra_axes: Axis names appended to the default axes (or to
            `axis_identifiers`). A str alone is refused.
        iteration_limit: Passes of a loop, and jumps back to the same or an
            earlier block, before the run fails with kind "loop_limit"
            (0 or greater).
        forward_fill: Whether each row also carries the last value of the
            forward-filled columns set by earlier blocks: all but the
            columns of one block only, such as "M", "T", "I", "J", "K",
            "dwell", "flattened" and "comment".
        include_variables: Whether the items are `(line, row, variables)`,
            with the variables the block assigned; blocks that only assign
            variables then yield an empty row.
        axis_index_map: Axis name to array index, for array subscripts
            written as axis names (`A[X]`); every key must name a configured
            axis (case-insensitively).
        allow_undefined_variables: Whether reading an undefined variable
            gives 0.0 with a warning instead of failing the run.
        input_is_path: Whether `input` names a file whose whole content,
            UTF-8, is the program.
        flatten_tolerance: When given, circular arcs (G2/G3) and splines are
            replaced by straight segments whose chords deviate from the curve
            by at most this much (greater than 0, else the run fails with
            kind "parse_error"); their intermediate rows have "flattened" set
            to 1.0.

    Returns:
        An `NcRowIterator` of `(line, row, variables)` items.

    Raises:
        TypeError: An argument of the wrong type.
        OverflowError: An integer below 0 or beyond 64 bits.
        ValueError: The file of `input_is_path` cannot be read or is not UTF-8.
    """

@overload
def nc_to_rows(
    input: str,
    initial_state: str | None = None,
    axis_identifiers: Sequence[str] | None = None,
    extra_axes: Sequence[str] | None = None,
    iteration_limit: int | None = 10000,
    forward_fill: bool | None = True,
    include_variables: bool | None = False,
    axis_index_map: dict[str, int] | None = None,
    allow_undefined_variables: bool | None = False,
    input_is_path: bool | None = False,
    flatten_tolerance: float | None = None,
) -> NcRowIterator[_RowItem | _RowItemWithVariables]:
    """Interpret an NC program lazily: returns an iterator of
    `(line_no, row_dict)` — or `(line_no, row_dict, variables_dict)` when
    `include_variables` is set — produced by the interpreter running on a
    worker thread. Rows are forward-filled like the batch DataFrame
    unless `forward_fill` is false.

    The call checks its arguments, reads the file when `input_is_path` is set,
    and returns at once; the program's errors are raised by the iterator as
    `NcError`. None given for any parameter but `input` means its default.

    Args:
        input: The program text, or the path of the program file when
            `input_is_path` is true.
        initial_state: Program text run before `input` on the same state
            (variables, positions, frames); its rows are not yielded. Always
            text, never a path.
        axis_identifiers: The axis names, replacing the default axes N, X, Y,
            Z, A, B, C, D, E, F, S, U, V and RA1 to RA6. A str alone is refused.
        extra_axes: Axis names appended to the default axes (or to
            `axis_identifiers`). A str alone is refused.
        iteration_limit: Passes of a loop, and jumps back to the same or an
            earlier block, before the run fails with kind "loop_limit"
            (0 or greater).
        forward_fill: Whether each row also carries the last value of the
            forward-filled columns set by earlier blocks: all but the
            columns of one block only, such as "M", "T", "I", "J", "K",
            "dwell", "flattened" and "comment".
        include_variables: Whether the items are `(line, row, variables)`,
            with the variables the block assigned; blocks that only assign
            variables then yield an empty row.
        axis_index_map: Axis name to array index, for array subscripts
            written as axis names (`A[X]`); every key must name a configured
            axis (case-insensitively).
        allow_undefined_variables: Whether reading an undefined variable
            gives 0.0 with a warning instead of failing the run.
        input_is_path: Whether `input` names a file whose whole content,
            UTF-8, is the program.
        flatten_tolerance: When given, circular arcs (G2/G3) and splines are
            replaced by straight segments whose chords deviate from the curve
            by at most this much (greater than 0, else the run fails with
            kind "parse_error"); their intermediate rows have "flattened" set
            to 1.0.

    Returns:
        An `NcRowIterator` of `(line, row)` items, or of
        `(line, row, variables)` items when `include_variables` is true.

    Raises:
        TypeError: An argument of the wrong type.
        OverflowError: An integer below 0 or beyond 64 bits.
        ValueError: The file of `input_is_path` cannot be read or is not UTF-8.
    """

def nc_to_batches(
    input: str,
    batch_size: int | None = 500000,
    initial_state: str | None = None,
    axis_identifiers: Sequence[str] | None = None,
    extra_axes: Sequence[str] | None = None,
    iteration_limit: int | None = 10000,
    disable_forward_fill: bool | None = False,
    axis_index_map: dict[str, int] | None = None,
    allow_undefined_variables: bool | None = False,
    input_is_path: bool | None = False,
    flatten_tolerance: float | None = None,
    include_line_numbers: bool | None = False,
    include_variables: bool | None = False,
) -> NcBatchIterator:
    """Interpret an NC program lazily into columnar batches: returns an iterator
    of Arrow record batches, handed over without copying through the Arrow
    PyCapsule interface, each covering up to `batch_size` output rows and
    built column by column on a worker thread. Wrapping each batch as a
    DataFrame and concatenating them reconstructs the table of the whole
    program.

    The call checks its arguments, reads the file when `input_is_path` is set,
    and returns at once; the program's errors are raised by the iterator as
    `NcError`. None given for any parameter but `input` means its default.

    Args:
        input: The program text, or the path of the program file when
            `input_is_path` is true.
        batch_size: The most rows one batch holds (1 or greater); the last
            batch may hold fewer, and so may a batch that ends before a row
            whose texts would take a text column past the 2 GiB that Arrow's
            32-bit offsets address (the next batch goes on from that row).
        initial_state: Program text run before `input` on the same state
            (variables, positions, frames); its rows are not output. Always
            text, never a path.
        axis_identifiers: The axis names, replacing the default axes N, X, Y,
            Z, A, B, C, D, E, F, S, U, V and RA1 to RA6. A str alone is refused.
        extra_axes: Axis names appended to the default axes (or to
            `axis_identifiers`). A str alone is refused.
        iteration_limit: Passes of a loop, and jumps back to the same or an
            earlier block, before the run fails with kind "loop_limit"
            (0 or greater).
        disable_forward_fill: Whether every column stays null in the rows
            that do not set it; by default all but the columns of one block
            only (such as "M", "T", "I", "J", "K", "dwell", "flattened" and
            "comment") carry their last value.
        axis_index_map: Axis name to array index, for array subscripts
            written as axis names (`A[X]`); every key must name a configured
            axis (case-insensitively).
        allow_undefined_variables: Whether reading an undefined variable
            gives 0.0 with a warning instead of failing the run.
        input_is_path: Whether `input` names a file whose whole content,
            UTF-8, is the program.
        flatten_tolerance: When given, circular arcs (G2/G3) and splines are
            replaced by straight segments whose chords deviate from the curve
            by at most this much (greater than 0, else the run fails with
            kind "parse_error"); their intermediate rows have "flattened" set
            to 1.0.
        include_line_numbers: Whether each batch leads with the column
            "line_no" (Int64), the 1-based source line of each row.
        include_variables: Whether the variable changes of the run are
            recorded, for `variable_names` and `variable_events` of the
            exhausted iterator.

    Returns:
        An `NcBatchIterator` of `ArrowBatch` objects.

    Raises:
        TypeError: An argument of the wrong type.
        OverflowError: An integer below 0 or beyond 64 bits.
        ValueError: `batch_size` is 0, or the file of `input_is_path` cannot
            be read or is not UTF-8.
    """
