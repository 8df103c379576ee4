// Python face of the Stream Motion records: the pose and command classes that
// programs build, and the status and command-position classes they read.
// Every object holds its own copy; getters of nested records return new copies.
#include <nanobind/stl/string.h>

#include <array>
#include <vector>

#include "core/joints_py.hpp"
#include "py/args.hpp"
#include "py/borrow.hpp"
#include "py/enums.hpp"
#include "py/sequences.hpp"
#include "stmo/error_py.hpp"
#include "stmo/packets.hpp"
#include "stmo/stmo_py.hpp"

namespace nb = nanobind;
namespace kpy = korvane::py;

namespace korvane::stmo::py {

namespace {

using kpy::ExclusiveBorrow;
using kpy::SharedBorrow;

// Names and member pointers are listed in the order of PoseData::to_array, so index i names and
// reaches the same field. The constructor and the property loop below walk both arrays by that
// index.
constexpr const char* kPoseFields[] = {"x", "y", "z", "w", "p", "r", "e1", "e2", "e3"};
constexpr float PoseData::*kPoseMembers[] = {&PoseData::x, &PoseData::y,  &PoseData::z,
                                              &PoseData::w, &PoseData::p,  &PoseData::r,
                                              &PoseData::e1, &PoseData::e2, &PoseData::e3};

// The last number agrees with each signature's count of required parameters: here x to r are
// required, and e1 to e3 stay at zero when not given.
const kpy::Params<9> kPoseNew{
    "PoseData.__new__()", {"x", "y", "z", "w", "p", "r", "e1", "e2", "e3"}, 6};
const kpy::Params<3> kTryFromJoints{
    "MotionCommandPacket.try_from_joints()", {"format", "template", "joints"}, 3};
const kpy::Params<1> kFromPose{"MotionCommandPacket.from_pose()", {"pose"}, 1};
const kpy::Params<3> kSetReadIo{
    "MotionCommandPacket.set_read_io()", {"io_type", "index", "mask"}, 3};
const kpy::Params<4> kSetWriteIo{
    "MotionCommandPacket.set_write_io()", {"io_type", "index", "mask", "value"}, 4};
const kpy::Params<1> kSetLastCommand{"MotionCommandPacket.set_last_command()", {"last"}, 1};
const kpy::Params<2> kStatusJoints{"RobotStatusPacket.joints()", {"format", "template"}, 2};
const kpy::Params<2> kPositionJoints{
    "CommandPositionResponsePacket.joints()", {"format", "template"}, 2};

// A method that changes the object. The object is taken exclusively before
// any argument is converted: an argument whose conversion calls back into the
// same object (a __float__ or __index__ reading it) is refused with "Already
// mutably borrowed" rather than meeting a change half made.
template <class Self, std::size_t N, class Apply>
auto changer(const kpy::Params<N>& params, Apply apply) {
  // params is captured by reference, so it must outlive the bound method. Every caller passes one
  // of the namespace-scope tables above.
  return [&params, apply](Self& self, nb::args args, nb::kwargs kwargs) {
    auto a = params.parse(args, kwargs);
    ExclusiveBorrow hold(self.borrow);
    // The Python arguments are converted inside apply, under the exclusive hold, so a conversion
    // that touches this object meets the borrow error.
    apply(self.value, a);
  };
}

// joints(format, template) of the two received records.
template <class Record>
nb::list joints_of(const Record& r, const kpy::Params<2>& params, const nb::args& args,
                   const nb::kwargs& kwargs) {
  auto a = params.parse(args, kwargs);
  // Format is converted before template, so a bad format is reported even when the template is bad
  // too.
  const JointFormat format = kpy::enum_arg<JointFormat>(a[0], "format");
  const auto& axes = core_py::template_arg(a[1], "template");
  // joints_as hands the stored values to joints_in_format, which puts them in the asked
  // convention. The same code serves both received records.
  return kpy::float_list(r.joints_as(format, axes));
}

// The new Python object holds its own copy of the pose and a fresh borrow state, so setting fields
// on it never reaches the record it came from.
nb::object pose_object(const PoseData& p) { return nb::cast(PyPoseData{p, {}}, nb::rv_policy::move); }

void define_pose(nb::module_ scope) {
  nb::class_<PyPoseData> cls(scope, "PoseData",
                             "PoseData(x, y, z, w, p, r, e1=0.0, e2=0.0, e3=0.0)\n--\n\n");
  cls.def(
      "__init__",
      [](PyPoseData* self, nb::args args, nb::kwargs kwargs) {
        auto a = kPoseNew.parse(args, kwargs);
        // Zero-filled so that e1 to e3, when left out, read back as 0.0.
        std::array<float, 9> v{};
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (a.given(i)) v[i] = kpy::arg<float>(a[i], kPoseFields[i]);
        }
        // Placement new because nanobind hands __init__ storage that has not been constructed yet.
        new (self) PyPoseData{PoseData::from_array(v), {}};
      },
      nb::sig("def __init__(self, x, y, z, w, p, r, e1=0.0, e2=0.0, e3=0.0)"));
  for (std::size_t i = 0; i < std::size(kPoseFields); ++i) {
    const char* name = kPoseFields[i];
    float PoseData::*member = kPoseMembers[i];
    cls.def_prop_rw(
        name,
        [member](const PyPoseData& p) {
          SharedBorrow b(p.borrow);
          // Widening float to double is exact, so a field set to 0.1 reads back as the nearest
          // float, 0.10000000149011612.
          return static_cast<double>(p.value.*member);
        },
        [member, name](PyPoseData& p, nb::handle value) {
          // Taken before the value is converted, as every change is (see changer).
          ExclusiveBorrow b(p.borrow);
          // The value is narrowed to float on the way in, so a later read may differ slightly from
          // what was assigned.
          p.value.*member = kpy::arg<float>(value, name);
        });
  }
  cls.def(
      "to_array",
      [](const PyPoseData& p, nb::args args, nb::kwargs kwargs) {
        // Any argument is refused, so to_array keeps the plain method form of its signature.
        kpy::no_arguments("PoseData.to_array()", args, kwargs);
        SharedBorrow b(p.borrow);
        // Returns a new list of nine values in field order, x through e3.
        return kpy::float_list(p.value.to_array());
      },
      nb::sig("def to_array(self)"));
  cls.def("__str__", [](const PyPoseData& p) {
    SharedBorrow b(p.borrow);
    return to_text(p.value);
  });
}

// A new command, refused when a target could not be sent as a number: a NaN
// or an infinity must never reach a robot.
nb::object command_object(const MotionCommandPacket& m) {
  // Both constructors end here. For example, a pose whose x is float('inf'), or a joint of 1e39
  // that overflows single precision, raises ValueError naming "pose x" or "joint 1".
  if (auto why = unsendable_target(m)) kpy::raise_value_error(*why);
  return nb::cast(PyMotionCommand{m, {}}, nb::rv_policy::move);
}

// The port named by the first three arguments of set_read_io and set_write_io.
struct IoRequest {
  IoType type;
  std::uint16_t index;
  std::uint16_t mask;
};

template <std::size_t N>
IoRequest io_request(const kpy::Parsed<N>& a) {
  // The three conversions run in brace order: io_type, then index, then mask. The first bad
  // argument is the one reported.
  return {kpy::enum_arg<IoType>(a[0], "io_type"), kpy::arg<std::uint16_t>(a[1], "index"),
          kpy::arg<std::uint16_t>(a[2], "mask")};
}

void define_command(nb::module_ scope) {
  nb::class_<PyMotionCommand> cls(scope, "MotionCommandPacket");
  cls.def_static(
      "try_from_joints",
      [](nb::args args, nb::kwargs kwargs) {
        auto a = kTryFromJoints.parse(args, kwargs);
        const JointFormat format = kpy::enum_arg<JointFormat>(a[0], "format");
        const auto& axes = core_py::template_arg(a[1], "template");
        auto values = kpy::floats_from(a[2]);
        // value_or_raise turns a failed conversion into a Python exception before command_object
        // checks for unsendable targets.
        return command_object(
            value_or_raise(MotionCommandPacket::try_from_joints(format, axes, std::move(values))));
      },
      nb::sig("def try_from_joints(format, template, joints)"));
  cls.def_static(
      "from_pose",
      [](nb::args args, nb::kwargs kwargs) {
        auto a = kFromPose.parse(args, kwargs);
        const auto& pose = kpy::arg_instance<PyPoseData>(a[0], "pose");
        // The shared hold stops the pose from changing while from_pose reads its nine fields. The
        // packet keeps only copies, so the hold ends with the call.
        SharedBorrow b(pose.borrow);
        return command_object(MotionCommandPacket::from_pose(pose.value));
      },
      nb::sig("def from_pose(pose)"));
  using Parsed3 = kpy::Parsed<3>;
  using Parsed4 = kpy::Parsed<4>;
  // The port and its mask are stored only after all three arguments convert, so a bad argument
  // leaves the command unchanged.
  cls.def("set_read_io",
          changer<PyMotionCommand>(kSetReadIo,
                                   [](MotionCommandPacket& m, const Parsed3& a) {
                                     const auto io = io_request(a);
                                     m.set_read_io(io.type, io.index, io.mask);
                                   }),
          nb::sig("def set_read_io(self, io_type, index, mask)"));
  cls.def("set_write_io",
          changer<PyMotionCommand>(kSetWriteIo,
                                   [](MotionCommandPacket& m, const Parsed4& a) {
                                     const auto io = io_request(a);
                                     // value is converted after the port, so a bad io_type is
                                     // reported before a bad value.
                                     const auto value = kpy::arg<std::uint16_t>(a[3], "value");
                                     m.set_write_io(io.type, io.index, io.mask, value);
                                   }),
          nb::sig("def set_write_io(self, io_type, index, mask, value)"));
  cls.def("set_last_command",
          changer<PyMotionCommand>(kSetLastCommand,
                                   [](MotionCommandPacket& m, const kpy::Parsed<1>& a) {
                                     m.set_last_command(kpy::arg<bool>(a[0], "last"));
                                   }),
          nb::sig("def set_last_command(self, last)"));
  cls.def("__str__", [](const PyMotionCommand& m) {
    // A shared hold, so __str__ cannot run while a set_ method is changing the command.
    SharedBorrow b(m.borrow);
    return to_text(m.value);
  });
}

void define_io_type(nb::module_ scope) {
  // Built once and kept, in kIoTypes' order. Each name comes from a string literal, so data()
  // gives a nul-terminated string.
  static const auto members = [] {
    std::vector<kpy::EnumMemberDef<IoType>> out;
    for (const auto& e : kIoTypes) out.push_back({e.name.data(), e.value});
    return out;
  }();
  // str_is_name makes str(IoType.DI) give the member's name, as kIoTypes spells it.
  kpy::bind_enum<IoType>(scope, {"IoType", "", members, {.str_is_name = true}});
}

void define_status_bits(nb::module_ scope) {
  struct Bit {
    const char* name;
    const char* display;
    bool StatusBitfield::*member;
  };
  static constexpr Bit kBits[] = {
      {"ready_for_commands", "StatusBitfield.ready_for_commands()",
       &StatusBitfield::ready_for_commands},
      {"command_received", "StatusBitfield.command_received()", &StatusBitfield::command_received},
      {"sysrdy", "StatusBitfield.sysrdy()", &StatusBitfield::sysrdy},
      {"in_motion", "StatusBitfield.in_motion()", &StatusBitfield::in_motion},
  };
  // Bound with no borrow wrapper: the bitfield only ever comes out as a copy and has no method
  // that changes it.
  nb::class_<StatusBitfield> cls(scope, "StatusBitfield");
  for (const Bit& bit : kBits) {
    // These are methods rather than properties. Each refuses arguments under its own display name,
    // and bit is captured by value, so each method keeps its own entry.
    cls.def(
        bit.name,
        [bit](const StatusBitfield& s, nb::args args, nb::kwargs kwargs) {
          kpy::no_arguments(bit.display, args, kwargs);
          return s.*bit.member;
        },
        nb::sig((std::string("def ") + bit.name + "(self)").c_str()));
  }
  cls.def(
      "packet_rate",
      [](const StatusBitfield& s, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("StatusBitfield.packet_rate()", args, kwargs);
        // The high four bits of the status byte, 0 to 15. For example, status 0x35 gives
        // packet_rate 3, with ready_for_commands and sysrdy true and the other two bits false.
        return s.packet_rate;
      },
      nb::sig("def packet_rate(self)"));
  cls.def("__str__", [](const StatusBitfield& s) { return to_text(s); });
}

void define_status(nb::module_ scope) {
  // Bound without a borrow: every property is read-only and to_python copies the record in, so
  // nothing can change it from Python.
  nb::class_<RobotStatusPacket> cls(scope, "RobotStatusPacket");
  cls.def_prop_ro("seq", [](const RobotStatusPacket& s) { return s.seq; })
      .def_prop_ro("status", [](const RobotStatusPacket& s) { return s.status; })
      .def_prop_ro("read_io_type", [](const RobotStatusPacket& s) { return s.read_io_type; })
      .def_prop_ro("read_io_index", [](const RobotStatusPacket& s) { return s.read_io_index; })
      .def_prop_ro("read_io_mask", [](const RobotStatusPacket& s) { return s.read_io_mask; })
      .def_prop_ro("read_io_value", [](const RobotStatusPacket& s) { return s.read_io_value; })
      .def_prop_ro("time_stamp", [](const RobotStatusPacket& s) { return s.time_stamp; })
      .def_prop_ro("pose", [](const RobotStatusPacket& s) { return pose_object(s.pose); })
      .def_prop_ro("motor_current",
                   [](const RobotStatusPacket& s) { return kpy::float_list(s.motor_current); });
  cls.def(
      "joints",
      [](const RobotStatusPacket& s, nb::args args, nb::kwargs kwargs) {
        // joints is a method because its values depend on the format and template given.
        return joints_of(s, kStatusJoints, args, kwargs);
      },
      nb::sig("def joints(self, format, template)"));
  cls.def(
      "status_bits",
      [](const RobotStatusPacket& s, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("RobotStatusPacket.status_bits()", args, kwargs);
        // Unpacks the status byte again on each call. It holds the same bits as the raw status
        // property.
        return s.status_bits();
      },
      nb::sig("def status_bits(self)"));
  cls.def("__str__", [](const RobotStatusPacket& s) { return to_text(s); });
}

void define_command_position(nb::module_ scope) {
  nb::class_<CommandPositionResponsePacket> cls(scope, "CommandPositionResponsePacket");
  // Only the timestamp, the position and joints() are exposed. The Python class gets no __str__ of
  // its own here.
  cls.def_prop_ro("timestamp", [](const CommandPositionResponsePacket& c) { return c.timestamp; })
      .def_prop_ro("position",
                   [](const CommandPositionResponsePacket& c) { return pose_object(c.position); });
  cls.def(
      "joints",
      [](const CommandPositionResponsePacket& c, nb::args args, nb::kwargs kwargs) {
        return joints_of(c, kPositionJoints, args, kwargs);
      },
      nb::sig("def joints(self, format, template)"));
}

}  // namespace

// Registers six classes into scope: PoseData, MotionCommandPacket, IoType, StatusBitfield,
// RobotStatusPacket and CommandPositionResponsePacket.
void define_packets(nb::module_ scope) {
  define_pose(scope);
  define_command(scope);
  define_io_type(scope);
  define_status_bits(scope);
  define_status(scope);
  define_command_position(scope);
}

MotionCommandPacket motion_command_arg(nb::handle h, const char* name) {
  const auto& m = kpy::arg_instance<PyMotionCommand>(h, name);
  // The copy is taken under a shared hold, so changes made from Python afterwards never reach the
  // command the caller queued.
  SharedBorrow b(m.borrow);
  return m.value;
}

nb::object to_python(const RobotStatusPacket& status) {
  // The copy policy gives Python its own record, so the caller's packet may be reused or dropped
  // after this returns.
  return nb::cast(status, nb::rv_policy::copy);
}

nb::object to_python(const CommandPositionResponsePacket& position) {
  // Same as the status form: each received command position becomes an independent Python object.
  return nb::cast(position, nb::rv_policy::copy);
}

}  // namespace korvane::stmo::py
