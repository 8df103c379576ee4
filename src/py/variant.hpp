// The Python form of a tagged union: the union class (no constructor) with one
// class attribute per variant, bound to that variant's class; each variant
// class is a final subclass of the union named after the variant, with the
// qualified name "Union.Variant", built from one argument `_0` (copied in), and
// behaving like a 1-tuple: `_0` and index 0 give a new copy of the payload,
// len() is 1, `__match_args__` is ("_0",).
//
// A union is bound by specialising UnionTable<U> (names and payload access)
// and calling bind_union<U>. Payloads that are themselves unions convert to
// their variant classes; class payloads must be instances of their class.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "py/args.hpp"
#include "py/borrow.hpp"
#include "py/enums.hpp"
#include "py/errors.hpp"

namespace korvane::py {

namespace nb = nanobind;

// Specialise for each union U:
//   static constexpr std::string_view name;                 // "SendPacket"
//   static constexpr std::size_t size;
//   static std::string variant_name(std::size_t i);         // "Command"
//   template <std::size_t I> using payload = ...;
//   template <std::size_t I> static const payload<I>& get(const U&);
//   template <std::size_t I> static U make(payload<I>);
//   static std::size_t index(const U&);
// StdVariantTable below fills all but the names for unions that hold a
// std::variant `value`.
template <class U> struct UnionTable;

template <class U>
concept BoundUnion = requires { UnionTable<U>::size; };

template <class U>
struct StdVariantTable {
  using Variant = decltype(U::value);
  static constexpr std::size_t size = std::variant_size_v<Variant>;
  template <std::size_t I> using payload = std::variant_alternative_t<I, Variant>;
  template <std::size_t I> static const payload<I>& get(const U& u) { return std::get<I>(u.value); }
  template <std::size_t I> static U make(payload<I> p) { return U(Variant(std::in_place_index<I>, std::move(p))); }
  static std::size_t index(const U& u) { return u.value.index(); }
};

// The C++ type behind variant class I of U: the union value itself, one
// distinct type per variant so that each variant gets its own Python class.
template <class U, std::size_t I>
struct VariantObject : U {
  explicit VariantObject(U u) : U(std::move(u)) {}
};

// The C++ type behind the Python class of a plain record: the value and the
// object's borrow flag. Readers take a shared borrow, writers the exclusive one.
template <class T>
struct Boxed {
  T value;
  BorrowFlag borrow;
};

// A copy of the value of a record object, under a shared borrow.
template <class T>
T copy_out(const Boxed<T>& box) {
  SharedBorrow hold(box.borrow);
  return box.value;
}

// What a violated invariant raises (a variant object holding another variant).
inline InternalFailure wrong_variant() {
  return InternalFailure(
      "internal error: entered unreachable code: Wrong complex enum variant found in variant wrapper PyClass");
}

// A new Python object for a value: unions become their variant class, other
// values go through nanobind's conversion of their type.
template <class T>
nb::object to_python(T value);

// A new variant object of U holding `u`.
template <BoundUnion U>
nb::object union_to_python(U u) {
  using Table = UnionTable<U>;
  nb::object out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const std::size_t which = Table::index(u);
    (void)((which == I ? (out = nb::cast(VariantObject<U, I>(std::move(u)), nb::rv_policy::move), true) : false) ||
           ...);
  }(std::make_index_sequence<Table::size>{});
  return out;
}

template <class T>
nb::object to_python(T value) {
  if constexpr (BoundUnion<T>) return union_to_python(std::move(value));
  else if constexpr (std::is_enum_v<T>) return enum_object(value);
  else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>)
    return nb::cast(Boxed<T>{std::move(value), {}}, nb::rv_policy::move);
  else return nb::cast(std::move(value), nb::rv_policy::move);
}

// The Python class bound for values of T (records are boxed).
template <class T>
using py_class_t = std::conditional_t<BoundUnion<T>, T, Boxed<T>>;

namespace detail {

// The payload out of an argument, by copy: an instance of the payload's class
// (for a union, any of its variant objects), or a plain value.
template <class P>
P payload_from_python(nb::handle obj, const char* arg_name) {
  if constexpr (BoundUnion<P>) {
    return P(arg_instance<P>(obj, arg_name));
  } else if constexpr (std::is_class_v<P> && !std::is_same_v<P, std::string>) {
    return copy_out(arg_instance<Boxed<P>>(obj, arg_name));
  } else {
    return arg<P>(obj, arg_name);
  }
}

// The index argument of __getitem__: an int (or anything with __index__) as an
// unsigned machine word, as a tuple index would be, so a negative index is an
// OverflowError and not an IndexError.
inline std::size_t index_argument(nb::handle idx) { return arg<std::size_t>(idx, "idx"); }

}  // namespace detail

template <BoundUnion U, std::size_t I>
void bind_variant(nb::handle scope, nb::class_<U>& union_cls) {
  using Table = UnionTable<U>;
  using P = typename Table::template payload<I>;
  using V = VariantObject<U, I>;
  const std::string name = Table::variant_name(I);
  const std::string doc = name + "(_0)\n--\n\n";

  // Every operation checks `self` first: the methods can be called on any
  // object through the class (SendPacket.Command.__len__(other)).
  auto check_self = [](nb::handle self) -> const V& {
    if (!nb::isinstance<V>(self)) raise_not_instance(self, nb::type<V>());
    require_initialized(self);
    return *nb::inst_ptr<V>(self);
  };
  auto payload_of = [check_self](nb::handle self) -> nb::object {
    const V& v = check_self(self);
    if (Table::index(v) != I) throw wrong_variant();
    return to_python(P(Table::template get<I>(v)));
  };

  // nanobind sets the new class as an attribute of the scope; a variant class
  // is reached only through its union, and its name may be taken there by the
  // payload's own class (Communication.FrcConnect holds an FrcConnect).
  nb::object previous = nb::getattr(scope, name.c_str(), nb::handle());
  nb::class_<V, U> cls(scope, name.c_str(), doc.c_str(), nb::is_final());
  if (previous.is_valid()) nb::setattr(scope, name.c_str(), previous);
  else nb::delattr(scope, name.c_str());
  cls.def(
         "__init__",
         [](V* self, nb::args args, nb::kwargs kwargs) {
           static const std::string display = Table::variant_name(I) + ".__new__()";
           static const Params<1> sig{display.c_str(), {"_0"}, 1};
           auto a = sig.parse(args, kwargs);
           new (self) V(Table::template make<I>(detail::payload_from_python<P>(a[0], "_0")));
         },
         nb::sig("def __init__(self, _0)"))
      .def_prop_ro("_0", payload_of)
      .def("__len__",
           [check_self](nb::handle self) {
             check_self(self);
             return 1;
           })
      .def(
          "__getitem__",
          [check_self, payload_of](nb::handle self, nb::handle idx) {
            check_self(self);
            if (detail::index_argument(idx) != 0) raise_index_error("tuple index out of range");
            return payload_of(self);
          },
          nb::arg("idx").none());
  cls.attr("__match_args__") = nb::make_tuple("_0");
  cls.attr("__qualname__") = nb::str((std::string(Table::name) + "." + name).c_str());
  union_cls.attr(name.c_str()) = cls;
}

// Binds union U in `scope`: the union class and its variant classes. Only the
// union class should be added to a module; the variants hang off it.
// Returns the union class so callers can add getters (packet_name ...).
template <BoundUnion U>
nb::class_<U> bind_union(nb::handle scope, const char* doc = nullptr) {
  using Table = UnionTable<U>;
  const std::string union_name(Table::name);
  nb::class_<U> union_cls(scope, union_name.c_str(), doc ? doc : "");
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (bind_variant<U, I>(scope, union_cls), ...);
  }(std::make_index_sequence<Table::size>{});
  return union_cls;
}

}  // namespace korvane::py
