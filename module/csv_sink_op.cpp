// The "csv_sink" op: appends one row of the payload to the CSV file named by a "csv://" handle
// and reports the handle in "status".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

// A text holding a separator, a quote or a line end becomes one quoted field with its quotes
// doubled; any other text is written as it is.
std::string quoted_field(const std::string &text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) {
        return text;
    }
    std::string field = "\"";
    for (const char c : text) {
        field += c;
        if (c == '"') {
            field += '"';
        }
    }
    field += '"';
    return field;
}

// The texts as fields joined by "," and ended by "\n". A lone empty field is quoted, since an
// empty line reads back as a row of no fields.
std::string csv_line(const std::vector<std::string> &texts) {
    if (texts.size() == 1 && texts.front().empty()) {
        return "\"\"\n";
    }
    std::string line;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            line += ',';
        }
        line += quoted_field(texts[i]);
    }
    line += '\n';
    return line;
}

struct row_lines {
    std::string header;
    std::string values;
};

// Both lines of the row, made in full before anything is written. Each value is looked up by
// its key text made into a str again, and a value that is not a str goes through str().
row_lines lines_of(const py::dict &row) {
    std::vector<std::string> keys;
    keys.reserve(row.size());
    for (const auto item : row) {
        keys.push_back(text_from(item.first));
    }
    std::vector<std::string> values;
    values.reserve(keys.size());
    for (const std::string &key : keys) {
        values.push_back(text_from(py::str(py::object(row[py::str(key)]))));
    }
    return {csv_line(keys), csv_line(values)};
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

// Cuts the file back to its old length, then throws `error`: the failure that caused the cut is
// what gets reported, even when the cut fails too.
[[noreturn]] void cut_back_and_throw(int fd, off_t length, int error, const std::string &what) {
    const int cut = ::ftruncate(fd, length);
    static_cast<void>(cut);
    throw_errno(error, what);
}

// Appends the lines under the lock, the header only to an empty file, and closes the file. A
// failed write or close leaves the file at its old length.
void append_locked(file_descriptor &file, const row_lines &lines, const std::string &path) {
    lock_exclusive(file.get(), path);
    // The size is read under the lock, so of several writers of a new file one writes the header.
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) {
        throw_errno(errno, "csv_sink_op: failed to read file status: " + path);
    }
    if (!S_ISREG(info.st_mode)) {
        throw fs::filesystem_error("cannot get file size", fs::path(path),
                                   std::make_error_code(std::errc::not_supported));
    }
    // close() can report a write that failed late; this duplicate keeps the file and its lock
    // open until the cut is done.
    const file_descriptor spare(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (spare.get() < 0) {
        throw_errno(errno, "csv_sink_op: failed to duplicate file descriptor: " + path);
    }
    const std::string text = info.st_size == 0 ? lines.header + lines.values : lines.values;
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
    // O_NONBLOCK: a path turned into a named pipe since the check fails here instead of waiting
    // for a reader. It changes nothing for a regular file.
    file_descriptor file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
    if (file.get() < 0) {
        throw std::runtime_error("csv_sink_op: failed to open file: " + path);
    }
    // The texts are made before the lock is taken: Python code (a value's str()) could itself
    // append to this file, and would wait for ever on a lock its own process holds.
    const row_lines lines = lines_of(row);
    append_locked(file, lines, path);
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
