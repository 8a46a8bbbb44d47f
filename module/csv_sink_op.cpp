// The "csv_sink" op: appends one row of the payload to the CSV file named by a "csv://" handle
// and reports the handle in "status".
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ops.hpp"
#include "payload.hpp"
#include "qv_basic_signal/csv_file.hpp"
#include "qv_basic_signal/csv_text.hpp"

namespace {

namespace qv = qv_basic_signal;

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
                                    qv::quoted_name(*repeated) + " twice");
    }
}

// The text str() gives a value: a float's is made here, as Python makes it, without a str object.
std::string value_text(const py::object &value) {
    if (PyFloat_CheckExact(value.ptr())) {
        return qv::float_text(PyFloat_AS_DOUBLE(value.ptr()));
    }
    return text_from(py::str(value));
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
        texts.values.push_back(value_text(py::object(row[py::str(key)])));
    }
    return texts;
}

// The fields in the order `order` gives (all of them, as they are, when it is null) as a line.
std::string line_of(const std::vector<std::string> &values, const std::vector<std::size_t> *order) {
    if (order == nullptr) {
        return qv::csv_line(values);
    }
    std::vector<std::string> ordered;
    ordered.reserve(order->size());
    for (const std::size_t column : *order) {
        ordered.push_back(values[column]);
    }
    return qv::csv_line(ordered);
}

// An interrupted wait for the lock lets Python's handlers run, so Ctrl-C ends the wait.
void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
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
    qv::file_descriptor file = qv::open_for_rows(path);
    // The texts are made before the lock is taken: Python code (a value's str()) could itself
    // append to this file, and would wait for ever on a lock its own process holds.
    const row_texts texts = texts_of(row);
    qv::append_rows(
        file, path, texts.keys,
        [&](const std::vector<std::size_t> *order) { return line_of(texts.values, order); },
        check_signals);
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
