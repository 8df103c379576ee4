/*
 * Converts Python iterables and sequences into C++ vectors, and numeric spans back into lists of
 * Python floats.
 */
#include "py/sequences.hpp"

#include <fmt/format.h>

#include "py/errors.hpp"

namespace korvane::py {

std::vector<double> floats_from(nb::handle iterable) {
  nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  std::vector<double> values;
  // PyIter_Next returns a new reference, stolen here; a to_f64 failure throws out of the loop.
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    values.push_back(to_f64(nb::steal(raw)));
  }
  // PyIter_Next ends with nullptr both at the end and on an error.
  if (PyErr_Occurred()) throw nb::python_error();
  return values;
}

std::vector<nb::object> sequence_items(nb::handle seq) {
  // Tested before PySequence_Check, which a str passes.
  if (PyUnicode_Check(seq.ptr())) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(seq.ptr())) {
    raise_type_error(
        fmt::format("'{}' object cannot be converted to 'Sequence'", obj_type_name(seq)));
  }
  // The size is read once and items fetched by index 0 to n-1.
  const Py_ssize_t n = PySequence_Size(seq.ptr());
  if (n < 0) throw nb::python_error();
  std::vector<nb::object> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A failing __getitem__ leaves a null result and its error is thrown.
    nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    items.push_back(std::move(item));
  }
  return items;
}

namespace {

template <class T>
nb::list list_of(std::span<const T> values) {
  nb::list out;
  // Floats widen to double exactly, so 0.1f shows as 0.10000000149011612.
  for (T v : values) out.append(nb::float_(static_cast<double>(v)));
  return out;
}

}  // namespace

nb::list float_list(std::span<const float> values) { return list_of(values); }
nb::list float_list(std::span<const double> values) { return list_of(values); }

}  // namespace korvane::py
