// Reading op inputs out of payload values: sample lists, texts and whole numbers.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "host_interface.hpp"

namespace py = pybind11;

/// The record's payload as a dict (or dict subclass). Throws TypeError for anything else.
py::dict payload_of(const pipeline::Data &data);

/// Samples of any object: a sequence or iterable of numbers in order, else the object as one
/// number, else an empty list (None, text and anything unreadable included). Refused
/// conversions are never errors; a Python error raised while iterating the value is
/// (py::error_already_set).
std::vector<double> to_double_list(py::handle value);

/// to_double_list of the value of the first of `keys` that the payload holds; empty when none
/// is present. The first present key decides even when its value gives no samples. Throws
/// py::error_already_set when a membership test or an item access raises.
std::vector<double> values_from_payload(py::dict payload, std::initializer_list<const char *> keys);

/// The text rule: a str's UTF-8 bytes, or a bytes/bytearray object's bytes. Throws
/// py::cast_error for anything else.
std::string text_from(py::handle value);

/// The whole-number rule: an int, bool, __index__ object or other non-float number (truncated
/// like int()) within the signed 32-bit range. Throws py::cast_error for anything else.
int whole_number_from(py::handle value);
