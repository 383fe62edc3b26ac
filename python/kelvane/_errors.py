"""NcError through pickle: copies of an error cross processes and pools.

The class is defined by the extension module under its own name, `_internal`,
which cannot be imported on its own, so pickle cannot find it by name. A
reducer registered here rebuilds the error through this package instead; the
class itself stays as it is.
"""

import copyreg
from typing import Any

from ._internal import NcError


def rebuild_nc_error(*args: object) -> NcError:
    """The error of the given arguments; its attributes are restored after."""
    return NcError(*args)


def _reduce_nc_error(err: NcError) -> tuple[Any, tuple[object, ...], dict[str, Any] | None]:
    # the arguments (the message) rebuild the error; its instance attributes
    # (kind, line, column, context, line_text, notes) follow as its state
    return rebuild_nc_error, err.args, dict(vars(err)) or None


copyreg.pickle(NcError, _reduce_nc_error)
