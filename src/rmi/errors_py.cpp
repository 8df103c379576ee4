#include "rmi/errors_py.hpp"

#include <nanobind/stl/string.h>

namespace korvane::rmi {

nanobind::python_error to_py(RmiError error) {
  using K = RmiError::PyException::Kind;
  const RmiError::PyException e = error.py_exception();
  switch (e.kind) {
    case K::UnicodeDecode: {
      // UnicodeDecodeError wants the bytes and the bad range; the reply is
      // gone, so the text stands as the reason, with the range it names.
      PyObject* exc = PyUnicodeDecodeError_Create("utf-8", "", 0, 0, 0, e.message.c_str());
      if (exc) {
        PyUnicodeDecodeError_SetStart(exc, static_cast<Py_ssize_t>(e.start));
        PyUnicodeDecodeError_SetEnd(exc, static_cast<Py_ssize_t>(e.end));
        PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
        Py_DECREF(exc);
      }
      break;
    }
    case K::OS: {
      // The subclass is the interpreter's own choice for the error number
      // (as OSError(errno, text) makes it); the text stays the only argument.
      PyObject* type = PyExc_OSError;
      nanobind::object probe;
      if (e.os_code) {
        probe = nanobind::steal(PyObject_CallFunction(PyExc_OSError, "is", *e.os_code, ""));
        if (probe.is_valid()) type = reinterpret_cast<PyObject*>(Py_TYPE(probe.ptr()));
        else PyErr_Clear();
      }
      PyErr_SetString(type, e.message.c_str());
      break;
    }
    case K::Connection: PyErr_SetString(PyExc_ConnectionError, e.message.c_str()); break;
    case K::Value: PyErr_SetString(PyExc_ValueError, e.message.c_str()); break;
    case K::Runtime: PyErr_SetString(PyExc_RuntimeError, e.message.c_str()); break;
  }
  return nanobind::python_error();
}

nanobind::python_error connect_error_to_py(RmiError error) {
  const auto* failed = error.get_if<RmiError::SendFailed>();
  if (failed == nullptr || !failed->error.os_code) return to_py(std::move(error));
  nanobind::object args = nanobind::make_tuple(*failed->error.os_code, failed->error.text());
  PyErr_SetObject(PyExc_OSError, args.ptr());
  return nanobind::python_error();
}

}  // namespace korvane::rmi
