#include "rmi/commands/commands_py.hpp"

#include "core/joints_py.hpp"
#include "rmi/commands/catalog.hpp"
#include "rmi/packets_py.hpp"

namespace korvane::rmi::py_rmi {

namespace {

// Methods a reply class has beyond the common ones: none, but for the joint
// angles, which Python wants in its own format.
template <class Reply>
void bind_reply_extras(nb::class_<py::Boxed<Reply>>&) {}

const py::Params<2> kJointsSig{"FrcReadJointAnglesResponse.joints()", {"format", "template"}, 2};

template <>
void bind_reply_extras(nb::class_<py::Boxed<FrcReadJointAnglesResponse>>& cls) {
  cls.def(
      "joints",
      [](const py::Boxed<FrcReadJointAnglesResponse>& self, nb::args args, nb::kwargs kwargs) {
        auto a = kJointsSig.parse(args, kwargs);
        py::SharedBorrow hold(self.borrow);
        const JointFormat format = py::enum_arg<JointFormat>(a[0], "format");
        const auto& axes = core_py::template_arg(a[1], "template");
        // The reply holds FanucDeg, as the controller sends it.
        const auto values = convert_from(format, JointFormat::FanucDeg, axes, self.value.joint_angles.as_array());
        return py::to_python(JointAngles::from_array(values));
      },
      nb::sig("def joints(self, format, template)"));
}

}  // namespace

void define_commands(nb::module_ scope) {
  bind_catalog<Command, CommandResponse>(scope, kCommandPair, [](auto&, auto& reply) { bind_reply_extras(reply); });
}

}  // namespace korvane::rmi::py_rmi
