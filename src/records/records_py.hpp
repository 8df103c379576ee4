// The generic Python face of field-table records (see fields.hpp) and enum
// tables (enums.hpp): an enum class from its table, a record class with one
// attribute per field that names one, the conversions of field values to and
// from Python, and a record's constructor derived from its table. RMI's packet
// classes (rmi/packets_py.hpp) and HMI's value classes are built from these.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <fmt/format.h>

#include <array>
#include <string>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/args.hpp"
#include "py/borrow.hpp"
#include "py/enums.hpp"
#include "py/errors.hpp"
#include "py/sequences.hpp"
#include "py/variant.hpp"
#include "records/enums.hpp"
#include "records/fields.hpp"

namespace korvane::records::py {

namespace nb = nanobind;
namespace kpy = korvane::py;

// An enum class from its table.
template <TableEnum E>
void bind_table_enum(nb::module_ scope, kpy::EnumOptions options = {}) {
  static const std::vector<kpy::EnumMemberDef<E>> members = [] {
    std::vector<kpy::EnumMemberDef<E>> out;
    for (const auto& m : EnumInfo<E>::kMembers) out.push_back({m.name.data(), static_cast<E>(m.value)});
    return out;
  }();
  kpy::bind_enum<E>(scope, {EnumInfo<E>::kName.data(), "", members, options});
}

// Gives the property `name` of `cls` a deleter that refuses.
inline void refuse_deletion(nb::handle cls, const char* name) {
  nb::object prop = cls.attr("__dict__")[name];
  nb::object deleter =
      nb::cpp_function([](nb::handle) { kpy::raise(PyExc_AttributeError, "property has no deleter"); });
  nb::setattr(cls, name, prop.attr("deleter")(deleter));
}
template <class T> struct is_std_array : std::false_type {};
template <class T, std::size_t N> struct is_std_array<std::array<T, N>> : std::true_type {};

// A field value as a new Python object.
template <class T>
nb::object field_to_python(const T& v) {
  if constexpr (is_optional_v<T>) return v ? field_to_python(*v) : nb::none();
  else if constexpr (is_std_array<T>::value) {
    nb::list out;
    for (const auto& item : v) out.append(field_to_python(item));
    return out;
  }
  else if constexpr (std::is_same_v<T, float>) return nb::float_(static_cast<double>(v));
  else if constexpr (std::is_same_v<T, Flag>) return nb::bool_(v.on);
  else if constexpr (std::is_same_v<T, SequenceId>) return nb::int_(v.value);
  else if constexpr (std::is_integral_v<T>) return nb::int_(v);
  else return kpy::to_python(T(v));
}

// A Python value for a field (conversion errors name the attribute).
template <class T>
T field_from_python(nb::handle h, const char* name) {
  if constexpr (is_optional_v<T>) {
    if (h.is_none()) return std::nullopt;
    return field_from_python<typename optional_inner<T>::type>(h, name);
  } else if constexpr (std::is_same_v<T, Flag>) {
    return Flag{kpy::with_arg_name(name, [&] { return kpy::flag_instance(h); })};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return kpy::with_arg_name(name, [&] { return kpy::str_instance(h); });
  } else if constexpr (is_std_array<T>::value) {
    // Any sequence of exactly the array's length; nothing is stored unless
    // every item converts.
    const auto items = kpy::with_arg_name(name, [&] { return kpy::sequence_items(h); });
    T out{};
    if (items.size() != out.size())
      kpy::raise_value_error(fmt::format("expected a sequence of length {} (got {})", out.size(), items.size()));
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = field_from_python<typename T::value_type>(items[i], name);
    return out;
  } else if constexpr (std::is_enum_v<T>) {
    return kpy::enum_arg<T>(h, name);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return kpy::arg<T>(h, name);
  } else {
    return kpy::detail::payload_from_python<T>(h, name);
  }
}

// When an attribute write takes its object: the member records take it before
// converting the value (a conversion that reads the record is refused); the
// catalogs' packet classes convert first, so such a conversion may read it.
enum class Assign { HoldFirst, ConvertFirst };

// Read (and, when writable, write) attributes for the fields that name one.
// A flag's value is refused under the name "on" (the setter's parameter); an
// attribute is never deleted.
template <Record R>
void bind_record_attributes(nb::class_<kpy::Boxed<R>>& cls, bool writable, Assign assign = Assign::HoldFirst) {
  using B = kpy::Boxed<R>;
  for_each_field<R>([&](const auto& f) {
    if (f.attr.empty()) return;
    auto member = f.member;
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    const std::string attr(f.attr);
    const char* value_name = std::is_same_v<T, Flag> ? "on" : f.attr.data();
    auto get = [member](const B& self) {
      kpy::SharedBorrow hold(self.borrow);
      return field_to_python(self.value.*member);
    };
    if (!writable) {
      cls.def_prop_ro(attr.c_str(), get);
      return;
    }
    cls.def_prop_rw(
        attr.c_str(), get,
        [member, value_name, assign](B& self, nb::handle v) {
          if (assign == Assign::ConvertFirst) {
            T value = field_from_python<T>(v, value_name);
            kpy::ExclusiveBorrow hold(self.borrow);
            self.value.*member = std::move(value);
          } else {
            kpy::ExclusiveBorrow hold(self.borrow);
            self.value.*member = field_from_python<T>(v, value_name);
          }
        },
        nb::for_setter(nb::arg("value").none()));
    refuse_deletion(cls, attr.c_str());
  });
}

// The class of a record, created in `scope` under the record's name.
template <Record R, class... Extra>
nb::class_<kpy::Boxed<R>> record_class(nb::handle scope, const char* doc = nullptr, const Extra&... extra) {
  return nb::class_<kpy::Boxed<R>>(scope, R::kName.data(), doc, extra...);
}

// The constructor of a record class: one parameter per Python-visible field
// that its rule makes one, named like the attribute (or the field's own
// argument name), in declared order unless the record lists its parameters in
// `kArgOrder`. An optional field may be left out and is then absent, a flag
// then unset. Parameters with a default are expected after the required ones,
// as Python signatures want. A field whose rule clamps is narrowed after
// conversion.
template <Record R>
struct RecordConstructor {
  template <class F>
  static constexpr bool is_param(const F& f) {
    return !f.attr.empty() && f.ctor.param;
  }

  static constexpr std::size_t size = [] {
    std::size_t n = 0;
    for_each_field<R>([&](const auto& f) { n += is_param(f) ? 1 : 0; });
    return n;
  }();

  struct Param {
    const char* name = nullptr;
    std::size_t field = 0;               // position in the field table
    const char* default_text = nullptr;  // null: required
  };

  // The parameters in constructor order.
  static std::array<Param, size> param_table() {
    std::array<Param, size> declared{};
    std::size_t i = 0, index = 0;
    for_each_field<R>([&](const auto& f) {
      const std::size_t here = index++;
      if (!is_param(f)) return;
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      const char* default_text = is_optional_v<T> ? "None" : std::is_same_v<T, Flag> ? "False" : nullptr;
      declared[i++] = {(f.arg.empty() ? f.attr : f.arg).data(), here, default_text};
    });
    if constexpr (requires { R::kArgOrder; }) {
      static_assert(R::kArgOrder.size() == size, "kArgOrder names every parameter once");
      std::array<Param, size> ordered{};
      for (std::size_t k = 0; k < size; ++k)
        for (const Param& p : declared)
          if (R::kArgOrder[k] == p.name) ordered[k] = p;
      return ordered;
    } else {
      return declared;
    }
  }

  static const std::array<Param, size>& table() {
    static const auto t = param_table();
    return t;
  }

  // Parameter names, and how many lead without a default.
  static std::pair<std::array<const char*, size>, std::size_t> params() {
    std::array<const char*, size> names{};
    std::size_t required = 0;
    bool leading = true;
    for (std::size_t k = 0; k < size; ++k) {
      names[k] = table()[k].name;
      leading = leading && table()[k].default_text == nullptr;
      required += leading ? 1 : 0;
    }
    return {names, required};
  }

  // "a, b, group=None, flag=False"
  static std::string param_list() {
    std::string out;
    for (std::size_t k = 0; k < size; ++k) {
      if (k != 0) out += ", ";
      out += table()[k].name;
      if (table()[k].default_text) out += std::string("=") + table()[k].default_text;
    }
    return out;
  }

  // The class docstring: its text signature, then the record's own note if it has one.
  static const char* doc() {
    static const std::string text = [] {
      std::string out = std::string(R::kName) + "(" + param_list() + ")\n--\n\n";
      if constexpr (requires { R::kDoc; }) out += R::kDoc;
      return out;
    }();
    return text.c_str();
  }

  static void bind(nb::class_<kpy::Boxed<R>>& cls) {
    static const std::string sig_text =
        "def __init__(self" + std::string(size == 0 ? "" : ", ") + param_list() + ")";
    cls.def(
        "__init__",
        [](kpy::Boxed<R>* self, nb::args args, nb::kwargs kwargs) {
          static const std::string display = std::string(R::kName) + ".__new__()";
          static const auto names = params();
          static const kpy::Params<size> sig{display.c_str(), names.first, names.second};
          auto a = sig.parse(args, kwargs);
          // Converted in parameter order, so the first bad argument is the one reported.
          R value{};
          for (std::size_t k = 0; k < size; ++k) {
            if (!a.given(k)) continue;
            std::size_t index = 0;
            for_each_field<R>([&](const auto& f) {
              if (index++ != table()[k].field) return;
              using T = typename std::remove_cvref_t<decltype(f)>::Type;
              T v = field_from_python<T>(a[k], names.first[k]);
              if constexpr (std::is_integral_v<T>)
                if (f.ctor.clamps())
                  v = static_cast<T>(std::clamp<std::int64_t>(v, f.ctor.clamp_lo, f.ctor.clamp_hi));
              value.*(f.member) = std::move(v);
            });
          }
          new (self) kpy::Boxed<R>{std::move(value), {}};
        },
        nb::sig(sig_text.c_str()));
  }
};

}  // namespace korvane::records::py
