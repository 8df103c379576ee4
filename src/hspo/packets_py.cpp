// Python face of the three position-output records: read-only attributes,
// joints() of the joint record, and str().
#include <nanobind/stl/string.h>

#include "core/joints_py.hpp"
#include "hspo/hspo_py.hpp"
#include "hspo/packets.hpp"
#include "py/args.hpp"
#include "py/enums.hpp"
#include "py/sequences.hpp"

namespace nb = nanobind;
namespace kpy = korvane::py;

namespace korvane::hspo::py {

namespace {

// Both format and template are required.
const kpy::Params<2> kJoints{"JointAnglesPacket.joints()", {"format", "template"}, 2};

// The type field is not exposed; each class stands for one fixed type.
template <class T>
void header_attributes(nb::class_<T>& cls) {
  cls.def_prop_ro("version", [](const T& p) { return p.header.version; })
      .def_prop_ro("index", [](const T& p) { return p.header.index; })
      .def_prop_ro("clock", [](const T& p) { return p.header.clock; });
}

// The member pointer is captured, so one helper serves every field of every record.
template <class T, class M>
void attribute(nb::class_<T>& cls, const char* name, M T::*member) {
  cls.def_prop_ro(name, [member](const T& p) {
    // Single-precision fields are widened to double, which holds every float exactly, so Python
    // sees the received value; integers are returned as they are.
    if constexpr (std::is_same_v<M, float>) return static_cast<double>(p.*member);
    else return p.*member;
  });
}

template <class T>
void text(nb::class_<T>& cls) {
  // str() of each record is the matching to_text overload, "TcpCartesianPositionPacket { version:
  // ..." and the like.
  cls.def("__str__", [](const T& p) { return to_text(p); });
}

}  // namespace

void define_packets(nb::module_ scope) {
  nb::class_<TcpCartesianPositionPacket> tcp(scope, "TcpCartesianPositionPacket");
  header_attributes(tcp);
  attribute(tcp, "motion_group", &TcpCartesianPositionPacket::motion_group);
  attribute(tcp, "x", &TcpCartesianPositionPacket::x);
  attribute(tcp, "y", &TcpCartesianPositionPacket::y);
  attribute(tcp, "z", &TcpCartesianPositionPacket::z);
  attribute(tcp, "yaw", &TcpCartesianPositionPacket::yaw);
  attribute(tcp, "pitch", &TcpCartesianPositionPacket::pitch);
  attribute(tcp, "roll", &TcpCartesianPositionPacket::roll);
  attribute(tcp, "status", &TcpCartesianPositionPacket::status);
  attribute(tcp, "io", &TcpCartesianPositionPacket::io);
  text(tcp);

  nb::class_<JointAnglesPacket> joint(scope, "JointAnglesPacket");
  header_attributes(joint);
  attribute(joint, "motion_group", &JointAnglesPacket::motion_group);
  attribute(joint, "status", &JointAnglesPacket::status);
  attribute(joint, "io", &JointAnglesPacket::io);
  // joints is a method rather than a property because it needs the target format and axis
  // template; the raw radians stay hidden behind it.
  joint.def(
      "joints",
      [](const JointAnglesPacket& p, nb::args args, nb::kwargs kwargs) {
        auto a = kJoints.parse(args, kwargs);
        const JointFormat format = kpy::enum_arg<JointFormat>(a[0], "format");
        const auto& axes = core_py::template_arg(a[1], "template");
        // The nine converted values come back as a Python list of floats.
        return kpy::float_list(p.joints_as(format, axes));
      },
      nb::sig("def joints(self, format, template)"),
      "Returns the joint angles converted from the internal FANUC radian format to the specified format and "
      "template.");
  text(joint);

  nb::class_<VariablesPacket> var(scope, "VariablesPacket");
  header_attributes(var);
  // The ten values come back as a fresh list on every access, so changing it leaves the packet as
  // it was.
  var.def_prop_ro("data", [](const VariablesPacket& p) { return kpy::float_list(p.data); });
  text(var);
}

void define_hspo(nb::module_ scope) {
  // The packet classes first: the channels hand out their objects.
  define_packets(scope);
  define_receiver(scope);
  define_broker(scope);
}

}  // namespace korvane::hspo::py
