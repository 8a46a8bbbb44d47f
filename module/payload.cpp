// Payload reading on top of pybind11's own conversions, with implicit conversion allowed, and a
// fast path for the common sample lists that gives exactly what those conversions give.
#include "payload.hpp"

#include <pybind11/stl.h>
#include <sys/mman.h>

#include <cstdint>
#include <utility>

using qv_basic_signal::summed_samples;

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

// A large sample vector is a fresh mapping on every call, and faulting it in 4 KiB pages costs as
// much as reading the samples. Asking for huge pages before the first write makes that a few
// faults; it is advice only, so a refusal changes nothing.
void advise_huge_pages(const std::vector<double> &samples) {
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    constexpr std::size_t worth_it = 4 * huge_page;
    const std::size_t bytes = samples.capacity() * sizeof(double);
    if (bytes < worth_it) {
        return;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(samples.data());
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

void advise_huge_pages(const summed_samples &samples) { advise_huge_pages(samples.samples()); }

// An exact list or tuple whose items are all exact floats or exact ints: read in place, with no
// Python code run, so nothing can change the sequence under the loop. An exact float gives its
// value and an exact int PyLong_AsDouble of it, which is what pybind11's conversion gets through
// float(); the samples are thus the same. Anything else (a subclass of any of these types, a
// bool, an int too large for a double) returns false, and pybind11's conversion starts over.
// `Samples` is std::vector<double>, or summed_samples to add them up in the same pass.
template <typename Samples>
bool load_exact_numbers(PyObject *value, Samples &out) {
    if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) {
        return false;
    }
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
    PyObject *const *items = PySequence_Fast_ITEMS(value);
    Samples samples;
    samples.reserve(static_cast<std::size_t>(size));
    advise_huge_pages(samples);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = items[i];
        if (PyFloat_CheckExact(item)) {
            samples.push_back(PyFloat_AS_DOUBLE(item));
        } else if (PyLong_CheckExact(item)) {
            const double number = PyLong_AsDouble(item);
            if (number == -1.0 && PyErr_Occurred() != nullptr) {
                PyErr_Clear();  // OverflowError: pybind11's conversion refuses it the same way.
                return false;
            }
            samples.push_back(number);
        } else {
            return false;
        }
    }
    out = std::move(samples);
    return true;
}

// The samples of any object, by the rules of to_double_list.
template <typename Samples>
Samples samples_from(py::handle value) {
    Samples samples;
    if (!value || value.is_none() || load_exact_numbers(value.ptr(), samples)) {
        return samples;
    }
    std::vector<double> converted;
    if (try_convert(value, converted)) {
        return Samples(std::move(converted));
    }
    double number = 0.0;
    if (try_convert(value, number)) {
        return Samples(std::vector<double>{number});
    }
    return samples;
}

template <typename Samples>
Samples samples_from_payload(const py::dict &payload, payload_keys keys) {
    for (const payload_key &key : keys) {
        if (payload_contains(payload, key)) {
            return samples_from<Samples>(payload_item(payload, key));
        }
    }
    return Samples();
}

}  // namespace

py::object payload_key::str() const {
    PyObject *cached = interned_.load(std::memory_order_acquire);
    if (cached != nullptr) {
        return py::reinterpret_borrow<py::object>(cached);
    }
    // Only a str interned by the main interpreter is kept: CPython 3.12 makes every interned
    // str immortal, and the main interpreter's outlive every other interpreter, so any
    // interpreter that loads this module may share it without touching its reference count. A
    // str interned by a sub-interpreter can go with that interpreter, so it is not kept.
    py::object made = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(text_));
    if (!made) {
        throw py::error_already_set();
    }
    if (PyInterpreterState_Get() == PyInterpreterState_Main() && _Py_IsImmortal(made.ptr())) {
        interned_.store(made.ptr(), std::memory_order_release);
    }
    return made;
}

py::dict payload_of(const pipeline::Data &data) {
    if (data.payload == nullptr || !PyDict_Check(data.payload)) {
        const char *type_name = data.payload == nullptr ? "NULL" : Py_TYPE(data.payload)->tp_name;
        throw py::type_error(std::string("op payload must be a dict, not ") + type_name);
    }
    return py::reinterpret_borrow<py::dict>(data.payload);
}

bool payload_contains(const py::dict &payload, const payload_key &key) {
    const int found = PyDict_Contains(payload.ptr(), key.str().ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

py::object payload_item(const py::dict &payload, const payload_key &key) {
    PyObject *item = PyObject_GetItem(payload.ptr(), key.str().ptr());
    if (item == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(item);
}

void payload_set(const py::dict &payload, const payload_key &key, py::handle value) {
    if (PyObject_SetItem(payload.ptr(), key.str().ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

py::object new_float(double value) {
    PyObject *number = PyFloat_FromDouble(value);
    if (number == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(number);
}

std::vector<double> to_double_list(py::handle value) {
    return samples_from<std::vector<double>>(value);
}

summed_samples to_summed_samples(py::handle value) { return samples_from<summed_samples>(value); }

std::vector<double> values_from_payload(const py::dict &payload, payload_keys keys) {
    return samples_from_payload<std::vector<double>>(payload, keys);
}

summed_samples summed_values_from_payload(const py::dict &payload, payload_keys keys) {
    return samples_from_payload<summed_samples>(payload, keys);
}

std::string text_from(py::handle value) { return py::cast<std::string>(value); }

int whole_number_from(py::handle value) { return py::cast<int>(value); }
