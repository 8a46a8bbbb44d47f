"""A small pipeline host: op modules register native ops with it, and run_op runs them.

The registration capsule is bound before the ops module is imported, since that module looks it
up while this package is still initialising.
"""

import importlib

from ._host import _register_op_capsule, ops, registrations, run_op

__all__ = ["_register_op_capsule", "ops", "registrations", "run_op"]

try:
    # Importing it registers its ops; it offers Python nothing else, so it has no types.
    importlib.import_module("_pipeline_backend_ops")
except ModuleNotFoundError as error:
    if error.name != "_pipeline_backend_ops":
        raise
