/*
 * Holds the per-process hidden scopes and the helpers that fill modules and classes. hidden_scope
 * keeps one module object per submodule name in a static map and never releases it. ensure_defined
 * runs each definer at most once per submodule on that scope. add_to_module keeps a module's
 * __all__ in step with the attributes it sets, while new_submodule and add_class_getitem create
 * the module and class objects being filled.
 */
#include "py/module.hpp"

#include <map>
#include <set>
#include <string>

#include "py/errors.hpp"

namespace korvane::py {

// Both tables are only touched by the importing thread during the module build.
nb::module_ hidden_scope(const char* submodule) {
  // Holds the new reference from PyModule_New, which is never released, so the borrowed handles
  // returned below stay valid.
  static std::map<std::string, PyObject*> scopes;
  auto it = scopes.find(submodule);
  if (it == scopes.end()) {
    PyObject* m = PyModule_New("builtins");
    if (m == nullptr) throw nb::python_error();
    it = scopes.emplace(submodule, m).first;  // kept for the life of the process
  }
  // The caller gets a reference of its own; the map keeps its one.
  return nb::borrow<nb::module_>(it->second);
}

void ensure_defined(const char* submodule, DefineFn define) {
  // The key pairs name and function, so one definer used for two submodules runs once for each.
  static std::set<std::pair<std::string, DefineFn>> done;
  auto key = std::make_pair(std::string(submodule), define);
  if (done.contains(key)) return;
  define(hidden_scope(submodule));
  // Recorded only after define returns, so a definer that throws runs again on the next call.
  done.insert(key);
}

void add_to_module(nb::handle module, const char* name, nb::handle obj) {
  nb::object all;
  if (PyObject_HasAttrString(module.ptr(), "__all__")) {
    all = module.attr("__all__");
    if (!PyList_Check(all.ptr())) raise_type_error("`__all__` must be a list");
  } else {
    all = nb::steal(PyList_New(0));
    if (!all.is_valid()) throw nb::python_error();
    module.attr("__all__") = all;
  }
  // Appended before the attribute is set, and without a duplicate check: a name added twice is
  // listed twice.
  if (PyList_Append(all.ptr(), nb::str(name).ptr()) != 0) throw nb::python_error();
  module.attr(name) = obj;
}

nb::module_ new_submodule(const char* name) {
  PyObject* m = PyModule_New(name);
  if (m == nullptr) throw nb::python_error();
#ifdef Py_GIL_DISABLED
  // Only free-threaded builds need the mark; elsewhere the lock always applies.
  PyUnstable_Module_SetGIL(m, Py_MOD_GIL_NOT_USED);
#endif
  return nb::steal<nb::module_>(m);
}

void add_class_getitem(nb::handle cls) {
  nb::object getitem = nb::cpp_function(
      [](nb::handle cls, nb::handle key) {
        nb::object alias = nb::steal(Py_GenericAlias(cls.ptr(), key.ptr()));
        if (!alias.is_valid()) throw nb::python_error();
        return alias;
      },
      nb::sig("def __class_getitem__(cls, key)"));
  // Bound as a classmethod, so Cls[Response] calls the function with Cls and Response.
  nb::object method = nb::steal(PyClassMethod_New(getitem.ptr()));
  if (!method.is_valid()) throw nb::python_error();
  cls.attr("__class_getitem__") = method;
}

}  // namespace korvane::py
