// The Python result casters of the port reads and writes, and the value
// checks that turn a written Python value into bits, words or texts.
#include <fmt/format.h>

#include "hmi/hmi_py.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"

namespace korvane::hmi::py {

namespace kpy = korvane::py;

namespace {

// Builds a Python list from the unpacked values: bools become Python bool objects, and every other
// type becomes an int.
template <class T>
nb::object py_list(const std::vector<T>& values) {
  nb::list out;
  for (T v : values) {
    if constexpr (std::is_same_v<T, bool>) {
      out.append(nb::bool_(v));
    } else {
      out.append(nb::int_(v));
    }
  }
  return out;
}

// Whether `obj` is an instance of the built-in `type`; the test's own
// failure is raised.
bool instance_of(nb::handle obj, PyTypeObject* type) {
  // This is a real isinstance test, so subclasses pass; True is accepted where an int is expected.
  const int r = PyObject_IsInstance(obj.ptr(), reinterpret_cast<PyObject*>(type));
  if (r < 0) throw nb::python_error();
  return r == 1;
}

template <class T>
struct Unit;
// Per-type traits for the checks below: the name shown in TypeErrors, the built-in type to test
// against, and the conversion applied once the test has passed.
template <>
struct Unit<bool> {
  static constexpr const char* kName = "bool";
  static PyTypeObject* type() { return &PyBool_Type; }
  // Only True or False reach this point, since bool cannot be subclassed, so identity with True
  // gives the value.
  static bool convert(nb::handle h) { return h.ptr() == Py_True; }
};
template <>
struct Unit<std::int16_t> {
  static constexpr const char* kName = "int";
  static PyTypeObject* type() { return &PyLong_Type; }
  static std::int16_t convert(nb::handle h) { return kpy::to_int<std::int16_t>(h); }
};
template <>
struct Unit<std::string> {
  static constexpr const char* kName = "str";
  static PyTypeObject* type() { return &PyUnicode_Type; }
  static std::string convert(nb::handle h) { return kpy::to_string(h); }
};

template <class T>
T extract_single(nb::handle obj) {
  if (!instance_of(obj, Unit<T>::type())) kpy::raise_type_error(fmt::format("Expected type {}", Unit<T>::kName));
  return Unit<T>::convert(obj);
}

template <class T>
std::vector<T> extract_array(nb::handle seq) {
  if (!is_sequence(seq)) kpy::raise_type_error("Expected a sequence type");
  nb::object it = nb::steal(PyObject_GetIter(seq.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  std::vector<T> out;
  // PyIter_Next returns null both at the end and on an error, so the PyErr_Occurred check after
  // the loop tells the two apart.
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object item = nb::steal(raw);
    // Every item must pass the same test; the first wrong item raises a TypeError naming the
    // expected element type.
    if (!instance_of(item, Unit<T>::type())) {
      kpy::raise_type_error(fmt::format("Expected sequence of type {}", Unit<T>::kName));
    }
    out.push_back(Unit<T>::convert(item));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

}  // namespace

// value_or_raise unwraps each caster's result before the Python value is built: a list for arrays,
// or a bool or int for single values.
nb::object py_caster_array_bits(Message m, std::uint16_t start, std::uint16_t count) {
  return py_list(value_or_raise(caster_array_bits(std::move(m), start, count)));
}
nb::object py_caster_array_words(Message m, std::uint16_t start, std::uint16_t count) {
  return py_list(value_or_raise(caster_array_words(std::move(m), start, count)));
}
nb::object py_caster_singular_bit(Message m, std::uint16_t start, std::uint16_t count) {
  return nb::bool_(value_or_raise(caster_singular_bit(std::move(m), start, count)));
}
nb::object py_caster_singular_word(Message m, std::uint16_t start, std::uint16_t count) {
  return nb::int_(value_or_raise(caster_singular_word(std::move(m), start, count)));
}
// Ignores the reply and its range; the result is None.
nb::object caster_null(Message, std::uint16_t, std::uint16_t) { return nb::none(); }

bool is_sequence(nb::handle obj) {
  // typing.Sequence is imported on the first call, and its reference is kept for the process so
  // later calls skip the import.
  static PyObject* sequence = nullptr;  // typing.Sequence, kept for the process
  if (sequence == nullptr) {
    nb::object typing = nb::module_::import_("typing");
    sequence = nb::object(typing.attr("Sequence")).release().ptr();
  }
  // A str counts as a Sequence to typing but is refused here, so "abc" is not taken as three
  // elements.
  if (instance_of(obj, &PyUnicode_Type)) return false;
  const int r = PyObject_IsInstance(obj.ptr(), sequence);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// These wrappers give the write paths one checked conversion per unit, for single values and
// sequences alike.
bool checked_extract_bool(nb::handle obj) { return extract_single<bool>(obj); }
std::int16_t checked_extract_word(nb::handle obj) { return extract_single<std::int16_t>(obj); }
std::string checked_extract_str(nb::handle obj) { return extract_single<std::string>(obj); }
std::vector<bool> checked_extract_bools(nb::handle seq) { return extract_array<bool>(seq); }
std::vector<std::int16_t> checked_extract_words(nb::handle seq) { return extract_array<std::int16_t>(seq); }
std::vector<std::string> checked_extract_strs(nb::handle seq) { return extract_array<std::string>(seq); }

}  // namespace korvane::hmi::py
