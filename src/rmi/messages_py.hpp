// Python face of the RMI message model: member records and enums, the
// connection packets, the envelopes and SoftwareOptions.
#pragma once

#include <nanobind/nanobind.h>

namespace korvane::rmi::py_rmi {

// Defines every class of the message model in the rmi submodule's hidden scope.
void define_messages(nanobind::module_ scope);

}  // namespace korvane::rmi::py_rmi
