// Python face of the joint kinds, robot templates and joint formats.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "core/core_py.hpp"
#include "core/joints.hpp"
#include "core/joints_py.hpp"
#include "py/args.hpp"
#include "py/enums.hpp"
#include "py/sequences.hpp"

namespace nb = nanobind;
namespace py = korvane::py;

namespace korvane::core_py {

namespace {

// Member names are spelled as their enumerators, so with str_is_name set, str() of a member prints
// that name.
constexpr py::EnumMemberDef<JointType> kTypes[] = {{"Linear", JointType::Linear}, {"Rotary", JointType::Rotary}};
constexpr py::EnumMemberDef<JointFormat> kFormats[] = {
    {"AbsRad", JointFormat::AbsRad},
    {"FanucRad", JointFormat::FanucRad},
    {"AbsDeg", JointFormat::AbsDeg},
    {"FanucDeg", JointFormat::FanucDeg},
};

const py::Params<1> kTemplateNew{"JointTemplate.__new__()", {"axis"}, 1};
const py::Params<3> kConvertFrom{"JointFormat.convert_from()", {"format", "template", "joints"}, 3};

// A sequence of JointType members; a text is refused although it is one.
std::vector<JointType> axes_from(nb::handle seq) {
  return py::with_arg_name("axis", [&] {
    std::vector<JointType> axes;
    // Every element must be a JointType member instance. Its value is copied into the axis list in
    // sequence order.
    for (const auto& member : py::instances_from<py::EnumMember<JointType>>(seq)) {
      axes.push_back(member.value);
    }
    return axes;
  });
}

}  // namespace

const std::vector<JointType>& template_arg(nb::handle h, const char* name) {
  return py::arg_instance<PyJointTemplate>(h, name).axes;
}

void define_joints(nb::module_ scope) {
  py::bind_enum<JointType>(scope, {"JointType", kJointTypeDoc.data(), kTypes, {.str_is_name = true}});

  // The docstring is static because the class keeps only its c_str pointer, and that pointer must
  // stay valid for the life of the process.
  static const std::string template_doc = joint_template_doc();
  nb::class_<PyJointTemplate> tmpl(scope, "JointTemplate", template_doc.c_str());
  tmpl.def(
      "__init__",
      [](PyJointTemplate* self, nb::args args, nb::kwargs kwargs) {
        auto a = kTemplateNew.parse(args, kwargs);
        // nanobind hands __init__ uninitialised storage, so the value is built there with
        // placement new rather than assigned.
        new (self) PyJointTemplate{axes_from(a[0])};
      },
      nb::sig("def __init__(self, axis)"));
  tmpl.def("__str__", [](const PyJointTemplate& t) { return joint_template_text(t.axes); });
  // Each fixed template becomes a class attribute such as JointTemplate.SIX, holding its own
  // vector copy of the axes.
  for (const FixedTemplate& f : kFixedTemplates) {
    tmpl.attr(std::string(f.name).c_str()) =
        nb::cast(PyJointTemplate{std::vector<JointType>(f.axes.begin(), f.axes.end())}, nb::rv_policy::move);
  }

  auto fmt_cls = py::bind_enum<JointFormat>(scope, {"JointFormat", kJointFormatDoc.data(), kFormats, {.str_is_name = true}});
  fmt_cls.def(
      "convert_from",
      [](const py::EnumMember<JointFormat>& self, nb::args args, nb::kwargs kwargs) {
        auto a = kConvertFrom.parse(args, kwargs);
        // The argument is the source format and self is the target. For example,
        // JointFormat.AbsDeg.convert_from(JointFormat.AbsRad, JointTemplate.SIX, joints) turns
        // radians into degrees.
        JointFormat source = py::enum_arg<JointFormat>(a[0], "format");
        const auto& axes = template_arg(a[1], "template");
        std::vector<double> values = py::floats_from(a[2]);
        // Lists shorter than the template are refused, so SIX needs at least six values. Longer
        // lists are accepted, and values past the template keep their unit.
        if (values.size() < axes.size())
          py::raise_value_error(fmt::format("joints list must have at least {} elements", axes.size()));
        values = convert_from(self.value, source, axes, std::move(values));
        // The converted values come back as a new Python list of floats.
        return py::float_list(values);
      },
      nb::sig("def convert_from(self, format, template, joints)"));
}

}  // namespace korvane::core_py
