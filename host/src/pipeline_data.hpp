// The record handed to an op and the signatures of the registration interface.
#pragma once

#include <Python.h>

#include <string>

namespace pipeline {

/// One op call. Ops rely only on the first member, the payload dict (a borrowed reference).
struct Data {
    PyObject *payload;
    std::string op_name;
};

}  // namespace pipeline

/// An op entry point.
using OpFn = void (*)(pipeline::Data &);
