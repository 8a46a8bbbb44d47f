"""Sources and Sinks: the pipeline's input read as a stream of batches, and its rows written.

Every input is a Source (`source`): it has a name and the input's columns (`spec`), streams
`batches()` of the sample, key and time columns, counts its progress (`rows_read`,
`position()`, `size`), ends early on `stop()` when it is a live one (`stoppable`), and gives
the lines its run's summary says of it (`summary_lines()`). The Sources are files of every
format, one or a directory or glob, local or at a URI (`files`), standard input (`stdin`), a
table in memory (`memory`) and a broker's topics (`broker_source`); `inputs.open_source` opens
the one an input names, and `ahead.read_ahead` reads a file's batches on a thread of their own.
Below them: Arrow and numpy helpers (`arrays`), the columns an input reads (`columns`), CSV and
JSON lines as pyarrow parses them (`text_formats`, `parsing`), and where files are
(`locations`).

The outputs: the rows of a run to a file or standard output (`writers`), or published to a
broker's topics (`broker_sink`); a broker's connection serves both ends (`broker_connection`,
`mqtt_wire`). A timestamp of the input is written as `times` shows it.
"""
