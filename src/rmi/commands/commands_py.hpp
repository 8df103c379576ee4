// Python face of the command catalog: the 21 request classes and their reply
// classes.
#pragma once

#include <nanobind/nanobind.h>

namespace korvane::rmi::py_rmi {

// Defines the request and reply classes of every command in the rmi
// submodule's hidden scope (the unions Command and CommandResponse come with
// the message model).
void define_commands(nanobind::module_ scope);

}  // namespace korvane::rmi::py_rmi
