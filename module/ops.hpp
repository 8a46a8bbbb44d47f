// The module's op entry points, one source file each.
#pragma once

#include "host_interface.hpp"

/// "fifo_window_buffer": appends "sampleChunk" to a named FIFO buffer and writes it as "window".
void fifo_window_buffer_op(pipeline::Data &data);

/// "average": writes the mean and standard error of the samples as "stats", "mean", "se" and
/// "standardError".
void average_op(pipeline::Data &data);

/// "csv_sink": appends one row of the payload to the CSV file named by the handle and reports
/// the handle in "status".
void csv_sink_op(pipeline::Data &data);
