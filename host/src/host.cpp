// The host's native part: the op registry that op modules fill through a capsule, and run_op,
// which calls an op and turns what it throws into the matching Python exception.
#include <cxxabi.h>  // abi::__forced_unwind
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pipeline_data.hpp"
#include "translate.hpp"

namespace py = pybind11;

namespace {

// Every registration call, in order; the registry itself is the last entry of each name. Only
// touched with the interpreter lock held.
std::vector<std::pair<std::string, OpFn>> g_registrations;

void register_op_c_api(const char *name, OpFn fn) { g_registrations.emplace_back(name, fn); }

std::vector<std::string> op_names() {
    std::vector<std::string> names;
    for (const auto &entry : g_registrations) {
        if (std::find(names.begin(), names.end(), entry.first) == names.end()) {
            names.push_back(entry.first);
        }
    }
    return names;
}

OpFn find_op(const std::string &name) {
    for (auto it = g_registrations.rbegin(); it != g_registrations.rend(); ++it) {
        if (it->first == name) {
            return it->second;
        }
    }
    std::string known;
    bool others = false;  // ops beyond this package's own window_stats
    for (const auto &op : op_names()) {
        known += (known.empty() ? "" : ", ") + op;
        others = others || op != "window_stats";
    }
    // With none but the package's own registered, the ops module is missing: this package
    // requires it, by name.
    throw py::key_error("unknown op '" + name +
                        "'; registered ops: " + (known.empty() ? "none" : known) +
                        (others ? ""
                                : " (the ops come with the package pipeline-backend-ops: "
                                  "install it too)"));
}

// Runs one op on the payload. The caller holds the interpreter lock, and so does the op.
void run_op(const std::string &name, py::object payload) {
    pipeline::Data data{payload.ptr(), name};
    OpFn op = find_op(name);
    host_detail::translated([&] { op(data); });
}

// run_op(name, payload, /) as a plain vectorcall function. Through pybind11's general call
// dispatch the call itself costs about as much as an op on a small payload; this entry point only
// checks its two arguments and then translates what run_op throws as that dispatch would.
PyObject *run_op_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "run_op() takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    if (!PyUnicode_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "run_op() argument 1 (name) must be str, not %.200s",
                     Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    try {
        Py_ssize_t size = 0;
        const char *name = PyUnicode_AsUTF8AndSize(args[0], &size);
        if (name == nullptr) {
            throw py::error_already_set();
        }
        run_op(std::string(name, static_cast<std::size_t>(size)),
               py::reinterpret_borrow<py::object>(args[1]));
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind &) {
        throw;  // Thread cancellation must go on unwinding.
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_run_op_def = {
    "run_op",
    // Cast through void (*)() as CPython's own tables do: METH_FASTCALL tells it the real type.
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_op_entry)),
    METH_FASTCALL,
    "run_op(name, payload, /)\n--\n\n"
    "Run the registered op `name` on the payload dict, in place.",
};

py::list registrations() {
    py::list calls;
    for (const auto &[name, fn] : g_registrations) {
        calls.append(py::make_tuple(name, reinterpret_cast<std::uintptr_t>(fn)));
    }
    return calls;
}

}  // namespace

PYBIND11_MODULE(_host, m) {
    m.doc() = "Native part of pipeline_backend: the op registry and its registration capsule.";
    m.attr("_register_op_capsule") = py::capsule(reinterpret_cast<void *>(&register_op_c_api),
                                                 "pipeline_backend.register_op_v1");
    m.add_object("run_op", py::reinterpret_steal<py::object>(PyCFunction_NewEx(
                               &g_run_op_def, nullptr, m.attr("__name__").ptr())));
    m.def("registrations", &registrations,
          "Every registration call received, in order, as (name, entry point address) pairs.");
    m.def("ops", &op_names, "The registered op names, in order of first registration.");
}
