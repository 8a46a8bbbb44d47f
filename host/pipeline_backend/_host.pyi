"""Native part of pipeline_backend: the op registry and its registration capsule."""

from typing import Any

# A PyCapsule named "pipeline_backend.register_op_v1" holding the registration function, for
# op modules written in C or C++; Python has no use for it.
_register_op_capsule: object

def run_op(name: str, payload: dict[str, Any], /) -> None:
    """Run the registered op `name` on the payload dict, in place.

    Raises KeyError for a name that no op is registered under, and whatever the op raises.
    """

def ops() -> list[str]:
    """The registered op names, in order of first registration."""

def registrations() -> list[tuple[str, int]]:
    """Every registration call received, in order, as (name, entry point address) pairs."""
