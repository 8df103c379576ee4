// AsgInterface: reads of a registered variable (a handle whose caster decodes
// one value or a list of them from the registers every time it is asked) and
// writes of one value into its registers. The casters form one table by
// element form, value kind and element count, each entry the same algorithm
// with all three built in.
#include <nanobind/stl/string.h>

#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "hmi/asg_entry.hpp"
#include "hmi/asg_py.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"

namespace korvane::hmi::py {

namespace kpy = korvane::py;

namespace {

// The longest array a read decodes.
constexpr std::size_t kMaxElements = 100;

struct PyAsgVarInterface {
  std::shared_ptr<const AsgEntry> entry;
  std::size_t count;
  bool writable;
};

const kpy::Params<1> kRead{"AsgInterface.read()", {"driver"}, 1};
const kpy::Params<2> kWrite{"AsgInterface.write()", {"driver", "value"}, 2};

[[noreturn]] void raise_malformed() { raise(HmiError::MalformedResponse{}); }

// One element: a view when the start offset calls for one (2 or more), else
// the whole element from the front of `bytes`.
AsgValue element(AsgForm form, AsgType type, std::span<const std::uint8_t> bytes, std::uint16_t start,
                 std::size_t view) {
  auto r = start >= 2 ? decode_asg_view(type, bytes, start, view) : decode_element(form, type, bytes);
  if (!r) raise_malformed();
  return std::move(*r);
}

// `start` is the start offset of a view, `words` the registers per element.
nb::object cast_elements(AsgForm form, AsgType type, std::size_t n, const Message& m, std::uint16_t start,
                         std::uint16_t words) {
  const auto payload = m.payload();
  const std::size_t stride = 2 * std::size_t{words};
  if (n == 1) {
    if (start < 2) log::debug(kAsgLogTarget, "Unpacking payload of size {} as full sysvar", payload.size());
    return asg_value_to_py(element(form, type, payload, start, stride));
  }
  const std::size_t needed = stride * n;
  if (payload.size() < needed) {
    log::error(kAsgLogTarget, "Malformed response: expected at least {} bytes for {} ASG items, got {}", needed, n,
               payload.size());
    raise_malformed();
  }
  // Every element is decoded before any Python object is made: the first bad
  // one ends the read with no partial list.
  std::vector<AsgValue> values;
  values.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    values.push_back(element(form, type, payload.subspan(i * stride, stride), start, stride));
  nb::list out;
  for (AsgValue& v : values) out.append(asg_value_to_py(std::move(v)));
  return out;
}

template <AsgForm Form, std::size_t Type, std::size_t N>
nb::object asg_caster(Message m, std::uint16_t start, std::uint16_t words) {
  return cast_elements(Form, static_cast<AsgType>(Type), N, m, start, words);
}

// kCasters[form][type][n] for n from 1 to 100 (index 0 unused).
template <AsgForm Form, std::size_t Type, std::size_t... N>
constexpr std::array<PyCaster, kMaxElements + 1> casters_of(std::index_sequence<N...>) {
  return {nullptr, &asg_caster<Form, Type, N + 1>...};
}
template <AsgForm Form, std::size_t... Type>
constexpr auto caster_table(std::index_sequence<Type...>) {
  return std::array<std::array<PyCaster, kMaxElements + 1>, sizeof...(Type)>{
      casters_of<Form, Type>(std::make_index_sequence<kMaxElements>{})...};
}
constexpr auto kTypes = std::make_index_sequence<kAsgTypes.size()>{};
constexpr std::array kCasters{caster_table<AsgForm::Value>(kTypes), caster_table<AsgForm::Signal>(kTypes)};

HmiDriver& driver_arg(nb::handle h, std::optional<kpy::SharedBorrow>& hold) {
  PyHmiDriver& d = kpy::arg_instance<PyHmiDriver>(h, "driver");
  hold.emplace(d.borrow);
  if (!d.driver) throw kpy::InternalFailure("HmiDriver without its driver");
  return *d.driver;
}

// A variable assigned before the driver's last connect: that connect cleared
// the assignment, and its registers may hold another variable by now.
void refuse_outdated(HmiDriver& d, const AsgEntry& e) {
  if (d.asg_registry().outdated(e))
    kpy::raise_runtime_error("This ASG variable was assigned before the driver's last connect: register it again");
}

// The bytes of a write: the registers of the registered view of the value
// (the whole value without a range), never more than the variable's run.
std::vector<std::int16_t> written_words(const AsgEntry& e, std::span<const std::uint8_t> encoded) {
  const std::size_t offset = e.start_offset >= 2 ? e.start_offset : 0;
  const std::size_t bound = offset != 0 ? asg_type_info(e.type_code).view_bound : encoded.size();
  const std::size_t size = 2 * std::size_t{e.words};
  if (offset + size > bound || e.words > e.register_count) {
    kpy::raise_value_error(fmt::format("The registered range of {} does not fit a {} value", e.spec,
                                       asg_type_info(e.type_code).name));
  }
  const auto words = bytes_to_words(encoded.subspan(offset, size));
  return {words.begin(), words.end()};
}

nb::object read(const PyAsgVarInterface& self, nb::args args, nb::kwargs kwargs) {
  auto a = kRead.parse(args, kwargs);
  std::optional<kpy::SharedBorrow> hold;
  HmiDriver& d = driver_arg(a[0], hold);
  refuse_outdated(d, *self.entry);
  // Refused before anything is sent: no request is left without a reader.
  if (self.count == 0 || self.count > kMaxElements)
    kpy::raise_value_error("Unsupported array size for Asg array caster");
  const AsgEntry& e = *self.entry;
  auto h = value_or_raise(d.read_array(e.first_register, e.register_count));
  const auto& casters = kCasters[static_cast<std::size_t>(e.form)][static_cast<std::size_t>(e.type_code)];
  return handle_into_py(h.cell(), casters[self.count], e.start_offset, e.words);
}

nb::object write(const PyAsgVarInterface& self, nb::args args, nb::kwargs kwargs) {
  auto a = kWrite.parse(args, kwargs);
  std::optional<kpy::SharedBorrow> hold;
  HmiDriver& d = driver_arg(a[0], hold);
  if (!self.writable) kpy::raise(PyExc_PermissionError, "This ASG variable is read-only");
  const AsgEntry& e = *self.entry;
  refuse_outdated(d, e);
  const AsgValue value = asg_value_from_py(e.type_code, a[1], "value");
  auto encoded = encode_element(e.form, e.type_code, value);
  if (!encoded) raise(HmiError::Other{std::move(encoded.error())});
  const auto words = written_words(e, *encoded);
  auto h = value_or_raise(d.write_array_unsafe(DataPortVariants::Register, e.first_register,
                                                std::span<const std::int16_t>(words)));
  return handle_into_py(h.cell(), caster_null, e.start_offset, e.words);
}

}  // namespace

nb::object interface_into_py(std::shared_ptr<const AsgEntry> entry, std::size_t count, bool writable) {
  return nb::cast(PyAsgVarInterface{std::move(entry), count, writable}, nb::rv_policy::move);
}

void define_interface(nb::module_ scope) {
  nb::class_<PyAsgVarInterface> cls(scope, "AsgInterface");
  cls.def("read", &read, nb::sig("def read(self, driver)"));
  cls.def("write", &write, nb::sig("def write(self, driver, value)"));
}

}  // namespace korvane::hmi::py
