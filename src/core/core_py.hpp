// Definers of the root module's own classes and functions.
#pragma once

#include <nanobind/nanobind.h>

namespace korvane::core_py {

void define_log(nanobind::module_ scope);            // LogLevel, set_log_level
void define_thread_config(nanobind::module_ scope);  // ThreadConfig
void define_joints(nanobind::module_ scope);         // JointTemplate, JointFormat, JointType

}  // namespace korvane::core_py
