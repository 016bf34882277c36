// The module's classes. Each get_*_type returns the class (borrowed), created
// once per process, or nullptr with an exception set.
#pragma once

#include "py_ref.h"

#include "fingerprint/fingerprint.h"

namespace velk::py {

PyObject* get_fingerprint_type();

// A new _velk.Fingerprint holding |record|.
PyObject* wrap_fingerprint(Fingerprint record);

}  // namespace velk::py
