// Python faces derived from the field tables: record attributes, enum classes
// from enum tables, the union tables of packet unions, and the packet-class
// methods (into_/from_ envelope, counterpart_typeinfo, str()). The catalogs
// bind their records with the same helpers.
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

// Gives the property `name` of `cls` a deleter that refuses.
inline void refuse_deletion(nb::handle cls, const char* name) {
  nb::object prop = cls.attr("__dict__")[name];
  nb::object deleter =
      nb::cpp_function([](nb::handle) { py::raise(PyExc_AttributeError, "property has no deleter"); });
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
  else return py::to_python(T(v));
}

// A Python value for a field (conversion errors name the attribute).
template <class T>
T field_from_python(nb::handle h, const char* name) {
  if constexpr (is_optional_v<T>) {
    if (h.is_none()) return std::nullopt;
    return field_from_python<typename optional_inner<T>::type>(h, name);
  } else if constexpr (std::is_same_v<T, Flag>) {
    return Flag{py::with_arg_name(name, [&] { return py::flag_instance(h); })};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return py::with_arg_name(name, [&] { return py::str_instance(h); });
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
  } else if constexpr (std::is_arithmetic_v<T>) {
    return py::arg<T>(h, name);
  } else {
    return py::detail::payload_from_python<T>(h, name);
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
void bind_record_attributes(nb::class_<py::Boxed<R>>& cls, bool writable, Assign assign = Assign::HoldFirst) {
  using B = py::Boxed<R>;
  for_each_field<R>([&](const auto& f) {
    if (f.attr.empty()) return;
    auto member = f.member;
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    const std::string attr(f.attr);
    const char* value_name = std::is_same_v<T, Flag> ? "on" : f.attr.data();
    auto get = [member](const B& self) {
      py::SharedBorrow hold(self.borrow);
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
            py::ExclusiveBorrow hold(self.borrow);
            self.value.*member = std::move(value);
          } else {
            py::ExclusiveBorrow hold(self.borrow);
            self.value.*member = field_from_python<T>(v, value_name);
          }
        },
        nb::for_setter(nb::arg("value").none()));
    refuse_deletion(cls, attr.c_str());
  });
}

// The class of a record, created in `scope` under the record's name.
template <Record R, class... Extra>
nb::class_<py::Boxed<R>> record_class(nb::handle scope, const char* doc = nullptr, const Extra&... extra) {
  return nb::class_<py::Boxed<R>>(scope, R::kName.data(), doc, extra...);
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
  auto packet_name = [](const U& u) { return std::string(u.packet_name()); };
  auto error_id = [](const U& u) { return u.error_id(); };
  if constexpr (detail::is_alternative<U, ResponsePacket::Variant>::value && U::kCarriesSequenceId) {
    // The numbered replies list their numbers first.
    cls.def_prop_ro("sequence_id", [](const U& u) { return u.sequence_id(); });
    cls.def_prop_ro("error_id", error_id);
    cls.def_prop_ro("packet_name", packet_name);
  } else {
    cls.def_prop_ro("packet_name", packet_name);
    if constexpr (detail::is_alternative<U, ResponsePacket::Variant>::value) cls.def_prop_ro("error_id", error_id);
  }
  return cls;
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
          new (self) py::Boxed<R>{std::move(value), {}};
        },
        nb::sig(sig_text.c_str()));
  }
};

// How a pair's classes behave. The connection packets' replies are read-only
// snapshots; the catalogs' replies may be changed but not subclassed, and the
// catalogs' attributes convert a value before they take the object.
struct PairOptions {
  Assign assign = Assign::HoldFirst;
  bool writable_reply = false;
  bool final_reply = false;
  bool final_request = false;
};
inline constexpr PairOptions kCatalogPair{Assign::ConvertFirst, true, true};
// The commands' request classes cannot be subclassed either.
inline constexpr PairOptions kCommandPair{Assign::ConvertFirst, true, true, true};

// A request class and its reply class, each the other's counterpart: the
// request is built from its fields and may change them, the reply shows them;
// both print their envelope and convert to and from it. The caller may add to
// the two classes it gets back.
template <class RequestUnion, class ReplyUnion, Record Request, Record Reply>
std::pair<nb::class_<py::Boxed<Request>>, nb::class_<py::Boxed<Reply>>> bind_packet_pair(nb::handle scope,
                                                                                          PairOptions options = {}) {
  using RequestPath = PacketPath<RequestUnion, Request>;
  using ReplyPath = PacketPath<ReplyUnion, Reply>;
  const char* request_doc = RecordConstructor<Request>::doc();
  auto request = options.final_request ? record_class<Request>(scope, request_doc, nb::is_final())
                                       : record_class<Request>(scope, request_doc);
  RecordConstructor<Request>::bind(request);
  bind_record_attributes(request, true, options.assign);
  bind_packet_str<RequestPath>(request);
  bind_packet_methods<RequestPath, Reply>(request);
  auto reply = options.final_reply ? record_class<Reply>(scope, nullptr, nb::is_final()) : record_class<Reply>(scope);
  bind_record_attributes(reply, options.writable_reply, options.assign);
  bind_packet_str<ReplyPath>(reply);
  bind_packet_methods<ReplyPath, Request>(reply);
  return {request, reply};
}

// A catalog's packet pairs: every request of RequestUnion, in the union's
// order, with the reply of its wire name from ReplyUnion. `extend(request,
// reply)` may add to the two classes of each pair.
struct NoExtras {
  template <class Request, class Reply>
  void operator()(Request&, Reply&) const {}
};
template <class RequestUnion, class ReplyUnion, class Extend = NoExtras>
void bind_catalog(nb::handle scope, PairOptions options, Extend extend = {}) {
  [&]<class... Requests>(std::variant<Requests...>*) {
    ([&] {
      auto classes =
          bind_packet_pair<RequestUnion, ReplyUnion, Requests, reply_of_t<Requests, ReplyUnion>>(scope, options);
      extend(classes.first, classes.second);
    }(), ...);
  }(static_cast<typename RequestUnion::Variant*>(nullptr));
}

}  // namespace korvane::rmi::py_rmi
