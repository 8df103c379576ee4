#include "py/errors.hpp"

#include <cerrno>

#include "py/module.hpp"

namespace korvane::py {

void register_internal_error() {
  static bool done = false;
  if (done) return;
  done = true;
  // Created once per process in the hidden root scope, never released.
  nb::exception<InternalFailure> cls(hidden_scope(""), "InternalError", PyExc_BaseException);
  cls.inc_ref();
}

void raise(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) throw nb::python_error();
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  throw nb::python_error();
}

void raise_os_error(int code) {
  errno = code;
  PyErr_SetFromErrno(PyExc_OSError);
  throw nb::python_error();
}

std::string obj_type_name(nb::handle obj) {
  PyTypeObject* t = Py_TYPE(obj.ptr());
  // Built-in and heap types alike: the last dotted component of tp_name.
  std::string_view full = t->tp_name;
  auto dot = full.rfind('.');
  return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

}  // namespace korvane::py
