// Python face of the movement limits: constraint tables per derivative, the
// limits of one axis and of a robot, with interpolation, text forms and JSON.
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/sequences.hpp"
#include "stmo/limits.hpp"
#include "stmo/stmo_py.hpp"

namespace nb = nanobind;
namespace kpy = korvane::py;

namespace korvane::stmo::py {

namespace {

// The text signature ("Name(args)\n--\n\n") ahead of the class's own text.
constexpr const char* kConstraintDoc =
    "AxisMotionConstraint(no_payload, max_payload)\n--\n\n"
    "\n * Motion constraints for a derivative (velocity, acceleration, jerk) on a single axes.\n"
    " * The 20 entries correspond to a lookup table based on the TCP speed in 20ths of vmax.\n"
    " * Index 0 is 5% of vmax, index 19 is 100% of vmax.\n"
    " * You can interpolate between entries for intermediate speeds and interpolate between\n"
    " * no_payload and max_payload for intermediate payloads.\n"
    " * All units are in degrees per second (velocity), degrees per second^2 (acceleration),\n"
    " * or degrees per second^3 (jerk).\n";

// Argument specs for the bound methods. Each holds the name used in messages and the parameter
// names in positional order, and parse hands back the arguments in that order.
const kpy::Params<2> kConstraintNew{
    "AxisMotionConstraint.__new__()", {"no_payload", "max_payload"}, 2};
const kpy::Params<3> kLimitNew{"JointMovementLimit.__new__()", {"velocity", "acceleration", "jerk"}, 3};
const kpy::Params<2> kLimitsNew{"JointMovementLimits.__new__()", {"vmax", "joints"}, 2};
const kpy::Params<4> kConstraintCalculate{
    "AxisMotionConstraint.calculate()", {"tcp_speed", "payload", "vmax", "max_payload"}, 4};
const kpy::Params<4> kLimitCalculate{
    "JointMovementLimit.calculate()", {"tcp_speed", "payload", "vmax", "max_payload"}, 4};
const kpy::Params<0> kAsJson{"JointMovementLimits.as_json()", {}, 0};
const kpy::Params<1> kFromJson{"JointMovementLimits.from_json()", {"json_str"}, 1};

// Reads any sequence of numbers as floats, each one through a double, and errors carry the
// parameter's name. The length check is left to the caller.
std::vector<float> table_arg(nb::handle h, const char* name) {
  return kpy::with_arg_name(name, [&] {
    std::vector<float> out;
    for (const auto& item : kpy::sequence_items(h)) {
      out.push_back(static_cast<float>(kpy::to_f64(item)));
    }
    return out;
  });
}

// calculate(tcp_speed, payload, vmax, max_payload) of a constraint and of a
// joint's limit; `to_python` makes the result's Python value.
template <class T, class ToPython>
void def_calculate(nb::class_<T>& cls, const kpy::Params<4>& params, ToPython to_python) {
  // params is captured by reference, which holds because every spec is a namespace-level constant;
  // to_python is copied into the binding.
  cls.def(
      "calculate",
      [&params, to_python](const T& self, nb::args args, nb::kwargs kwargs) {
        auto a = params.parse(args, kwargs);
        double v[4];
        // Each argument is converted to a double, and a failure names the parameter.
        for (std::size_t i = 0; i < 4; ++i) v[i] = kpy::arg<double>(a[i], params.names[i]);
        return to_python(self.calculate(v[0], v[1], v[2], v[3]));
      },
      nb::sig("def calculate(self, tcp_speed, payload, vmax, max_payload)"));
}

void define_constraint(nb::module_ scope) {
  nb::class_<AxisMotionConstraint> cls(scope, "AxisMotionConstraint", kConstraintDoc);
  cls.def(
      "__init__",
      [](AxisMotionConstraint* self, nb::args args, nb::kwargs kwargs) {
        auto a = kConstraintNew.parse(args, kwargs);
        const auto no = table_arg(a[0], "no_payload");
        const auto max = table_arg(a[1], "max_payload");
        // Both tables are converted before either length is checked, so a bad element in
        // max_payload is reported ahead of a short no_payload.
        if (no.size() != kTableSize) {
          kpy::raise_value_error(fmt::format("no_payload must have exactly {} elements", kTableSize));
        }
        if (max.size() != kTableSize) {
          kpy::raise_value_error(fmt::format("max_payload must have exactly {} elements", kTableSize));
        }
        // The object is built in nanobind's storage only after validation, so a raised ValueError
        // leaves nothing constructed.
        auto* c = new (self) AxisMotionConstraint{};
        std::copy(no.begin(), no.end(), c->no_payload.begin());
        std::copy(max.begin(), max.end(), c->max_payload.begin());
      },
      nb::sig("def __init__(self, no_payload, max_payload)"));
  // Each read returns a new Python list of the table.
  cls.def_prop_ro("no_payload", [](const AxisMotionConstraint& c) { return kpy::float_list(c.no_payload); })
      .def_prop_ro("max_payload",
                   [](const AxisMotionConstraint& c) { return kpy::float_list(c.max_payload); });
  // A constraint's calculate returns a single float.
  def_calculate(cls, kConstraintCalculate, [](double v) { return v; });
  cls.def("__str__", [](const AxisMotionConstraint& c) { return to_text(c); });
}

void define_limit(nb::module_ scope) {
  nb::class_<JointMovementLimit> cls(scope, "JointMovementLimit",
                                     "JointMovementLimit(velocity, acceleration, jerk)\n--\n\n");
  cls.def(
      "__init__",
      [](JointMovementLimit* self, nb::args args, nb::kwargs kwargs) {
        auto a = kLimitNew.parse(args, kwargs);
        // Each argument must be an AxisMotionConstraint instance, and its value is copied into the
        // new limit.
        const auto& v = kpy::arg_instance<AxisMotionConstraint>(a[0], "velocity");
        const auto& acc = kpy::arg_instance<AxisMotionConstraint>(a[1], "acceleration");
        const auto& j = kpy::arg_instance<AxisMotionConstraint>(a[2], "jerk");
        new (self) JointMovementLimit{v, acc, j};
      },
      nb::sig("def __init__(self, velocity, acceleration, jerk)"));
  // Each property returns a copy, so changing it does not touch this limit.
  cls.def_prop_ro("velocity", [](const JointMovementLimit& l) { return l.velocity; })
      .def_prop_ro("acceleration", [](const JointMovementLimit& l) { return l.acceleration; })
      .def_prop_ro("jerk", [](const JointMovementLimit& l) { return l.jerk; });
  // A limit's calculate returns the tuple (velocity, acceleration, jerk).
  def_calculate(cls, kLimitCalculate,
                [](const std::array<double, 3>& r) { return nb::make_tuple(r[0], r[1], r[2]); });
  cls.def("__str__", [](const JointMovementLimit& l) { return to_text(l); });
}

void define_limits_class(nb::module_ scope) {
  nb::class_<JointMovementLimits> cls(scope, "JointMovementLimits",
                                      "JointMovementLimits(vmax, joints)\n--\n\n");
  cls.def(
      "__init__",
      [](JointMovementLimits* self, nb::args args, nb::kwargs kwargs) {
        auto a = kLimitsNew.parse(args, kwargs);
        const auto vmax = kpy::arg<std::uint32_t>(a[0], "vmax");
        // Conversion errors in the joints sequence are named after joints; from_list then checks
        // the count of 6 to 9, and a refusal raises ValueError with its message.
        const auto joints = kpy::with_arg_name(
            "joints", [&] { return kpy::instances_from<JointMovementLimit>(a[1]); });
        auto limits = JointMovementLimits::from_list(vmax, joints);
        if (!limits) kpy::raise_value_error(limits.error());
        // Copies the checked limits into nanobind's storage.
        new (self) JointMovementLimits(*limits);
      },
      nb::sig("def __init__(self, vmax, joints)"));
  cls.def_prop_ro("vmax", [](const JointMovementLimits& l) { return l.vmax; })
      .def_prop_ro("joints", [](const JointMovementLimits& l) {
        nb::list out;
        for (const auto& slot : l.joints) {
          // Only filled slots are listed, each as a copy, so the list is as long as the robot's
          // joint count.
          if (slot) out.append(nb::cast(*slot, nb::rv_policy::copy));
        }
        return out;
      });
  cls.def(
      "as_json",
      [](const JointMovementLimits& l, nb::args args, nb::kwargs kwargs) {
        // Parsing against an empty spec refuses any argument.
        kAsJson.parse(args, kwargs);
        return l.as_json();
      },
      nb::sig("def as_json(self)"));
  cls.def_static(
      "from_json",
      [](nb::args args, nb::kwargs kwargs) {
        auto a = kFromJson.parse(args, kwargs);
        const auto text = kpy::arg<std::string>(a[0], "json_str");
        auto limits = JointMovementLimits::from_json(text);
        // A reader error becomes a ValueError prefixed "Deserialization error: ".
        if (!limits) kpy::raise_value_error(fmt::format("Deserialization error: {}", limits.error()));
        return *limits;
      },
      nb::sig("def from_json(json_str)"));
  cls.def("__str__", [](const JointMovementLimits& l) { return to_text(l); });
}

}  // namespace

void define_limits(nb::module_ scope) {
  // Registers the three classes in this module scope.
  define_constraint(scope);
  define_limit(scope);
  define_limits_class(scope);
}

}  // namespace korvane::stmo::py
