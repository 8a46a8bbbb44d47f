"""The pipeline model: a pipeline file (TOML, or a dict from the Python API) read, its shape
checked by strict pydantic models (`document`, errors told by `messages`), what its values mean
checked (`load`, `steps`, `broker`, with `durations`, `formats` and `paths`), and the frozen
values everything after loading trusts (`model`). Imports none of pyarrow, numpy, paho or ray."""
