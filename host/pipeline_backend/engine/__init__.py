"""The engines: a Source's batches cut into chunks by key (`chunking`, with the time columns'
clocks), run either through the ops one chunk at a time (`ops_engine`) or natively a whole
batch at a time where the pipeline's shape allows (`native_engine`), both writing the csv_sink
steps' files or handing their rows to the run's Sinks as Arrow tables. `assembly` holds the one
Engine interface before the two, chooses between them (`build`) and puts a run together
(`run_pipeline`) the one way the command and the Python API both use; what a run with a record
for --resume adds comes in through its Observer."""
