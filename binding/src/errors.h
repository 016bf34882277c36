// The CoreError exception class and the conversion of core errors into
// Python exceptions.
#pragma once

#include "py_ref.h"

#include "error.h"

namespace velk::py {

// The _velk.CoreError class (borrowed), created once per process; nullptr
// with an exception set if the interpreter cannot create it.
PyObject* core_error_type();

// Sets the Python exception for |error|. Acquires the GIL if needed.
void raise_error(const CoreError& error);

}  // namespace velk::py
