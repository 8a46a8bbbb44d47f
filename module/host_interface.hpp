// What the module needs of the host package: its per-call record and the op signatures.
#pragma once

#include <Python.h>

namespace pipeline {

/// The host's record for one op call. Only the first member is relied on: the payload dict,
/// owned by the host. The host may keep further members after it.
struct Data {
    PyObject *payload;
};

}  // namespace pipeline

/// An op entry point: reads its inputs from the payload, writes its results into it, throws on
/// failure for the host to translate.
using OpFn = void (*)(pipeline::Data &);

/// The host's registration function, found in the capsule "pipeline_backend.register_op_v1".
/// Both arguments stay valid while the module is loaded.
using RegisterOpFn = void (*)(const char *name, OpFn fn);
