// Python face of the RMI driver: RmiDriverConfig, RmiDriver, RmiHandle and
// RmiHandleQueue.
#pragma once

#include <nanobind/nanobind.h>

namespace korvane::rmi::py_rmi {

// Defines the four classes in the rmi submodule's hidden scope.
void define_driver(nanobind::module_ scope);

}  // namespace korvane::rmi::py_rmi
