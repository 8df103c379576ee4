/*
 * Matches a call's positional tuple and keyword dict against a Signature and converts single
 * arguments to C++ values, raising TypeError or OverflowError texts modelled on the interpreter's.
 * parse_into leaves a slot of out invalid unless that parameter was given, and each filled slot is
 * a borrowed handle that is valid only while the call's args and kwargs live. The converters raise
 * plain TypeErrors, which rethrow_with_arg_name later prefixes with the argument's name. out must
 * point to sig.names.size() handles that all start invalid, because the missing-argument check
 * reads them.
 */
#include "py/args.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace korvane::py {

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      // Commas appear only for three or more names; with two, the separator is just " and ".
      if (names.size() > 2) out += ',';
      out += (i == names.size() - 1) ? " and " : " ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

[[noreturn]] void too_many_positional(const Signature& sig, std::size_t given) {
  const char* was = given == 1 ? "was" : "were";
  // Range form when some positional parameters are optional: required 1, positional 3, four given
  // gives "f() takes from 1 to 3 positional arguments but 4 were given".
  if (sig.required != sig.positional)
    raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                 sig.display, sig.required, sig.positional, given, was));
  raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", sig.display,
                               sig.positional, given, was));
}

}  // namespace

void parse_into(const Signature& sig, nb::handle args, nb::handle kwargs, nb::handle* out) {
  // A missing args handle counts as no positional arguments; a valid one is taken to be a tuple
  // without a check.
  std::size_t n_args = args.is_valid() ? static_cast<std::size_t>(PyTuple_GET_SIZE(args.ptr())) : 0;
  // Checked before copying, so out is never written past the positional slots.
  if (n_args > sig.positional) too_many_positional(sig, n_args);
  // Borrowed items: the handles own no reference and rely on args staying alive.
  for (std::size_t i = 0; i < n_args; ++i) out[i] = PyTuple_GET_ITEM(args.ptr(), i);

  // The args-only parse passes an invalid handle here; None is also read as no keywords.
  if (kwargs.is_valid() && !kwargs.is_none()) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    std::string unexpected;
    bool have_unexpected = false;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
      std::string_view k;
      if (PyUnicode_Check(key)) {
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(key, &len);
        if (s == nullptr) throw nb::python_error();
        k = std::string_view(s, static_cast<std::size_t>(len));
      }
      std::size_t idx = sig.names.size();
      // Linear scan; idx stays at names.size() when nothing matches.
      for (std::size_t i = 0; i < sig.names.size(); ++i)
        if (k == sig.names[i]) idx = i;
      if (idx == sig.names.size()) {
        // Only the first unknown key, in dict order, is kept and the scan goes on, so a later
        // clash is raised first: f(1, zz=0, a=2) with first parameter 'a' raises "got multiple
        // values for argument 'a'".
        if (!have_unexpected) {
          // A str key is shown as it is, any other key by its str().
          unexpected = PyUnicode_Check(key) ? std::string(k) : std::string(nb::str(nb::handle(key)).c_str());
          have_unexpected = true;
        }
        continue;
      }
      // Only a slot already filled by position clashes; any listed name, even one within the
      // positional range, may be given by keyword.
      if (idx < n_args)
        raise_type_error(fmt::format("{} got multiple values for argument '{}'", sig.display, k));
      out[idx] = value;
    }
    if (have_unexpected)
      raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", sig.display, unexpected));
  }

  std::vector<const char*> missing_positional, missing_keyword;
  // Only the first required slots are checked; a missing one at or past positional can only come
  // by keyword, so it is listed as keyword.
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!out[i].is_valid()) (i < sig.positional ? missing_positional : missing_keyword).push_back(sig.names[i]);
  // Positional gaps are raised first: names (a, b, c), required 3, positional 1 and no arguments
  // give "f() missing 1 required positional argument: 'a'"; 'b' and 'c' are reported only once 'a'
  // is supplied.
  for (auto* missing : {&missing_positional, &missing_keyword}) {
    if (missing->empty()) continue;
    raise_type_error(fmt::format("{} missing {} required {} {}: {}", sig.display, missing->size(),
                                 missing == &missing_positional ? "positional" : "keyword",
                                 missing->size() == 1 ? "argument" : "arguments", quoted_list(*missing)));
  }
}

void rethrow_with_arg_name(const char* name, nb::python_error& e) {
  // Only an exact TypeError is renamed; anything else is rethrown unchanged by throw, which works
  // only because this runs inside with_arg_name's handler. E.g. to_bool's text becomes "argument
  // 'flag': 'int' object cannot be converted to 'PyBool'".
  if (!e.matches(PyExc_TypeError) || Py_TYPE(e.value().ptr()) != (PyTypeObject*)PyExc_TypeError) throw;
  std::string text = fmt::format("argument '{}': {}", name, nb::str(e.value()).c_str());
  raise_type_error(text);
}

std::int64_t to_i64(nb::handle h) {
  long long v = PyLong_AsLongLong(h.ptr());
  // -1 is both a valid value and the error marker, so only PyErr_Occurred separates them.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

std::uint64_t to_u64(nb::handle h) {
  // Accept anything with __index__, as the interpreter's own conversions do.
  nb::object index = nb::steal(PyNumber_Index(h.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  // A negative int raises the interpreter's OverflowError here, before to_int's range check.
  unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return v;
}

double to_f64(nb::handle h) {
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

bool to_bool(nb::handle h) {
  // Only True and False pass; an int such as 1 is refused.
  if (!PyBool_Check(h.ptr()))
    raise_type_error(fmt::format("'{}' object cannot be converted to 'PyBool'", obj_type_name(h)));
  return h.ptr() == Py_True;
}

std::string to_string(nb::handle h) {
  if (!PyUnicode_Check(h.ptr()))
    raise_type_error(fmt::format("'{}' object cannot be converted to 'PyString'", obj_type_name(h)));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &len);
  // Fails for a str that cannot be encoded as UTF-8; passing the length keeps embedded NUL
  // characters.
  if (s == nullptr) throw nb::python_error();
  return std::string(s, static_cast<std::size_t>(len));
}

bool flag_instance(nb::handle h) {
  if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
  // NumPy's boolean scalar ("bool_", "bool" in NumPy 2) counts by its truth value.
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())));
  // Missing attributes default to None, which is() treats as no match.
  nb::object module = nb::getattr(type, "__module__", nb::none());
  nb::object name = nb::getattr(type, "__name__", nb::none());
  auto is = [](const nb::object& o, const char* text) {
    return PyUnicode_Check(o.ptr()) && nb::str(o).equal(nb::str(text));
  };
  if (is(module, "numpy") && (is(name, "bool_") || is(name, "bool"))) {
    int truth = PyObject_IsTrue(h.ptr());
    if (truth < 0) throw nb::python_error();
    return truth != 0;
  }
  // Anything else, int included, gets e.g. "'int' object is not an instance of 'bool'".
  raise_not_instance(h, nb::handle(reinterpret_cast<PyObject*>(&PyBool_Type)));
}

std::string str_instance(nb::handle h) {
  // Checked here so a non-str gets the instance text, not to_string's cast text.
  if (!PyUnicode_Check(h.ptr()))
    raise_not_instance(h, nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  return to_string(h);
}

// The object's type by its qualified name: a variant object shows as
// "ResponsePacket.Communication", not as a bare "Communication".
static std::string qualified_type_name(nb::handle h) {
  nb::object name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))).attr("__qualname__");
  return nb::str(name).c_str();
}

void raise_not_instance(nb::handle h, nb::handle cls) {
  // Qualified, so a variant class reads "Instruction.FrcWaitDIN".
  nb::object name = cls.attr("__qualname__");
  if (h.is_none()) raise_type_error(fmt::format("'None' is not an instance of '{}'", nb::str(name).c_str()));
  raise_type_error(fmt::format("'{}' object is not an instance of '{}'", qualified_type_name(h),
                               nb::str(name).c_str()));
}

void require_initialized(nb::handle obj, const char* arg_name) {
  // An object made by __new__ without running its constructor is not ready.
  if (nb::inst_ready(obj)) return;
  // Declared to return int only so with_arg_name has a value type; it never returns.
  auto refuse = [&]() -> int {
    raise_type_error(fmt::format("'{}' object is not initialized", qualified_type_name(obj)));
  };
  if (arg_name) with_arg_name(arg_name, refuse);
  else refuse();
}

}  // namespace korvane::py
