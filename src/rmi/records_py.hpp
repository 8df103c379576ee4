// Python faces derived from the field tables: record attributes, enum classes
// from enum tables, the union tables of packet unions, and the packet-class
// methods (into_/from_ envelope, counterpart_typeinfo, str()). The catalogs
// bind their records with the same helpers.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>
#include <string>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "py/args.hpp"
#include "py/borrow.hpp"
#include "py/enums.hpp"
#include "py/errors.hpp"
#include "py/sequences.hpp"
#include "py/variant.hpp"
#include "rmi/fields.hpp"
#include "rmi/packets.hpp"

namespace korvane::py {

// Packet unions: variant names are the wire names with "FRC_" turned into "Frc".
template <class Traits, class... Ts>
struct UnionTable<rmi::PacketUnion<Traits, Ts...>> {
  using U = rmi::PacketUnion<Traits, Ts...>;
  static constexpr std::string_view name = U::kName;
  static constexpr std::size_t size = sizeof...(Ts);
  template <std::size_t I> using payload = std::variant_alternative_t<I, typename U::Variant>;
  template <std::size_t I> static const payload<I>& get(const U& u) { return std::get<I>(u.value); }
  template <std::size_t I> static U make(payload<I> p) { return U(std::move(p)); }
  static std::size_t index(const U& u) { return u.value.index(); }
  static std::string variant_name(std::size_t i) { return "Frc" + std::string(U::kWireNames[i].substr(4)); }
};

template <class Env>
struct EnvelopeTable : StdVariantTable<Env> {
  static std::string variant_name(std::size_t i) { return std::string(Env::kVariantNames[i]); }
};
template <> struct UnionTable<rmi::SendPacket> : EnvelopeTable<rmi::SendPacket> {
  static constexpr std::string_view name = "SendPacket";
};
template <> struct UnionTable<rmi::ResponsePacket> : EnvelopeTable<rmi::ResponsePacket> {
  static constexpr std::string_view name = "ResponsePacket";
};

}  // namespace korvane::py

namespace korvane::rmi::py_rmi {

namespace nb = nanobind;
namespace py = korvane::py;

// An enum class from its table.
template <TableEnum E>
void bind_table_enum(nb::module_ scope, py::EnumOptions options = {}) {
  static const std::vector<py::EnumMemberDef<E>> members = [] {
    std::vector<py::EnumMemberDef<E>> out;
    for (const auto& m : EnumInfo<E>::kMembers) out.push_back({m.name.data(), static_cast<E>(m.value)});
    return out;
  }();
  py::bind_enum<E>(scope, {EnumInfo<E>::kName.data(), "", members, options});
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
  else return py::to_python(T(v));
}

// A Python value for a field (conversion errors name the attribute).
template <class T>
T field_from_python(nb::handle h, const char* name) {
  if constexpr (is_optional_v<T>) {
    if (h.is_none()) return std::nullopt;
    return field_from_python<typename optional_inner<T>::type>(h, name);
  } else if constexpr (std::is_same_v<T, Flag>) {
    return Flag{py::arg<bool>(h, name)};
  } else if constexpr (is_std_array<T>::value) {
    // Any sequence of exactly the array's length; nothing is stored unless
    // every item converts.
    const auto items = py::with_arg_name(name, [&] { return py::sequence_items(h); });
    T out{};
    if (items.size() != out.size())
      py::raise_value_error(fmt::format("expected a sequence of length {} (got {})", out.size(), items.size()));
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = field_from_python<typename T::value_type>(items[i], name);
    return out;
  } else if constexpr (std::is_enum_v<T>) {
    return py::enum_arg<T>(h, name);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return py::arg<T>(h, name);
  } else {
    return py::detail::payload_from_python<T>(h, name);
  }
}

// Read (and, when writable, write) attributes for the fields that name one.
template <Record R>
void bind_record_attributes(nb::class_<py::Boxed<R>>& cls, bool writable) {
  using B = py::Boxed<R>;
  for_each_field<R>([&](const auto& f) {
    if (f.attr.empty()) return;
    auto member = f.member;
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    const std::string attr(f.attr);
    auto get = [member](const B& self) {
      py::SharedBorrow hold(self.borrow);
      return field_to_python(self.value.*member);
    };
    if (writable) {
      cls.def_prop_rw(
          attr.c_str(), get,
          [member, attr](B& self, nb::handle v) {
            // The object is taken before the value is converted: a conversion
            // that calls back into this object (a __float__ reading it) is
            // refused instead of seeing a half-made assignment.
            py::ExclusiveBorrow hold(self.borrow);
            self.value.*member = field_from_python<T>(v, attr.c_str());
          },
          nb::for_setter(nb::arg("value").none()));
    } else {
      cls.def_prop_ro(attr.c_str(), get);
    }
  });
}

// The class of a record, created in `scope` under the record's name.
template <Record R>
nb::class_<py::Boxed<R>> record_class(nb::handle scope, const char* doc = nullptr) {
  return nb::class_<py::Boxed<R>>(scope, R::kName.data(), doc);
}

namespace detail {
template <class T, class V> struct is_alternative : std::false_type {};
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// How record R of packet union U travels: inside U, inside the envelope that
// carries U (SendPacket for requests, ResponsePacket for replies).
template <class U, class R>
struct PacketPath {
  using Record = R;
  using Envelope =
      std::conditional_t<detail::is_alternative<U, SendPacket::Variant>::value, SendPacket, ResponsePacket>;
  static Envelope wrap(R r) { return Envelope(U(std::move(r))); }
  static std::optional<R> unwrap(const Envelope& e) {
    if (const U* u = std::get_if<U>(&e.value))
      if (const R* r = u->template get_if<R>()) return *r;
    return std::nullopt;
  }
};

// str() of a packet class: its envelope, indented.
template <class Path, class R = typename Path::Record>
void bind_packet_str(nb::class_<py::Boxed<R>>& cls) {
  cls.def("__str__", [](const py::Boxed<R>& self) { return Path::wrap(py::copy_out(self)).to_text(); });
}

// into_send_packet / from_send_packet (requests) or into_response_packet /
// from_response_packet (responses), and counterpart_typeinfo. The counterpart's
// class is looked up when called, so the two classes may be bound in any order.
template <class Path, class Counterpart, class R = typename Path::Record>
void bind_packet_methods(nb::class_<py::Boxed<R>>& cls) {
  using B = py::Boxed<R>;
  using Envelope = typename Path::Envelope;
  constexpr bool request = std::is_same_v<Envelope, rmi::SendPacket>;
  const char* into = request ? "into_send_packet" : "into_response_packet";
  const char* from = request ? "from_send_packet" : "from_response_packet";
  cls.def(into, [](const B& self) { return py::to_python(Path::wrap(py::copy_out(self))); },
          nb::sig(request ? "def into_send_packet(self)" : "def into_response_packet(self)"));
  static const std::string from_display = std::string(R::kName) + "." + from + "()";
  cls.def_static(
      from,
      [](nb::args args, nb::kwargs kwargs) {
        static const py::Params<1> sig{from_display.c_str(), {"packet"}, 1};
        auto a = sig.parse(args, kwargs);
        Envelope envelope = py::arg_instance<Envelope>(a[0], "packet");
        auto r = Path::unwrap(envelope);
        if (!r) py::raise_value_error("Packet type mismatch");
        return py::to_python(std::move(*r));
      },
      nb::sig(request ? "def from_send_packet(packet)" : "def from_response_packet(packet)"));
  cls.def_static(
      "counterpart_typeinfo", [] { return nb::borrow(nb::type<py::Boxed<Counterpart>>()); },
      nb::sig("def counterpart_typeinfo()"));
}

// A packet union (Communication, Command, ...) with its getters: packet_name,
// the wire name of the record it holds; for the unions of replies error_id
// and, where every reply carries one, sequence_id.
template <class U>
nb::class_<U> bind_packet_union(nb::handle scope) {
  auto cls = py::bind_union<U>(scope);
  cls.def_prop_ro("packet_name", [](const U& u) { return std::string(u.packet_name()); });
  if constexpr (detail::is_alternative<U, ResponsePacket::Variant>::value) {
    cls.def_prop_ro("error_id", [](const U& u) { return u.error_id(); });
    if constexpr (U::kCarriesSequenceId) cls.def_prop_ro("sequence_id", [](const U& u) { return u.sequence_id(); });
  }
  return cls;
}

// The constructor of a record class: one parameter per Python-visible field,
// in declared order, named like the attribute (or the field's own argument
// name); an optional field may be left out and is then absent. Optional
// fields are expected after the required ones, as Python signatures want.
template <Record R>
struct RecordConstructor {
  static constexpr std::size_t size = [] {
    std::size_t n = 0;
    for_each_field<R>([&](const auto& f) { n += f.attr.empty() ? 0 : 1; });
    return n;
  }();

  // Parameter names, and how many lead without a default.
  static std::pair<std::array<const char*, size>, std::size_t> params() {
    std::array<const char*, size> names{};
    std::size_t i = 0, required = 0;
    for_each_field<R>([&](const auto& f) {
      if (f.attr.empty()) return;
      names[i++] = (f.arg.empty() ? f.attr : f.arg).data();
      if (!is_optional_v<typename std::remove_cvref_t<decltype(f)>::Type> && required == i - 1) ++required;
    });
    return {names, required};
  }

  // "a, b, group=None"
  static std::string param_list() {
    const auto [names, required] = params();
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
      if (i != 0) out += ", ";
      out += names[i];
      if (i >= required) out += "=None";
    }
    return out;
  }

  // The class docstring: its text signature.
  static const char* doc() {
    static const std::string text = std::string(R::kName) + "(" + param_list() + ")\n--\n\n";
    return text.c_str();
  }

  static void bind(nb::class_<py::Boxed<R>>& cls) {
    static const std::string sig_text =
        "def __init__(self" + std::string(size == 0 ? "" : ", ") + param_list() + ")";
    cls.def(
        "__init__",
        [](py::Boxed<R>* self, nb::args args, nb::kwargs kwargs) {
          static const std::string display = std::string(R::kName) + ".__new__()";
          static const auto names = params();
          static const py::Params<size> sig{display.c_str(), names.first, names.second};
          auto a = sig.parse(args, kwargs);
          R value{};
          std::size_t i = 0;
          for_each_field<R>([&](const auto& f) {
            if (f.attr.empty()) return;
            using T = typename std::remove_cvref_t<decltype(f)>::Type;
            const std::size_t k = i++;
            if (a.given(k)) value.*(f.member) = field_from_python<T>(a[k], names.first[k]);
          });
          new (self) py::Boxed<R>{std::move(value), {}};
        },
        nb::sig(sig_text.c_str()));
  }
};

// A request class and its reply class, each the other's counterpart: the
// request is built from its fields and may change them, the reply only shows
// them; both print their envelope and convert to and from it. A catalog binds
// each of its commands or instructions with one such line.
template <class RequestUnion, class ReplyUnion, Record Request, Record Reply>
void bind_packet_pair(nb::handle scope) {
  using RequestPath = PacketPath<RequestUnion, Request>;
  using ReplyPath = PacketPath<ReplyUnion, Reply>;
  auto request = record_class<Request>(scope, RecordConstructor<Request>::doc());
  RecordConstructor<Request>::bind(request);
  bind_record_attributes(request, true);
  bind_packet_str<RequestPath>(request);
  bind_packet_methods<RequestPath, Reply>(request);
  auto reply = record_class<Reply>(scope);
  bind_record_attributes(reply, false);
  bind_packet_str<ReplyPath>(reply);
  bind_packet_methods<ReplyPath, Request>(reply);
}

}  // namespace korvane::rmi::py_rmi
