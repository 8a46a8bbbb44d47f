"""A local Ray for the tests: `python ray_head.py CPUS` starts one listening on loopback only,
prints its address, and stops it, all of it, when its standard input closes."""

import os
import sys

os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"  # loopback only, as the command's own
os.environ["RAY_USAGE_STATS_ENABLED"] = "0"

import ray  # noqa: E402

from pipeline_backend.scale.reaping import reaped  # noqa: E402

# As the command's own: Ray's agents, which overwrite their environment (and so the tests' mark
# in it), would otherwise outlive it.
with reaped():
    ray.init(
        address="local",
        num_cpus=int(sys.argv[1]),
        include_dashboard=False,
        log_to_driver=False,
        logging_level="ERROR",
    )
    print(ray.get_runtime_context().gcs_address, flush=True)
    sys.stdin.read()
    ray.shutdown()
