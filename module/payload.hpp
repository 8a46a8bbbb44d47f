// Reading op inputs out of payload values: sample lists, texts and whole numbers.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "host_interface.hpp"
#include "qv_basic_signal/average.hpp"

namespace py = pybind11;

/// A fixed ASCII payload key. Its Python str is made once, interned, the first time it is used
/// in the main interpreter, and shared from then on; anywhere else, before that, a new str is
/// made on every use. Construction touches no Python object. Use with the interpreter lock held.
class payload_key {
  public:
    explicit constexpr payload_key(const char *text) noexcept : text_(text) {}
    payload_key(const payload_key &) = delete;
    payload_key &operator=(const payload_key &) = delete;

    /// The key as a Python str. Throws py::error_already_set when it cannot be made.
    py::object str() const;

  private:
    const char *text_;
    mutable std::atomic<PyObject *> interned_{nullptr};
};

/// Key lists for values_from_payload, tried in order.
using payload_keys = std::initializer_list<std::reference_wrapper<const payload_key>>;

/// The record's payload as a dict (or dict subclass). Throws TypeError for anything else.
py::dict payload_of(const pipeline::Data &data);

/// Whether the payload holds `key`, by the dict's own membership test (a subclass's
/// __contains__ is not consulted). Throws py::error_already_set when the test raises.
bool payload_contains(const py::dict &payload, const payload_key &key);

/// The payload's value under `key`, by item access (a subclass's __getitem__ runs). Throws
/// py::error_already_set when the access raises.
py::object payload_item(const py::dict &payload, const payload_key &key);

/// Sets `key` to `value` by item assignment (a subclass's __setitem__ runs). Throws
/// py::error_already_set when the assignment raises.
void payload_set(const py::dict &payload, const payload_key &key, py::handle value);

/// A new Python float. Throws py::error_already_set when it cannot be made.
py::object new_float(double value);

/// Samples of any object: a sequence or iterable of numbers in order, else the object as one
/// number, else an empty list (None, text and anything unreadable included). Refused
/// conversions are never errors; a Python error raised while iterating the value is
/// (py::error_already_set).
std::vector<double> to_double_list(py::handle value);

/// to_double_list of the value of the first of `keys` that the payload holds; empty when none
/// is present. The first present key decides even when its value gives no samples. Throws
/// py::error_already_set when a membership test or an item access raises.
std::vector<double> values_from_payload(const py::dict &payload, payload_keys keys);

/// to_double_list and values_from_payload, with the samples summed as they are read.
qv_basic_signal::summed_samples to_summed_samples(py::handle value);
qv_basic_signal::summed_samples summed_values_from_payload(const py::dict &payload,
                                                           payload_keys keys);

/// The text rule: a str's UTF-8 bytes, or a bytes/bytearray object's bytes. Throws
/// py::cast_error for anything else.
std::string text_from(py::handle value);

/// The whole-number rule: an int, bool, __index__ object or other non-float number (truncated
/// like int()) within the signed 32-bit range. Throws py::cast_error for anything else.
int whole_number_from(py::handle value);
