// The "csv_sink" op: appends one row of the payload to the CSV file named by a "csv://" handle
// and reports the handle in "status".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "csv_text.hpp"
#include "ops.hpp"
#include "payload.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_scheme = "csv://";

const payload_key k_handle_uri{"handleUri"};
const payload_key k_handle{"handle"};
const payload_key k_csv_path{"csvPath"};
const payload_key k_data{"data"};
const payload_key k_stats{"stats"};
const payload_key k_mean{"mean"};
const payload_key k_se{"se"};
const payload_key k_value{"value"};
const payload_key k_status{"status"};

// "handleUri", else "handle", else "csv://" and "csvPath"; empty when none is present.
std::string handle_of(const py::dict &payload) {
    if (payload_contains(payload, k_handle_uri)) {
        return text_from(payload_item(payload, k_handle_uri));
    }
    if (payload_contains(payload, k_handle)) {
        return text_from(payload_item(payload, k_handle));
    }
    if (payload_contains(payload, k_csv_path)) {
        return std::string(k_scheme) + text_from(payload_item(payload, k_csv_path));
    }
    return {};
}

// "data", else "stats", as dict() makes it (a dict is taken as it is). When neither gives one,
// a new row of "value" holding "data", else of "mean" and "se".
py::dict row_of(const py::dict &payload) {
    for (const payload_key &key : payload_keys{k_data, k_stats}) {
        if (!payload_contains(payload, key)) {
            continue;
        }
        const py::object source = payload_item(payload, key);
        try {
            return py::dict(source);
        } catch (py::error_already_set &error) {
            // dict() refused the value: an ordinary error is dropped and the next source is
            // tried. An interrupt or an exit (no Exception) is no refusal and goes on up.
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    py::dict row;
    if (payload_contains(payload, k_data)) {
        payload_set(row, k_value, payload_item(payload, k_data));
    } else if (payload_contains(payload, k_mean)) {
        payload_set(row, k_mean, payload_item(payload, k_mean));
        if (payload_contains(payload, k_se)) {
            payload_set(row, k_se, payload_item(payload, k_se));
        }
    }
    return row;
}

// The names joined by ", ", each quoted.
std::string quoted_names(const std::vector<std::string_view> &names) {
    std::string joined;
    for (const std::string_view name : names) {
        joined += (joined.empty() ? "" : ", ") + quoted_name(name);
    }
    return joined;
}

// A row as texts: its key texts in order and the value text of each.
struct row_texts {
    std::vector<std::string> keys;
    std::vector<std::string> values;
};

// Two keys of one text (a bytes key and a str key that decode alike) would make two columns
// that no reader can tell apart.
void refuse_repeated_names(const std::vector<std::string> &keys) {
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
    if (repeated != sorted.end()) {
        throw std::invalid_argument("csv_sink_op: the row names the column " +
                                    quoted_name(*repeated) + " twice");
    }
}

// The row's texts, made in full before anything is written. Each value is looked up by its key
// text made into a str again, and a value that is not a str goes through str().
row_texts texts_of(const py::dict &row) {
    row_texts texts;
    texts.keys.reserve(row.size());
    for (const auto item : row) {
        texts.keys.push_back(text_from(item.first));
    }
    refuse_repeated_names(texts.keys);
    texts.values.reserve(texts.keys.size());
    for (const std::string &key : texts.keys) {
        texts.values.push_back(text_from(py::str(py::object(row[py::str(key)]))));
    }
    return texts;
}

// An open file descriptor, closed on every path.
class file_descriptor {
  public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    ~file_descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const { return fd_; }

    // Closes now and returns close()'s errno, or 0; the descriptor is gone either way.
    int close() { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

  private:
    int fd_;
};

[[noreturn]] void throw_errno(int error, const std::string &what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Creates the missing parent directories, quietly, and rejects a path that exists but is no
// regular file (a directory, a named pipe, a device) with the file-system error of its size.
void check_target(const fs::path &target) {
    std::error_code ignored;
    fs::create_directories(target.parent_path(), ignored);
    if (fs::exists(fs::status(target))) {
        static_cast<void>(fs::file_size(target));
    }
}

// Waits for the exclusive lock. A signal lets Python's handlers run, so Ctrl-C ends the wait.
void lock_exclusive(int fd, const std::string &path) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw_errno(errno, "csv_sink_op: failed to lock file: " + path);
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

// Writes all of `text`; returns 0, or the errno of the write that failed.
int write_all(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

// Reads up to `size` bytes at `offset` into `buffer`; returns how many were read (0 at the end
// of the file).
std::size_t read_at(int fd, char *buffer, std::size_t size, off_t offset, const std::string &path) {
    while (true) {
        const ssize_t got = ::pread(fd, buffer, size, offset);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            throw_errno(errno, "csv_sink_op: failed to read file: " + path);
        }
    }
}

// What an append needs of a non-empty file: its header and whether its last line is whole.
struct file_ends {
    std::vector<std::string> header;
    bool last_line_ended = true;
};

// Reads the first record of a file of `size` bytes (more than 0) and its last byte. Only as much
// of the start is read as the record takes, in parts that double from 4 KiB.
file_ends read_ends(int fd, off_t size, const std::string &path) {
    constexpr std::size_t k_first_part = 4096;
    constexpr std::size_t k_largest_part = std::size_t{1} << 20;
    first_record_reader reader;
    std::string part(k_first_part, '\0');
    off_t offset = 0;
    char last = '\n';
    bool have_last = false;
    while (offset < size) {
        const auto wanted = static_cast<std::size_t>(
            std::min<off_t>(static_cast<off_t>(part.size()), size - offset));
        const std::size_t got = read_at(fd, part.data(), wanted, offset, path);
        if (got == 0) {
            break;
        }
        offset += static_cast<off_t>(got);
        if (offset == size) {
            last = part[got - 1];
            have_last = true;
        }
        if (reader.feed(std::string_view(part.data(), got))) {
            break;
        }
        part.resize(std::min(part.size() * 2, k_largest_part));
    }
    if (!have_last && read_at(fd, &last, 1, size - 1, path) != 1) {
        last = '\n';  // the file shrank under another writer that ignores the lock
    }
    return {reader.fields(), last == '\n'};
}

// The value line for a file whose header is `header`: the values in the header's order. Throws
// std::invalid_argument, naming the missing and the extra columns, when the header's names are
// not the row's; each header column takes one row column of its name.
std::string value_line(const std::vector<std::string> &header, const row_texts &row,
                       const std::string &path) {
    if (header == row.keys) {
        return csv_line(row.values);
    }
    std::unordered_map<std::string_view, std::size_t> column_of;
    for (std::size_t i = 0; i < row.keys.size(); ++i) {
        column_of.emplace(row.keys[i], i);
    }
    std::vector<bool> taken(row.keys.size(), false);
    std::vector<std::string> values;
    std::vector<std::string_view> missing;
    for (const std::string &name : header) {
        const auto found = column_of.find(name);
        if (found == column_of.end() || taken[found->second]) {
            missing.push_back(name);
        } else {
            taken[found->second] = true;
            values.push_back(row.values[found->second]);
        }
    }
    std::vector<std::string_view> extra;
    for (std::size_t i = 0; i < row.keys.size(); ++i) {
        if (!taken[i]) {
            extra.push_back(row.keys[i]);
        }
    }
    if (missing.empty() && extra.empty()) {
        return csv_line(values);
    }
    std::string message = "csv_sink_op: the row's columns differ from the header of " + path + ":";
    if (!missing.empty()) {
        message += " missing " + quoted_names(missing) + (extra.empty() ? "" : ";");
    }
    if (!extra.empty()) {
        message += " extra " + quoted_names(extra);
    }
    throw std::invalid_argument(message);
}

// Cuts the file back to its old length, then throws `error`: the failure that caused the cut is
// what gets reported, even when the cut fails too.
[[noreturn]] void cut_back_and_throw(int fd, off_t length, int error, const std::string &what) {
    const int cut = ::ftruncate(fd, length);
    static_cast<void>(cut);
    throw_errno(error, what);
}

// Appends the row under the lock and closes the file. An empty file gets a header line of the
// row's names; a non-empty file gets the values in its header's order, after a line end when
// its last line lacks one, all in one write. A failed write or close leaves the file at its
// old length.
void append_locked(file_descriptor &file, const row_texts &row, const std::string &path) {
    lock_exclusive(file.get(), path);
    // The file is looked at under the lock, so that of several writers of a new file one writes
    // the header, and each sees the whole last line of the one before.
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) {
        throw_errno(errno, "csv_sink_op: failed to read file status: " + path);
    }
    if (!S_ISREG(info.st_mode)) {
        throw fs::filesystem_error("cannot get file size", fs::path(path),
                                   std::make_error_code(std::errc::not_supported));
    }
    std::string text;
    if (info.st_size == 0) {
        text = csv_line(row.keys) + csv_line(row.values);
    } else {
        const file_ends ends = read_ends(file.get(), info.st_size, path);
        // A writer killed in the middle of a row leaves its line cut: the row goes on a line of
        // its own, and the cut one stays as it is.
        text = (ends.last_line_ended ? "" : "\n") + value_line(ends.header, row, path);
    }
    // close() can report a write that failed late; this duplicate keeps the file and its lock
    // open until the cut is done.
    const file_descriptor spare(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (spare.get() < 0) {
        throw_errno(errno, "csv_sink_op: failed to duplicate file descriptor: " + path);
    }
    if (const int error = write_all(file.get(), text); error != 0) {
        cut_back_and_throw(spare.get(), info.st_size, error,
                           "csv_sink_op: failed to write file: " + path);
    }
    if (const int error = file.close(); error != 0) {
        cut_back_and_throw(spare.get(), info.st_size, error,
                           "csv_sink_op: failed to close file: " + path);
    }
}

void append_row(const py::dict &payload, const std::string &path) {
    // The system would read the path only up to the NUL: another file.
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument("csv_sink_op: file path holds a NUL byte");
    }
    const py::dict row = row_of(payload);
    if (row.empty()) {
        return;
    }
    check_target(fs::path(path));
    // Read and write: the header of a non-empty file is read. O_NONBLOCK: a path turned into a
    // named pipe since the check cannot hold the call up. It changes nothing for a regular file.
    file_descriptor file(
        ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
    if (file.get() < 0) {
        throw std::runtime_error("csv_sink_op: failed to open file: " + path);
    }
    // The texts are made before the lock is taken: Python code (a value's str()) could itself
    // append to this file, and would wait for ever on a lock its own process holds.
    const row_texts texts = texts_of(row);
    append_locked(file, texts, path);
}

}  // namespace

void csv_sink_op(pipeline::Data &data) {
    py::dict payload = payload_of(data);

    const std::string handle = handle_of(payload);
    // Made first, so a handle that is not UTF-8 fails before any file is touched.
    const py::object status = py::str("handled via ") + py::str(handle);
    if (handle.compare(0, k_scheme.size(), k_scheme) == 0) {
        append_row(payload, handle.substr(k_scheme.size()));
    }
    payload_set(payload, k_status, status);
}
