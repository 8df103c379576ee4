// Python face of the instruction catalog: the 16 request classes and their
// 16 reply classes.
#pragma once

#include <nanobind/nanobind.h>

namespace korvane::rmi::py_rmi {

// Defines the catalog's request and reply classes in the rmi submodule's hidden scope.
void define_instructions(nanobind::module_ scope);

}  // namespace korvane::rmi::py_rmi
