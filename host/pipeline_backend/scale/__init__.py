"""Running a keyed pipeline on Ray actors: one driver reads (or each actor reads its keys' files),
N actors run the steps, the driver writes the csv_sink files; a worker that dies is replaced.

- cluster: importing Ray, joining a cluster or starting a local one, the actors and the spare
  on standby; reaping: the watchdog that leaves nothing of a local Ray behind the command.
- actor: the actor (ShardRunner) and what it hands back.
- wire: what goes to the actors: which actor runs a key, a call's size, its chunks packed.
- driver: the driver's loop (run_on_ray): sending calls, writing replies, replacing dead actors
  from the window state it keeps of each key.

Ray is optional: it is imported only in cluster, when a run asks for workers.
"""

from .cluster import Cluster, check_keyed, ray_cluster
from .driver import run_on_ray

__all__ = ["Cluster", "check_keyed", "ray_cluster", "run_on_ray"]
