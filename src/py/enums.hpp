// Enum classes of the module. Each member is one shared Python object, made
// when its class is made and never released: every value the module returns
// for a member is that very object. Calling the class raises TypeError (no
// constructor). `int()` gives the member's value and its repr is
// "Class.Member"; equality, hashing and str() follow the enum's own rules.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "py/args.hpp"
#include "py/errors.hpp"

namespace korvane::py {

namespace nb = nanobind;

enum class EnumEq {
  Identity,   // equal only to itself, hashable by identity (the default of objects)
  SelfOrInt,  // equal to itself and to any int of its value; not hashable; no ordering
};

struct EnumOptions {
  EnumEq eq = EnumEq::Identity;
  bool str_is_name = false;  // str() gives the bare member name instead of the repr
};

// The C++ type bound as the Python class of enum E.
template <class E>
struct EnumMember {
  E value;
};

template <class E>
struct EnumMemberDef {
  const char* name;
  E value;
};

template <class E>
struct EnumDef {
  const char* class_name;
  const char* doc;
  std::span<const EnumMemberDef<E>> members;
  EnumOptions options{};
};

namespace detail {

template <class E>
struct EnumTable {
  const char* class_name = nullptr;
  std::vector<std::pair<EnumMemberDef<E>, PyObject*>> members;  // objects live for the process

  static EnumTable& get() {
    static EnumTable table;
    return table;
  }
  const std::pair<EnumMemberDef<E>, PyObject*>* find(E v) const {
    for (auto& m : members)
      if (m.first.value == v) return &m;
    return nullptr;
  }
};

}  // namespace detail

template <class E>
long long enum_int(E v) {
  return static_cast<long long>(v);
}

// Creates the enum class in `scope` with its members as class attributes.
template <class E>
nb::class_<EnumMember<E>> bind_enum(nb::module_ scope, const EnumDef<E>& def) {
  using M = EnumMember<E>;
  auto& table = detail::EnumTable<E>::get();
  table.class_name = def.class_name;
  nb::class_<M> cls(scope, def.class_name, def.doc);
  cls.def("__int__", [](const M& m) { return enum_int(m.value); });
  cls.def("__repr__", [](const M& m) {
    auto* entry = detail::EnumTable<E>::get().find(m.value);
    return std::string(detail::EnumTable<E>::get().class_name) + "." + (entry ? entry->first.name : "?");
  });
  if (def.options.str_is_name) {
    cls.def("__str__", [](const M& m) {
      auto* entry = detail::EnumTable<E>::get().find(m.value);
      return std::string(entry ? entry->first.name : "?");
    });
  }
  if (def.options.eq == EnumEq::SelfOrInt) {
    cls.def("__eq__", [](const M& self, nb::handle other) -> nb::object {
      if (nb::isinstance<M>(other)) return nb::bool_(nb::cast<const M&>(other).value == self.value);
      if (PyLong_Check(other.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(other.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return nb::bool_(overflow == 0 && v == enum_int(self.value));
      }
      return nb::borrow(Py_NotImplemented);
    });
    cls.attr("__hash__") = nb::none();
  }
  for (const auto& m : def.members) {
    nb::object obj = nb::cast(M{m.value}, nb::rv_policy::move);
    cls.attr(m.name) = obj;
    table.members.emplace_back(m, obj.release().ptr());
  }
  return cls;
}

// The shared member object of a value.
template <class E>
nb::object enum_object(E v) {
  auto* entry = detail::EnumTable<E>::get().find(v);
  if (entry == nullptr) throw InternalFailure("enum value without a member");
  return nb::borrow(entry->second);
}

// The value of an argument that must be a member of E's class.
template <class E>
E enum_arg(nb::handle h, const char* name) {
  return arg_instance<EnumMember<E>>(h, name).value;
}

}  // namespace korvane::py
