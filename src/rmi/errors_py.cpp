#include "rmi/errors_py.hpp"

namespace korvane::rmi {

nanobind::python_error to_py(RmiError error) {
  const std::string message = error.py_message();
  switch (error.py_kind()) {
    case RmiError::PyKind::UnicodeDecode: {
      // UnicodeDecodeError needs the bytes and the bad range; the reply is
      // gone, so the text stands as the reason with the bad range around the
      // offending position.
      const auto& e = error.get_if<RmiError::StringParse>()->error;
      const Py_ssize_t start = static_cast<Py_ssize_t>(e.valid_up_to);
      PyObject* exc = PyUnicodeDecodeError_Create("utf-8", "", 0, 0, 0, message.c_str());
      if (exc) {
        PyUnicodeDecodeError_SetStart(exc, start);
        PyUnicodeDecodeError_SetEnd(exc, start + e.error_len.value_or(1));
        PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
        Py_DECREF(exc);
      }
      break;
    }
    case RmiError::PyKind::OS:
      PyErr_SetString(PyExc_OSError, message.c_str());
      break;
    case RmiError::PyKind::Connection:
      PyErr_SetString(PyExc_ConnectionError, message.c_str());
      break;
    case RmiError::PyKind::Runtime:
      PyErr_SetString(PyExc_RuntimeError, message.c_str());
      break;
  }
  return nanobind::python_error();
}

}  // namespace korvane::rmi
