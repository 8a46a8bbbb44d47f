// Appending rows to a CSV file under a lock, as the "csv_sink" op does: one write per append, the
// header decided under the lock, a failed write cut back.
#include "qv_basic_signal/csv_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "qv_basic_signal/csv_text.hpp"

namespace qv_basic_signal {
namespace {

namespace fs = std::filesystem;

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

// Waits for the exclusive lock; `on_signal` decides whether an interrupted wait goes on.
void lock_exclusive(int fd, const std::string &path, const std::function<void()> &on_signal) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw_errno(errno, "csv_sink_op: failed to lock file: " + path);
        }
        on_signal();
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

// Cuts the file back to its old length, then throws `error`: the failure that caused the cut is
// what gets reported, even when the cut fails too.
[[noreturn]] void cut_back_and_throw(int fd, off_t length, int error, const std::string &what) {
    const int cut = ::ftruncate(fd, length);
    static_cast<void>(cut);
    throw_errno(error, what);
}

}  // namespace

file_descriptor::~file_descriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int file_descriptor::close() noexcept { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

file_descriptor open_for_rows(const std::string &path) {
    check_target(fs::path(path));
    // Read and write: the header of a non-empty file is read. O_NONBLOCK: a path turned into a
    // named pipe since the check cannot hold the call up. It changes nothing for a regular file.
    file_descriptor file(
        ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
    if (file.get() < 0) {
        throw std::runtime_error("csv_sink_op: failed to open file: " + path);
    }
    return file;
}

void append_rows(file_descriptor &file, const std::string &path,
                 const std::vector<std::string> &keys, const row_lines &lines,
                 const std::function<void()> &on_signal) {
    lock_exclusive(file.get(), path, on_signal);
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
        text = csv_line(keys) + lines(nullptr);
    } else {
        const file_ends ends = read_ends(file.get(), info.st_size, path);
        const std::vector<std::size_t> order = column_order(ends.header, keys, path);
        // A writer killed in the middle of a row leaves its line cut: the rows go on a line of
        // their own, and the cut one stays as it is.
        text = lines(&order);
        if (!ends.last_line_ended) {
            text.insert(text.begin(), '\n');
        }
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

}  // namespace qv_basic_signal
