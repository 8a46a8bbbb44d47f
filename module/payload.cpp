// Payload reading on top of pybind11's own conversions, with implicit conversion allowed.
#include "payload.hpp"

#include <pybind11/stl.h>

#include <utility>

namespace {

// Loads `value` as T, reporting a refused conversion as false rather than by exception.
template <typename T>
bool try_convert(py::handle value, T &out) {
    py::detail::make_caster<T> caster;
    if (!caster.load(value, /*convert=*/true)) {
        return false;
    }
    out = py::detail::cast_op<T &&>(std::move(caster));
    return true;
}

}  // namespace

py::dict payload_of(const pipeline::Data &data) {
    if (data.payload == nullptr || !PyDict_Check(data.payload)) {
        const char *type_name = data.payload == nullptr ? "NULL" : Py_TYPE(data.payload)->tp_name;
        throw py::type_error(std::string("op payload must be a dict, not ") + type_name);
    }
    return py::reinterpret_borrow<py::dict>(data.payload);
}

std::vector<double> to_double_list(py::handle value) {
    std::vector<double> samples;
    if (!value || value.is_none()) {
        return samples;
    }
    if (try_convert(value, samples)) {
        return samples;
    }
    double number = 0.0;
    if (try_convert(value, number)) {
        return {number};
    }
    return {};
}

std::vector<double> values_from_payload(py::dict payload,
                                        std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        py::str name(key);
        if (payload.contains(name)) {
            return to_double_list(py::object(payload[name]));
        }
    }
    return {};
}

std::string text_from(py::handle value) { return py::cast<std::string>(value); }

int whole_number_from(py::handle value) { return py::cast<int>(value); }
