// The registration methods of HmiDriver: each takes the variable's type (and
// for arrays its count) by position and the variable's settings as keywords,
// picks one of the variable kinds, composes its text and assigns it (or finds
// it assigned), returning an AsgInterface.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "hmi/asg_py.hpp"
#include "hmi/asg_register.hpp"
#include "hmi/selectors.hpp"
#include "py/args.hpp"
#include "py/enums.hpp"
#include "py/errors.hpp"
#include "py/variant.hpp"
#include "py/wait.hpp"

namespace korvane::hmi::py {

namespace kpy = korvane::py;

namespace {

// How long a registration waits for its acknowledgement by default.
constexpr double kDefaultAckSecs = 0.016;

// What the positional type argument picked.
struct Choice {
  // The chosen kind; for PositionData this is the caller's default, which register_asg may still
  // switch to CurrentPosition.
  VarKind kind;
  std::string signal_code;  // the I/O signals' head
};

// Matches only the exact bound class object, so a subclass or an instance is not accepted as the
// type argument.
template <class T>
bool is_class(nb::handle h) {
  return h.ptr() == nb::type<T>().ptr();
}
bool is_builtin(nb::handle h, PyTypeObject* type) { return h.ptr() == reinterpret_cast<PyObject*>(type); }

// A member of the enum E itself (not a subclass, not an int).
template <class E>
std::optional<E> member_of(nb::handle h) {
  using M = kpy::EnumMember<E>;
  // The argument must be a member value of the bound enum, such as one BoolIoSignal member, not
  // the enum class. Its exact type is compared, so anything else falls through to the next test.
  if (Py_TYPE(h.ptr()) != reinterpret_cast<PyTypeObject*>(nb::type<M>().ptr())) return std::nullopt;
  return kpy::enum_arg<E>(h, "type");
}

// The kinds of register_asg and register_asg_array, in the order the type
// is tested; `position` is the kind a PositionData type gives.
std::optional<Choice> register_choice(nb::handle type, VarKind position) {
  // The tests compare identity, so only these exact classes match. int is not among them, and any
  // other type yields nullopt, which the callers turn into a TypeError.
  if (is_class<kpy::Boxed<PositionData>>(type)) return Choice{position, {}};
  if (auto s = member_of<BoolIoSignal>(type))
    return Choice{VarKind::BitIo, std::string(selector_text(kBoolIoCodes, *s))};
  if (auto s = member_of<IntIoSignal>(type))
    return Choice{VarKind::WordIo, std::string(selector_text(kIntIoCodes, *s))};
  if (is_class<kpy::Boxed<AlarmData>>(type)) return Choice{VarKind::Alarm, {}};
  if (is_class<kpy::Boxed<ProgramStatus>>(type)) return Choice{VarKind::ProgramStatus, {}};
  if (is_builtin(type, &PyUnicode_Type)) return Choice{VarKind::StringRegister, {}};
  if (is_builtin(type, &PyFloat_Type)) return Choice{VarKind::NumericRegister, {}};
  return std::nullopt;
}

// Each test is an identity check, so bool maps to SysBool and never reaches SysInteger, even
// though bool subclasses int.
std::optional<VarKind> sysvar_choice(nb::handle type) {
  if (is_builtin(type, &PyBool_Type)) return VarKind::SysBool;
  if (is_builtin(type, &PyLong_Type)) return VarKind::SysInteger;
  if (is_builtin(type, &PyFloat_Type)) return VarKind::SysReal;
  if (is_builtin(type, &PyUnicode_Type)) return VarKind::SysString;
  if (is_class<kpy::Boxed<PositionData>>(type)) return VarKind::SysPosition;
  return std::nullopt;
}

// The range keyword, if given, becomes the AsgRange pair; when it is absent there is no range.
std::optional<AsgRange> range_of(nb::dict kw) {
  auto r = extract_range_kwarg(kw);
  if (!r) return std::nullopt;
  return AsgRange{r->first, r->second};
}

// The optional 8-bit group keyword becomes a prefix, so group=2 gives "G2:"; without it the prefix
// is empty.
std::string group_prefix(nb::dict kw) {
  auto g = optional_kwarg_u8(kw, "group");
  return g ? fmt::format("G{}:", *g) : std::string();
}

// The keywords of a register_asg kind, read in the kind's order.
VarText register_text(const Choice& c, nb::dict kw) {
  VarText t;
  switch (c.kind) {
    case VarKind::NumericRegister:
    case VarKind::StringRegister:
      // Registers take only the index, so index=7 gives body "7" and no prefix.
      t.body = std::to_string(require_kwarg_u16(kw, "index"));
      break;
    case VarKind::PositionRegister:
      // Position registers add the group prefix: index=10 and group=2 give prefix "G2:" and body
      // "10".
      t.body = std::to_string(require_kwarg_u16(kw, "index"));
      t.prefix = group_prefix(kw);
      break;
    case VarKind::CurrentPosition:
      // The current position is named by a signed 8-bit frame rather than by an index.
      t.body = std::to_string(require_kwarg_i8(kw, "frame"));
      t.prefix = group_prefix(kw);
      break;
    case VarKind::Alarm:
      // The alarm's source picks the prefix from the source table, and the line number becomes the
      // body.
      t.prefix = selector_text(kAlarmSourcePrefixes, require_kwarg_enum<AlarmSource>(kw, "source"));
      t.body = std::to_string(require_kwarg_u16(kw, "line"));
      break;
    case VarKind::ProgramStatus:
      t.body = std::to_string(require_kwarg_u16(kw, "task"));
      t.prefix = selector_text(kProgramKindPrefixes, require_kwarg_enum<ProgramStatusKind>(kw, "kind"));
      break;
    case VarKind::WordIo:
    case VarKind::BitIo: {
      // The I/O signals take no range.
      const auto index = require_kwarg_u16(kw, "index");
      t.head = c.signal_code;
      // simulation=True marks the body with S, so index 5 gives "S5", and otherwise "5", under the
      // signal code as head. Returning here skips the range read below.
      t.body = fmt::format("{}{}", require_kwarg_bool(kw, "simulation") ? "S" : "", index);
      return t;
    }
    default:
      // register_choice never yields a system-variable kind, so this path is reported as an
      // InternalFailure rather than as a TypeError.
      throw kpy::InternalFailure("system variable kind in register_asg");
  }
  // Every kind except the I/O signals may carry a range.
  t.range = range_of(kw);
  return t;
}

Duration ack_timeout(nb::dict kw) {
  // An absent timeout_secs means 0.016 seconds; either value is checked under the name
  // timeout_secs before it becomes a Duration.
  return kpy::checked_timeout(optional_kwarg_timeout(kw).value_or(kDefaultAckSecs), "timeout_secs");
}

// Assigns the variable (or finds it) and returns its interface.
nb::object make_interface(PyHmiDriver& self, VarKind kind, const VarText& text, std::size_t elements,
                          Duration timeout) {
  // A wrapper whose driver is gone is reported as an internal failure, not as a usage error.
  if (!self.driver) throw kpy::InternalFailure("HmiDriver without its driver");
  const AsgRequest request = asg_request(kind, text, elements);
  // The registry call either assigns the variable or finds the assignment already made, and
  // returns the result or an error.
  auto r = register_asg(*self.driver, request, timeout, kpy::released);
  if (!r) {
    // An allocation failure becomes Python's OverflowError carrying its text; any other error is
    // the HmiError alternative and goes to raise.
    if (const auto* alloc = std::get_if<AllocError>(&r.error())) kpy::raise_overflow_error(alloc->text);
    raise(std::get<HmiError>(r.error()));
  }
  // The element count and whether the kind is writable shape the returned Python interface.
  return interface_into_py(std::move(*r), elements, var_kind_info(kind).writable);
}

std::size_t count_arg(nb::handle h) { return kpy::arg<std::size_t>(h, "count"); }

nb::object register_asg(PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
  // The driver's borrow is held exclusively for the whole call, because a registration changes the
  // driver's assignments and so needs the driver to itself.
  kpy::ExclusiveBorrow hold(self.borrow);
  const std::size_t n = args.size();
  if (n == 0) kpy::raise_type_error("register_asg(PositionData) expects atleast one positional type argument");
  if (n > 2) kpy::raise_type_error("register_asg() expects at most two positional arguments");
  // Only PositionData may take a second positional argument, the current-position flag.
  if (n == 2 && !is_class<kpy::Boxed<PositionData>>(args[0]))
    kpy::raise_type_error("Two positional arguments are only supported for PositionData type");
  nb::dict kw = kwargs_dict(kwargs);
  // The timeout is read and checked before the type, so a bad timeout_secs is reported even when
  // the type is unsupported.
  const Duration timeout = ack_timeout(kw);
  auto choice = register_choice(args[0], VarKind::PositionRegister);
  if (!choice) kpy::raise_type_error("Unsupported ASG type for register_asg");
  if (choice->kind == VarKind::PositionRegister) {
    // The flag must be a real bool; PyBool_Check refuses 0 and 1.
    if (n != 2 || !PyBool_Check(args[1].ptr()))
      kpy::raise_type_error("Second positional argument must be a boolean indicating whether to use current position");
    // True switches the kind to CurrentPosition, which reads frame and group; False keeps a
    // position register, which reads index and group.
    if (args[1].ptr() == Py_True) choice->kind = VarKind::CurrentPosition;
  }
  return make_interface(self, choice->kind, register_text(*choice, kw), 1, timeout);
}

nb::object register_asg_array(PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
  kpy::ExclusiveBorrow hold(self.borrow);
  if (args.size() != 2) kpy::raise_type_error("register_asg_array() expects exactly two positional arguments");
  // The count is converted before the keywords are read, so a bad count is reported first.
  const std::size_t count = count_arg(args[1]);
  nb::dict kw = kwargs_dict(kwargs);
  const Duration timeout = ack_timeout(kw);
  // With no flag argument, a PositionData array is always an array of position registers.
  auto choice = register_choice(args[0], VarKind::PositionRegister);
  if (!choice) kpy::raise_type_error("Unsupported ASG type for register_asg");
  return make_interface(self, choice->kind, register_text(*choice, kw), count, timeout);
}

// Both system-variable methods: the name and range are read before the type.
nb::object register_sysvar(PyHmiDriver& self, nb::handle type, std::size_t count, nb::dict kw,
                           const char* unsupported) {
  VarText text;
  text.body = require_kwarg_str(kw, "name");
  text.range = range_of(kw);
  const Duration timeout = ack_timeout(kw);
  auto kind = sysvar_choice(type);
  if (!kind) kpy::raise_type_error(unsupported);
  return make_interface(self, *kind, text, count, timeout);
}

nb::object register_sysvar_asg(PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
  kpy::ExclusiveBorrow hold(self.borrow);
  if (args.size() != 1) kpy::raise_type_error("register_sysvar_asg() expects exactly one positional type argument");
  // A single system variable has one element, and the unsupported-type message names this method.
  return register_sysvar(self, args[0], 1, kwargs_dict(kwargs),
                         "Unsupported system variable type for register_sysvar_asg");
}

nb::object register_sysvar_asg_array(PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
  kpy::ExclusiveBorrow hold(self.borrow);
  if (args.size() != 2)
    kpy::raise_type_error("register_sysvar_asg_array() expects exactly two positional arguments");
  const std::size_t count = count_arg(args[1]);
  return register_sysvar(self, args[0], count, kwargs_dict(kwargs),
                         "Unsupported system variable type for register_sysvar_asg_array");
}

}  // namespace

void define_registration(nb::class_<PyHmiDriver>& cls) {
  // Each method is exposed with a *args, **kwargs signature, because the positional types and
  // keywords are checked inside the functions.
  cls.def("register_asg", &register_asg, nb::sig("def register_asg(self, *args, **kwargs)"));
  cls.def("register_asg_array", &register_asg_array, nb::sig("def register_asg_array(self, *args, **kwargs)"));
  cls.def("register_sysvar_asg", &register_sysvar_asg, nb::sig("def register_sysvar_asg(self, *args, **kwargs)"));
  cls.def("register_sysvar_asg_array", &register_sysvar_asg_array,
          nb::sig("def register_sysvar_asg_array(self, *args, **kwargs)"));
}

}  // namespace korvane::hmi::py
