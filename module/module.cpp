// Module entry: obtains the host's registration function and registers the ops with it.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "host_interface.hpp"
#include "ops.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_pipeline_backend_ops, m) {
    m.doc() =
        "pipeline_backend ops of the qv_basic_signal library, registered with the host through "
        "its capsule.";

    py::object capsule = py::module_::import("pipeline_backend").attr("_register_op_capsule");
    void *pointer = PyCapsule_GetPointer(capsule.ptr(), "pipeline_backend.register_op_v1");
    if (pointer == nullptr) {
        PyErr_Clear();
        throw std::runtime_error(
            "Failed to obtain register_op_c_api from pipeline_backend capsule");
    }
    const auto register_op_c_api = reinterpret_cast<RegisterOpFn>(pointer);

    // The host sees the ops in this order.
    register_op_c_api("fifo_window_buffer", &fifo_window_buffer_op);
    register_op_c_api("average", &average_op);
    register_op_c_api("csv_sink", &csv_sink_op);
}
