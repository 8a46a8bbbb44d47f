"""A small pipeline host: op modules register native ops with it, and run_op runs them; and the
runner over it, from Python: `rolling()` for the rolling mean and standard error of a table's
column, `run()` for a pipeline file (or its content as a dict).

The registration capsule is bound before the op modules are imported (the ops module, then this
package's own `_stats`), since they look it up while this package is still initialising. The
runner's names are imported on first use: the ops module imports this package in every
interpreter it is loaded in, sub-interpreters included, where numpy and pyarrow cannot be. Where
polars is already imported, polars frames get `frame.pb.rolling()` (see polars_namespace).
"""

import importlib
import sys
from typing import TYPE_CHECKING, Any

from ._host import _register_op_capsule, ops, registrations, run_op

if TYPE_CHECKING:
    from .api import Result, rolling, run
    from .engine.ops_engine import StepFailed
    from .errors import InputError, OutputError, PipelineError

    __version__: str

try:
    # Importing it registers its ops; it offers Python nothing else, so it has no types.
    importlib.import_module("_pipeline_backend_ops")
except ModuleNotFoundError as error:
    if error.name != "_pipeline_backend_ops":
        raise
# The host's own op module: importing it registers window_stats, after the ops module's ops.
importlib.import_module("._stats", __name__)

# `frame.pb.rolling()` on polars frames, registered when polars is already in use: importing the
# package never imports polars (see polars_namespace).
if "polars" in sys.modules:
    importlib.import_module(".polars_namespace", __name__)

# The runner's names, by the module that holds them.
_LAZY = {
    "Result": "api",
    "rolling": "api",
    "run": "api",
    "InputError": "errors",
    "OutputError": "errors",
    "PipelineError": "errors",
    "StepFailed": "engine.ops_engine",
}

__all__ = [
    "InputError",
    "OutputError",
    "PipelineError",
    "Result",
    "StepFailed",
    "__version__",
    "_register_op_capsule",
    "ops",
    "registrations",
    "rolling",
    "run",
    "run_op",
]


def __getattr__(name: str) -> Any:
    if name == "__version__":
        from importlib import metadata

        try:
            return metadata.version("pipeline-backend")
        except metadata.PackageNotFoundError:  # a source tree that was never installed
            return "0+unknown"
    if name in _LAZY:
        return getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
