// The Python JointTemplate value, for the bindings of every subsystem that
// takes a template argument.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "core/joints.hpp"

namespace korvane::core_py {

struct PyJointTemplate {
  std::vector<JointType> axes;
};

// The axes of an argument that must be a JointTemplate (TypeError naming it otherwise).
const std::vector<JointType>& template_arg(nanobind::handle h, const char* name);

}  // namespace korvane::core_py
