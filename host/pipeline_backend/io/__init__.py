"""Sources and Sinks: the pipeline's input read as a stream of batches, and its rows written.

Every input is a Source (`source`): it has a name and the input's columns (`spec`), streams
`batches()` of the sample, key and time columns, counts its progress (`rows_read`,
`position()`, `size`), ends early on `stop()` when it is a live one (`stoppable`), and gives
the lines its run's summary says of it (`summary_lines()`). The Sources are files of every
format, one or a directory or glob, local or at a URI (`files`, whose `key_files` gives the
workers each key's files), standard input (`stdin`), a table in memory (`memory`) and a
broker's topics (`broker_source`, its messages read by `broker_decoding`); `inputs.open_source`
opens the one an input names, and `ahead.read_ahead` reads a file's batches on a thread of
their own. `sources` only re-exports these names for older imports.

Every output in place of the csv_sink steps' own files is a Sink (`sinks`): opened before the
input, it takes the rows as Arrow tables (`write(table)`, which returns the rows), is closed
once with whether the run succeeded, and says what it wrote. A file or standard output
(`FileSink`, over `writers`), a broker's topics (`BrokerSink`, over `broker_sink`) or memory
(`Collector`). A broker's connection serves both ends (`broker_connection`, `mqtt_wire`).

Below them: Arrow and numpy helpers (`arrays`), the columns an input reads (`columns`), CSV and
JSON lines as pyarrow parses them (`text_formats`, `parsing`), where files are (`locations`),
the ops' rows as Arrow tables (`rows`), and a timestamp of the input as the rows write it
(`times`).
"""
