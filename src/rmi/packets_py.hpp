// Python faces of RMI's packets, on top of the generic record face
// (records/records_py.hpp): the union tables of packet unions and envelopes,
// the packet-class methods (into_/from_ envelope, counterpart_typeinfo, str()),
// the unions' getters, and the request/reply pairs of the connection packets
// and the catalogs.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "py/args.hpp"
#include "py/variant.hpp"
#include "records/records_py.hpp"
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

// The engine's generic record face, named unqualified by RMI's Python classes.
using records::py::Assign;
using records::py::bind_record_attributes;
using records::py::bind_table_enum;
using records::py::record_class;
using records::py::RecordConstructor;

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
