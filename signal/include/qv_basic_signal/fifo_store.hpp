// The process-wide store of named FIFO sample buffers, guarded by one mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv_basic_signal {

/// Appends `chunk` to the buffer named `fifo_id` (created empty on first use), keeps only its
/// newest `window_size` samples when that is not 0, and returns a copy of the buffer. Ids are
/// compared as exact bytes. Thread-safe. Throws std::system_error if the lock cannot be taken and
/// std::bad_alloc when memory runs out.
std::vector<double> fifo_window_buffer(const std::vector<double> &chunk, std::uint64_t window_size,
                                       const std::string &fifo_id);

/// Drops the buffer named `fifo_id`; an unknown id is no error. Thread-safe. Throws
/// std::system_error if the lock cannot be taken.
void reset_fifo(const std::string &fifo_id);

/// Drops every buffer. Thread-safe. Throws std::system_error if the lock cannot be taken.
void reset_all_fifos();

}  // namespace qv_basic_signal
