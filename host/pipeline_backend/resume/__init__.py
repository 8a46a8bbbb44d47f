"""--resume: the record a run keeps beside its CSV output (`records`: the rows written, the input
read, their digests) and the resumed run that checks it and carries on where it stopped
(`resuming`). It is attached to the engines through their Observer (`resuming.observer_of`):
the engines never import it."""
