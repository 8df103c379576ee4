/*
 * Binds the RMI message model into the hidden scope of the Python submodule: the member enums and
 * records, a JointAngles class with its own constructor, the connection request/reply pairs and
 * the two notices, the packet unions, both envelopes and SoftwareOptions. define_messages is the
 * only entry point; it runs define_members, then define_connection_packets, then binds the catalog
 * unions and the envelopes. JointAngles takes its values in any JointFormat and stores them as
 * FanucDeg through JointAngles::new9.
 */
#include "rmi/messages_py.hpp"

#include <nanobind/stl/string.h>

#include <array>
#include <iterator>

#include "core/joints_py.hpp"
#include "rmi/member_structs.hpp"
#include "rmi/packets_py.hpp"
#include "rmi/record_engine.hpp"

namespace korvane::rmi::py_rmi {

namespace {

// The members as the gates name them ("R921" ...), in declared order.
const auto kOptions = [] {
  // One entry per member of kAllSoftwareOptions, in its order, pairing the name that
  // software_option_name gives with the value.
  std::array<py::EnumMemberDef<SoftwareOptions>, std::size(kAllSoftwareOptions)> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {software_option_name(kAllSoftwareOptions[i]).data(), kAllSoftwareOptions[i]};
  return out;
}();

// Eleven parameters; the signature bound below makes j7, j8 and j9 optional with a default of 0.0.
const py::Params<11> kJointAnglesNew{
    "JointAngles.__new__()", {"format", "template", "j1", "j2", "j3", "j4", "j5", "j6", "j7", "j8", "j9"}, 8};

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
        // Zero-filled, so an omitted j7 to j9 stays 0.0, as the signature promises.
        std::array<float, 9> values{};
        for (std::size_t i = 0; i < 9; ++i)
          if (a.given(i + 2)) values[i] = py::arg<float>(a[i + 2], kJointAnglesNew.names[i + 2]);
        // nanobind's __init__ gets uninitialized storage, so the box is built in place; new9
        // converts the values from `format` to FanucDeg.
        new (self) py::Boxed<JointAngles>{JointAngles::new9(format, axes, values), {}};
      },
      nb::sig("def __init__(self, format, template, j1, j2, j3, j4, j5, j6, j7=0.0, j8=0.0, j9=0.0)"));
  bind_record_attributes(joints, true);
  joints.def(
      "as_array",
      [](const py::Boxed<JointAngles>& self) {
        // Holds the box's borrow while the value is read.
        py::SharedBorrow hold(self.borrow);
        nb::list out;
        // Each float is widened to double to become a Python float.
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

void define_connection_packets(nb::module_ scope) {
  bind_packet_pair<Communication, CommunicationResponse, FrcConnect, FrcConnectResponse>(scope);
  bind_packet_pair<Communication, CommunicationResponse, FrcDisconnect, FrcDisconnectResponse>(scope);
  // The notices answer no request: no counterpart, no envelope methods.
  // Python may build a terminate notice (it has no fields), not a system fault.
  auto terminate = record_class<FrcTerminateResponse>(scope, RecordConstructor<FrcTerminateResponse>::doc());
  // Only the terminate notice gets a constructor; the system fault below gets read-only attributes
  // (false) and no constructor.
  RecordConstructor<FrcTerminateResponse>::bind(terminate);
  bind_packet_str<PacketPath<CommunicationResponse, FrcTerminateResponse>>(terminate);
  auto fault = record_class<FrcSystemFaultResponse>(scope);
  bind_record_attributes(fault, false);
  bind_packet_str<PacketPath<CommunicationResponse, FrcSystemFaultResponse>>(fault);

  bind_packet_union<Communication>(scope);
  bind_packet_union<CommunicationResponse>(scope);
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
  // Uses kOptions, so the Python members carry the option names in declared order.
  py::bind_enum<SoftwareOptions>(scope, {"SoftwareOptions", "", kOptions});
}

}  // namespace korvane::rmi::py_rmi
