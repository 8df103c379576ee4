// Python face of the HMI variables: the value records and their enums, the
// selector enums, AsgValue, and (with the driver) AsgInterface and the
// registration methods.
#pragma once

#include <nanobind/nanobind.h>

#include "hmi/asg.hpp"
#include "hmi/asg_entry.hpp"
#include "hmi/hmi_py.hpp"
#include "py/variant.hpp"

namespace korvane::py {

template <>
struct UnionTable<hmi::AsgValue> : StdVariantTable<hmi::AsgValue> {
  static constexpr std::string_view name = "AsgValue";
  static std::string variant_name(std::size_t i) { return std::string(hmi::kAsgTypes[i].name); }
};

}  // namespace korvane::py

namespace korvane::hmi::py {

namespace nb = nanobind;

// The records, their enums, the selector enums and AsgValue.
void define_values(nb::module_ scope);

// AsgInterface, the Python face of one registered variable.
void define_interface(nb::module_ scope);

// A new AsgInterface over a registered entry.
nb::object interface_into_py(std::shared_ptr<const AsgEntry> entry, std::size_t count, bool writable);

// The four register_* methods of HmiDriver.
void define_registration(nb::class_<PyHmiDriver>& cls);

// A Python value of one element, as a read gives it.
nb::object asg_value_to_py(AsgValue value);

// The AsgValue of kind `type` from a Python value, as a write takes it.
AsgValue asg_value_from_py(AsgType type, nb::handle value, const char* arg_name);

}  // namespace korvane::hmi::py
