#include "rmi/messages_py.hpp"

#include <nanobind/stl/string.h>

#include "core/joints_py.hpp"
#include "rmi/json_fields.hpp"
#include "rmi/member_structs.hpp"
#include "rmi/records_py.hpp"

namespace korvane::rmi::py_rmi {

namespace {

constexpr py::EnumMemberDef<SoftwareOptions> kOptions[] = {
    {"R921", SoftwareOptions::R921}, {"R792", SoftwareOptions::R792}, {"R640", SoftwareOptions::R640},
    {"R904", SoftwareOptions::R904}, {"R806", SoftwareOptions::R806}};

const py::Params<11> kJointAnglesNew{
    "JointAngles.__new__()", {"format", "template", "j1", "j2", "j3", "j4", "j5", "j6", "j7", "j8", "j9"}, 8};

template <Record R>
nb::class_<py::Boxed<R>> record_class(nb::module_ scope, const char* doc = nullptr) {
  return nb::class_<py::Boxed<R>>(scope, R::kName.data(), doc);
}

void define_members(nb::module_ scope) {
  bind_table_enum<OnOff>(scope);
  bind_table_enum<ApplicationType>(scope);
  // Python can pass these three on but neither build nor read them.
  record_class<FrameData>(scope);
  record_class<Configuration>(scope);
  record_class<Position>(scope);

  auto joints = record_class<JointAngles>(
      scope, "JointAngles(format, template, j1, j2, j3, j4, j5, j6, j7=0.0, j8=0.0, j9=0.0)\n--\n\n");
  joints.def(
      "__init__",
      [](py::Boxed<JointAngles>* self, nb::args args, nb::kwargs kwargs) {
        auto a = kJointAnglesNew.parse(args, kwargs);
        JointFormat format = py::enum_arg<JointFormat>(a[0], "format");
        const auto& axes = core_py::template_arg(a[1], "template");
        std::array<float, 9> values{};
        for (std::size_t i = 0; i < 9; ++i)
          if (a.given(i + 2)) values[i] = py::arg<float>(a[i + 2], kJointAnglesNew.names[i + 2]);
        new (self) py::Boxed<JointAngles>{JointAngles::new9(format, axes, values), {}};
      },
      nb::sig("def __init__(self, format, template, j1, j2, j3, j4, j5, j6, j7=0.0, j8=0.0, j9=0.0)"));
  bind_record_attributes(joints, true);
  joints.def(
      "as_array",
      [](const py::Boxed<JointAngles>& self) {
        py::SharedBorrow hold(self.borrow);
        nb::list out;
        for (float v : self.value.as_array()) out.append(nb::float_(static_cast<double>(v)));
        return out;
      },
      nb::sig("def as_array(self)"));
  joints.def("__str__", [](const py::Boxed<JointAngles>& self) {
    py::SharedBorrow hold(self.borrow);
    return record_text(self.value);
  });

  bind_table_enum<LcbType>(scope);
  bind_table_enum<PortType>(scope);
  auto lcb = record_class<LocalConditionBlock>(scope);
  bind_record_attributes(lcb, true);
  auto offsets = record_class<OffsetRegisterNumbers>(scope);
  bind_record_attributes(offsets, true);
  bind_table_enum<TermType>(scope);
  bind_table_enum<SpeedType>(scope);
  bind_table_enum<PalletizingMode>(scope);
}

template <Record R>
using SendPath = PacketPath<SendPacket, Communication, R>;
template <Record R>
using ReplyPath = PacketPath<ResponsePacket, CommunicationResponse, R>;

// A connection packet class with its str(). Python builds the packets without
// fields (the two requests, the terminate notice); the others come only from
// the controller and show their fields as read-only attributes.
template <class Path>
nb::class_<py::Boxed<typename Path::Record>> connection_class(nb::module_ scope) {
  using R = typename Path::Record;
  constexpr bool constructible = field_count<R> == 0;
  auto cls = record_class<R>(scope, constructible ? RecordConstructor<R>::doc() : nullptr);
  if constexpr (constructible) RecordConstructor<R>::bind(cls);
  else bind_record_attributes(cls, false);
  bind_packet_str<Path>(cls);
  return cls;
}

// A request and its reply, each the other's counterpart.
template <Record Request, Record Reply>
void bind_connection_pair(nb::module_ scope) {
  auto request = connection_class<SendPath<Request>>(scope);
  auto reply = connection_class<ReplyPath<Reply>>(scope);
  bind_packet_methods<SendPath<Request>, Reply>(request);
  bind_packet_methods<ReplyPath<Reply>, Request>(reply);
}

void define_connection_packets(nb::module_ scope) {
  bind_connection_pair<FrcConnect, FrcConnectResponse>(scope);
  bind_connection_pair<FrcDisconnect, FrcDisconnectResponse>(scope);
  // The notices answer no request: no counterpart, no envelope methods.
  connection_class<ReplyPath<FrcTerminateResponse>>(scope);
  connection_class<ReplyPath<FrcSystemFaultResponse>>(scope);

  bind_packet_union<Communication>(scope);
  bind_packet_union<CommunicationResponse>(scope).def_prop_ro(
      "error_id", [](const CommunicationResponse& c) { return error_id(c); });
}

}  // namespace

void define_messages(nb::module_ scope) {
  define_members(scope);
  define_connection_packets(scope);
  // The catalogs' unions; their rows in the module table add them.
  bind_packet_union<Command>(scope);
  bind_packet_union<CommandResponse>(scope);
  bind_packet_union<Instruction>(scope);
  bind_packet_union<InstructionResponse>(scope);
  // Nothing builds one, and no module shows it.
  nb::class_<py::Boxed<NeverPacket>>(scope, "NeverPacket");
  py::bind_union<SendPacket>(scope);
  py::bind_union<ResponsePacket>(scope);
  py::bind_enum<SoftwareOptions>(scope, {"SoftwareOptions", "", kOptions});
}

}  // namespace korvane::rmi::py_rmi
