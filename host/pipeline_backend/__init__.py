"""A small pipeline host: op modules register native ops with it, and run_op runs them.

The registration capsule is bound before the ops module is imported, since that module looks it
up while this package is still initialising.
"""

from ._host import _register_op_capsule, ops, registrations, run_op

__all__ = ["_register_op_capsule", "ops", "registrations", "run_op"]

try:
    import _pipeline_backend_ops  # noqa: F401  (importing it registers its ops)
except ModuleNotFoundError as error:
    if error.name != "_pipeline_backend_ops":
        raise
