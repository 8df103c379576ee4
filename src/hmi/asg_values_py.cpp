// The HMI value classes: records whose attributes and str() come from their
// field tables (positions may be changed and written back; alarms and program
// states only show what a read returned), their enums, the variable selector
// enums and the AsgValue union. None can be built from Python except the
// AsgValue variants.
#include <nanobind/stl/string.h>

#include "hmi/asg_py.hpp"
#include "hmi/record_text.hpp"
#include "hmi/selectors.hpp"
#include "records/records_py.hpp"

namespace korvane::hmi::py {

namespace kpy = korvane::py;
using records::py::bind_record_attributes;
using records::py::bind_table_enum;
using records::py::record_class;

namespace {

constexpr kpy::EnumOptions kNamed{.str_is_name = true};

template <records::Record R>
void bind_record(nb::module_ scope, bool writable) {
  auto cls = record_class<R>(scope);
  bind_record_attributes(cls, writable);
  cls.def("__str__", [](const kpy::Boxed<R>& self) {
    kpy::SharedBorrow hold(self.borrow);
    return record_text(self.value);
  });
}

}  // namespace

void define_values(nb::module_ scope) {
  bind_table_enum<FlipState>(scope, kNamed);
  bind_table_enum<FrontBack>(scope, kNamed);
  bind_table_enum<LeftRight>(scope, kNamed);
  bind_table_enum<UpDown>(scope, kNamed);
  bind_table_enum<AlarmSeverity>(scope, kNamed);
  bind_table_enum<AlarmSource>(scope, kNamed);
  bind_table_enum<ProgramStatusKind>(scope, kNamed);
  bind_table_enum<ProgramState>(scope, kNamed);
  bind_table_enum<BoolIoSignal>(scope, kNamed);
  bind_table_enum<IntIoSignal>(scope, kNamed);
  // Parts before the records that hold them.
  bind_record<CartesianData>(scope, true);
  bind_record<JointData>(scope, true);
  bind_record<FrameData>(scope, true);
  bind_record<PositionData>(scope, true);
  bind_record<TimeData>(scope, false);
  bind_record<AlarmData>(scope, false);
  bind_record<ProgramStatus>(scope, false);
  kpy::bind_union<AsgValue>(scope);
}

nb::object asg_value_to_py(AsgValue value) {
  return std::visit([](auto&& v) { return kpy::to_python(std::move(v)); }, std::move(value.value));
}

AsgValue asg_value_from_py(AsgType type, nb::handle value, const char* arg_name) {
  AsgValue out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((static_cast<std::size_t>(type) == I
                ? (out.value.emplace<I>(kpy::detail::payload_from_python<std::variant_alternative_t<I, AsgValue::Variant>>(
                       value, arg_name)),
                   true)
                : false) ||
           ...);
  }(std::make_index_sequence<kAsgTypes.size()>{});
  return out;
}

}  // namespace korvane::hmi::py
