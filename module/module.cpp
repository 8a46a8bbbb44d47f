// Module entry: obtains the host's registration function and registers the ops with it.
#include <pybind11/pybind11.h>

#include "host_interface.hpp"
#include "ops.hpp"

namespace py = pybind11;

namespace {

// The capsule lookup failed, and its ImportError, chained to the lookup's own error, is set.
struct capsule_lookup_failed {};

RegisterOpFn find_register_op_c_api() {
    py::object capsule = py::module_::import("pipeline_backend").attr("_register_op_capsule");
    void *pointer = PyCapsule_GetPointer(capsule.ptr(), "pipeline_backend.register_op_v1");
    if (pointer == nullptr) {
        py::raise_from(PyExc_ImportError,
                       "Failed to obtain register_op_c_api from pipeline_backend capsule");
        throw capsule_lookup_failed{};
    }
    return reinterpret_cast<RegisterOpFn>(pointer);
}

void register_ops(py::module_ &m) {
    m.doc() =
        "pipeline_backend ops of the qv_basic_signal library, registered with the host through "
        "its capsule.";

    const RegisterOpFn register_op_c_api = find_register_op_c_api();

    // The host sees the ops in this order.
    register_op_c_api("fifo_window_buffer", &fifo_window_buffer_op);
    register_op_c_api("average", &average_op);
    register_op_c_api("csv_sink", &csv_sink_op);
}

}  // namespace

// The entry function and the module definition are pybind11's (PYBIND11_MODULE), and so is the
// exec step below but for one failure: pybind11 turns an error_already_set into an ImportError
// "initialization failed" and any other exception into an ImportError with no cause, while a
// failed capsule lookup keeps its own message and chains the lookup's error as its cause.
PYBIND11_MODULE_PYINIT(_pipeline_backend_ops)

int pybind11_exec__pipeline_backend_ops(PyObject *pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            register_ops(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (const capsule_lookup_failed &) {
        return -1;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}
