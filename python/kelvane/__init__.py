"""Interpret NC part programs into tables: rows as dicts or Arrow batches."""

from typing import TYPE_CHECKING

from . import _errors  # noqa: F401  (registers how NcError is pickled)
from ._internal import (
    NcBatchIterator,
    NcError,
    NcRowIterator,
    nc_to_batches,
    nc_to_rows,
)

__all__ = [
    "nc_to_rows",
    "nc_to_batches",
    "NcRowIterator",
    "NcBatchIterator",
    "NcError",
]

# The version of the installed distribution, read from its metadata when first
# asked for (reading it costs more than importing the package).
if TYPE_CHECKING:
    __version__: str
else:

    def __getattr__(name: str) -> str:
        if name == "__version__":
            global __version__
            __version__ = _installed_version()
            return __version__
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

    def __dir__() -> list[str]:
        return sorted({*globals(), "__version__"})


def _installed_version() -> str:
    """The version of the distribution this package was installed with.

    A package imported from elsewhere (a build tree ahead of an installed copy
    on the path, a source checkout) is not the distribution of that name, and
    its version is unknown: "0+unknown", lower than every release.
    """
    import json
    from importlib import metadata
    from pathlib import Path
    from urllib.parse import urlsplit
    from urllib.request import url2pathname

    try:
        dist = metadata.distribution(__name__)
    except metadata.PackageNotFoundError:
        return "0+unknown"
    here = Path(__file__).resolve()
    if Path(str(dist.locate_file(f"{__name__}/__init__.py"))).resolve() == here:
        return dist.version
    # an editable install imports the package from the source tree it was made of
    try:
        origin = json.loads(dist.read_text("direct_url.json") or "{}")
    except ValueError:
        return "0+unknown"
    url = urlsplit(origin.get("url", ""))
    if origin.get("dir_info", {}).get("editable") and url.scheme == "file":
        if here.is_relative_to(Path(url2pathname(url.path)).resolve()):
            return dist.version
    return "0+unknown"
