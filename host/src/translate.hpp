// What a native call of the host throws, raised as the matching Python exception: one ladder for
// run_op and the batch path, so that both fail alike.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace host_detail {

namespace py = pybind11;

[[noreturn]] inline void raise_os_error(const std::system_error &e, const std::string *path) {
    py::object error =
        path == nullptr
            ? py::reinterpret_borrow<py::object>(PyExc_OSError)(e.code().value(), e.what())
            : py::reinterpret_borrow<py::object>(PyExc_OSError)(
                  e.code().value(), e.what(),
                  py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path->c_str())));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

/// Calls `call` with the interpreter lock held; what it throws leaves as a pybind11 exception
/// naming the Python exception: std::invalid_argument as ValueError, file-system and system
/// errors as OSError (with the path when there is one), pybind11's cast errors as TypeError,
/// other standard exceptions as RuntimeError.
template <class F>
void translated(F &&call) {
    try {
        call();
    } catch (py::error_already_set &) {
        throw;  // pybind11 puts the Python exception it carries back in place.
    } catch (const py::cast_error &e) {
        throw py::type_error(e.what());
    } catch (py::builtin_exception &) {
        throw;  // Already names its Python exception type.
    } catch (const std::invalid_argument &e) {
        throw py::value_error(e.what());
    } catch (const std::filesystem::filesystem_error &e) {
        const std::string path = e.path1().native();
        raise_os_error(e, path.empty() ? nullptr : &path);
    } catch (const std::system_error &e) {
        raise_os_error(e, nullptr);
    } catch (const std::bad_alloc &) {
        throw;  // pybind11 raises MemoryError.
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        throw py::error_already_set();
    }
}

}  // namespace host_detail
