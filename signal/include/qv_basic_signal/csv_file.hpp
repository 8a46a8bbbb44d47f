// Appending rows to a CSV file as the "csv_sink" op does: the file opened for appending, an
// exclusive lock around each append, a header line on an empty file, the columns in an existing
// header's order, and the file cut back to its old length when a write fails.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv_basic_signal {

/// An open file descriptor, closed on every path. Not thread-safe.
class file_descriptor {
  public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    file_descriptor(file_descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    file_descriptor &operator=(file_descriptor &&) = delete;
    ~file_descriptor();

    /// The descriptor, or -1 when closed.
    int get() const noexcept { return fd_; }

    /// Closes now and returns close()'s errno, or 0; the descriptor is gone either way.
    int close() noexcept;

  private:
    int fd_;
};

/// Opens `path` (which holds no NUL byte) to append rows: its missing parent directories are
/// made first, quietly. Throws std::filesystem::filesystem_error ("cannot get file size") when
/// the path exists and is no regular file, std::runtime_error ("csv_sink_op: failed to open
/// file: " and the path) when it cannot be opened. Thread-safe.
file_descriptor open_for_rows(const std::string &path);

/// The text of rows with their fields in the order `order` (row column order[i] is field i), or
/// as the row has them when `order` is null.
using row_lines = std::function<std::string(const std::vector<std::size_t> *order)>;

/// Appends rows of the columns `keys` to the file opened by open_for_rows() under an exclusive
/// lock, and closes it. An empty file gets the header line of `keys` and then lines(nullptr); a
/// non-empty file gets lines() in its header's column order (column_order()), after a line end
/// when its last line lacks one, all in one write. A failed write or close cuts the file back to
/// its old length and throws std::system_error ("csv_sink_op: failed to write file: " and the
/// path). `on_signal` is called when a signal interrupts the wait for the lock; it may throw to
/// stop waiting. Throws std::invalid_argument from column_order(), std::system_error when the
/// file cannot be locked, read or looked at. Thread-safe for distinct descriptors.
void append_rows(file_descriptor &file, const std::string &path,
                 const std::vector<std::string> &keys, const row_lines &lines,
                 const std::function<void()> &on_signal);

}  // namespace qv_basic_signal
