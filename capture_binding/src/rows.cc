/*
 * Converts capture rows into Python objects: text decodes UTF-8 with replacement, row_tuple makes
 * one 13-field tuple per HelloRow, and row_list and json_list make lists of these. Each builder
 * creates its items first. If any item is null, it releases what it made and returns null with the
 * exception set, so callers get a whole list or nothing.
 */
#include "rows.h"

namespace velk::capture::py {

PyObject* text(const std::string& s) {
  // Invalid UTF-8 becomes U+FFFD instead of raising, so a bad field does not fail its row.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

namespace {

PyObject* optional_text(const std::string& s) {
  // An empty string becomes None.
  if (s.empty()) Py_RETURN_NONE;
  return text(s);
}

PyObject* text_list(const std::vector<std::string>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < values.size(); i++) {
    PyObject* item = text(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list;
}

}  // namespace

PyObject* row_tuple(const HelloRow& row) {
  PyObject* seconds;
  if (row.time.known) {
    seconds = PyLong_FromLongLong(row.time.sec);
  } else {
    Py_INCREF(Py_None);
    seconds = Py_None;
  }
  PyObject* sni;
  if (row.sni) {
    sni = text(*row.sni);
  } else {
    Py_INCREF(Py_None);
    sni = Py_None;
  }
  PyObject* items[] = {
      seconds,
      PyLong_FromUnsignedLong(row.time.nsec / 1000),
      optional_text(row.src),
      optional_text(row.dst),
      sni,
      text_list(row.alpn),
      text(row.ja3),
      text(row.ja3_hash),
      text(row.ja4),
      text(row.ja4_r),
      text(row.ja3_record),
      text(row.ja4_record),
      PyBytes_FromStringAndSize(row.raw.data(), static_cast<Py_ssize_t>(row.raw.size())),
  };
  constexpr Py_ssize_t n = sizeof(items) / sizeof(items[0]);
  bool ok = true;
  // All thirteen items are made before this check, so a failure in any of them releases the others
  // through Py_XDECREF.
  for (PyObject* item : items) ok = ok && item != nullptr;
  PyObject* tuple = ok ? PyTuple_New(n) : nullptr;
  if (tuple == nullptr) {
    for (PyObject* item : items) Py_XDECREF(item);
    return nullptr;
  }
  // PyTuple_SetItem steals each reference, so nothing is decremented on success.
  for (Py_ssize_t i = 0; i < n; i++) PyTuple_SetItem(tuple, i, items[i]);  // steals
  return tuple;
}

PyObject* row_list(const std::vector<HelloRow>& rows) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < rows.size(); i++) {
    PyObject* row = row_tuple(rows[i]);
    if (row == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), row);
  }
  return list;
}

PyObject* json_list(const std::vector<HelloRow>& rows, const std::vector<std::string>& members) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < rows.size(); i++) {
    PyObject* ja4 = text(rows[i].ja4);
    // json_list needs at least one member per row; reader_feed builds exactly one for each row.
    PyObject* json = ja4 != nullptr ? text(members[i]) : nullptr;
    PyObject* pair = json != nullptr ? PyTuple_New(2) : nullptr;
    if (pair == nullptr) {
      Py_XDECREF(ja4);
      Py_XDECREF(json);
      Py_DECREF(list);
      return nullptr;
    }
    PyTuple_SetItem(pair, 0, ja4);
    PyTuple_SetItem(pair, 1, json);
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

}  // namespace velk::capture::py
