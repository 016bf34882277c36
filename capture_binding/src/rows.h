// Rows and errors of velk._capture as Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

#include "capture/hello_row.h"

namespace velk::capture::py {

// (seconds or None, microseconds, src or None, dst or None, sni or None,
//  alpn list, ja3, ja3_hash, ja4, ja4_r, ja3_record, ja4_record, raw bytes)
PyObject* row_tuple(const HelloRow& row);
PyObject* row_list(const std::vector<HelloRow>& rows);
// [(ja4, members), ...]
PyObject* json_list(const std::vector<HelloRow>& rows, const std::vector<std::string>& members);
PyObject* text(const std::string& s);

// Runs |f|, turning an allocation failure into MemoryError (nullptr).
template <typename F>
PyObject* guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

}  // namespace velk::capture::py
