// Python face of the HMI connection: HmiDriver with its connect, disconnect,
// port reads and writes, the HmiHandle every request returns, the data-port
// kinds and the eighteen DataPort constants.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "hmi/asg_py.hpp"
#include "hmi/hmi_py.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/wait.hpp"

namespace korvane::hmi::py {

namespace kpy = korvane::py;
using kpy::ExclusiveBorrow;
using kpy::SharedBorrow;

namespace {

// The longest wait of HmiHandle.wait.
constexpr Duration kLongestWait = std::chrono::seconds(100000);
// Shared by index16 and the read count check, so every 16-bit overflow from Python reads the same
// as InvalidIntSize's text.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// What each DataPort constant carries: two permission flags taken from the port table by
// define_ports, and the kind handed to the driver. read and write test the flags; write_unsafe
// ignores them.
struct PyDataPort {
  bool readable;
  bool writable;
  DataPortVariants kind;
};

// The names appear in argument errors. The last number matches the leading arguments each call
// needs: read tests for count itself, and connect for both of its own.
const kpy::Params<1> kNew{"HmiDriver.__new__()", {"addr"}, 1};
const kpy::Params<2> kConnect{"HmiDriver.connect()", {"timeout_secs", "thread_config"}, 0};
const kpy::Params<3> kRead{"HmiDriver.read()", {"port", "index", "count"}, 2};
const kpy::Params<3> kWrite{"HmiDriver.write()", {"port", "index", "value"}, 3};
const kpy::Params<3> kWriteUnsafe{"HmiDriver.write_unsafe()", {"port", "index", "value"}, 3};
const kpy::Params<1> kWaitTimeout{"HmiHandle.wait_timeout()", {"timeout_secs"}, 1};

// Every binding reaches the driver here, after taking its borrow; a null driver raises an internal
// failure instead of being dereferenced.
HmiDriver& driver_of(PyHmiDriver& self) {
  if (!self.driver) throw kpy::InternalFailure("HmiDriver without its driver");
  return *self.driver;
}

// The address: an object with a packed form of 4 or 16 bytes (the ipaddress
// classes), or anything whose text reads as an IPv4 or IPv6 address.
IpAddress address_arg(nb::handle h) {
  // An ipaddress object goes through its bytes. A packed attribute that is not bytes, or whose
  // size from_packed refuses, falls through to the text form.
  if (PyObject_HasAttrString(h.ptr(), "packed")) {
    nb::object packed = h.attr("packed");
    if (PyBytes_Check(packed.ptr())) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(packed.ptr()));
      const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(packed.ptr()));
      if (auto a = IpAddress::from_packed({data, size})) return *a;
    }
  }
  // str() of any object is tried; text that parses as neither form raises ValueError.
  nb::str text(h);
  if (auto a = IpAddress::parse(kpy::to_string(text))) return *a;
  kpy::raise_value_error(kInvalidIpSyntax);
}

// A Python index (unsigned machine size) within the 16-bit fields.
std::uint16_t index16(std::uint64_t index) {
  // 65535 passes; 65536 raises ValueError with the kOutOfRange text.
  if (index > 0xFFFF) kpy::raise_value_error(kOutOfRange);
  return static_cast<std::uint16_t>(index);
}

[[noreturn]] void raise_connect_error(const ConnectError& e) {
  // Giving OSError a (code, text) pair lets Python pick the errno subclass, e.g.
  // ConnectionRefusedError. Any other connect failure goes through the shared HmiError mapping.
  if (const auto* os = std::get_if<OsError>(&e)) {
    // (errno, text): the interpreter picks the OSError subclass of the errno.
    nb::object args = nb::make_tuple(os->code, os->text());
    PyErr_SetObject(PyExc_OSError, args.ptr());
    throw nb::python_error();
  }
  raise(std::get<HmiError>(e));
}

PyCaster read_caster(PortUnit unit, bool single) {
  // Text ports are built unreadable, so read never asks for a text caster; every non-bit unit
  // decodes as words.
  if (unit == PortUnit::Bit) return single ? py_caster_singular_bit : py_caster_array_bits;
  return single ? py_caster_singular_word : py_caster_array_words;
}

nb::object write_handle(std::expected<HmiHandle<std::monostate>, HmiError> r) {
  // A failure to queue the request raises here. Otherwise the handle's result is None, and its
  // start and count are unused.
  auto h = value_or_raise(std::move(r));
  return handle_into_py(h.cell(), caster_null, 0, 0);
}

// HmiDriver.write and write_unsafe: the value is checked before the index.
nb::object write_port(HmiDriver& d, const PyDataPort& port, std::uint64_t index, nb::handle value) {
  // write and write_unsafe both end here and both call write_array_unsafe; the permission checks
  // live only in the write binding.
  const PortUnit unit = port_of(port.kind).unit;
  // A str is not a sequence here, so a string on a text port is one value and not its characters.
  // A scalar becomes a one-element vector, so 5 and [5] send the same request.
  const bool seq = is_sequence(value);
  switch (unit) {
    case PortUnit::Bit: {
      auto bits = seq ? checked_extract_bools(value) : std::vector<bool>{checked_extract_bool(value)};
      return write_handle(d.write_array_unsafe(port.kind, index16(index), bits));
    }
    case PortUnit::Word: {
      auto words = seq ? checked_extract_words(value) : std::vector<std::int16_t>{checked_extract_word(value)};
      return write_handle(d.write_array_unsafe(port.kind, index16(index), std::span<const std::int16_t>(words)));
    }
    case PortUnit::Text: {
      auto texts = seq ? checked_extract_strs(value) : std::vector<std::string>{checked_extract_str(value)};
      return write_handle(d.write_array_unsafe(port.kind, index16(index), std::span<const std::string>(texts)));
    }
  }
  // Reached only for a unit value outside the three enumerators.
  throw kpy::InternalFailure("port of no unit");
}

// ---- the handle ----

nb::object handle_result(const PyHmiHandle& h, std::expected<Message, HmiError> r) {
  // The caster runs on every call, so each get or wait builds a new Python object from a copy of
  // the stored reply.
  if (!r) raise(r.error());
  return h.caster(std::move(*r), h.start, h.count);
}

// How long a wait first watches the cell before it sleeps. A controller on
// the local network answers within a fraction of a millisecond, and putting
// the caller to sleep and waking it again costs as much as the answer.
constexpr Duration kWatchBeforeSleep = std::chrono::microseconds(200);

// The cell is polled with yields for min(d, 200 µs), e.g. 200 µs for d = 5 ms and 50 µs for d = 50
// µs. When the cell is already set or d is zero, this is skipped and wait_with answers from the
// stored value at once.
nb::object handle_wait(const PyHmiHandle& h, Duration d) {
  const HmiCell& cell = *h.generic.cell();
  if (!cell.is_set() && d > Duration::zero()) {
    // The interpreter lock is released during polling so the connection thread's callers and other
    // Python threads keep running.
    nb::gil_scoped_release unlocked;
    const auto until = std::chrono::steady_clock::now() + std::min(d, kWatchBeforeSleep);
    while (!cell.is_set() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  return handle_result(h, h.generic.wait_with(d, kpy::released));
}

void define_handle(nb::module_ scope) {
  // Each method takes *args and **kwargs and checks them itself, so errors name the method;
  // nb::sig gives the signature Python shows.
  nb::class_<PyHmiHandle> cls(scope, "HmiHandle");
  cls.def(
      "get",
      [](const PyHmiHandle& h, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("HmiHandle.get()", args, kwargs);
        return handle_result(h, h.generic.get());
      },
      nb::sig("def get(self)"));
  cls.def(
      "wait",
      [](const PyHmiHandle& h, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("HmiHandle.wait()", args, kwargs);
        // A plain wait is a timed wait with kLongestWait, so it still ends in TimeoutError at
        // worst.
        return handle_wait(h, kLongestWait);
      },
      nb::sig("def wait(self)"));
  cls.def(
      "wait_timeout",
      [](const PyHmiHandle& h, nb::args args, nb::kwargs kwargs) {
        auto a = kWaitTimeout.parse(args, kwargs);
        return handle_wait(h, kpy::timeout_arg(a[0], "timeout_secs"));
      },
      nb::sig("def wait_timeout(self, timeout_secs)"));
  cls.def(
      "is_set",
      [](const PyHmiHandle& h, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("HmiHandle.is_set()", args, kwargs);
        // Only looks at the cell; a later get returns the value.
        return h.generic.cell()->is_set();
      },
      nb::sig("def is_set(self)"));
  cls.def(
      "timestamp",
      [](const PyHmiHandle& h, nb::args args, nb::kwargs kwargs) -> nb::object {
        kpy::no_arguments("HmiHandle.timestamp()", args, kwargs);
        auto t = h.generic.cell()->timestamp();
        // None while the cell holds no timestamp.
        if (!t) return nb::none();
        return nb::float_(t->to_seconds());
      },
      nb::sig("def timestamp(self)"));
  kpy::add_class_getitem(cls);
}

// ---- ports ----

// The members of _DataPortVariants: the port table's names (string literals,
// so each view ends in a terminator), in kind order.
constexpr auto kPortMembers = [] {
  // Built at compile time. Position k doubles as the enum value through the cast, so kPorts must
  // line up with DataPortVariants.
  std::array<kpy::EnumMemberDef<DataPortVariants>, kPortKinds> members{};
  for (std::size_t k = 0; k < kPortKinds; ++k) {
    members[k] = {kPorts[k].name.data(), static_cast<DataPortVariants>(k)};
  }
  return members;
}();

void define_ports(nb::module_ scope) {
  kpy::bind_enum(scope, kpy::EnumDef<DataPortVariants>{"_DataPortVariants", nullptr, kPortMembers, {{}, true}});
  // Bound with no constructor or attributes, so Python code can only use the module constants.
  nb::class_<PyDataPort>(scope, "DataPort");
  // The eighteen constants: inputs readable only, outputs and Register both,
  // Command writable only.
  for (std::size_t k = 0; k < kPortKinds; ++k) {
    // readable is unit != Text, and writable is !input. For example, a bit input gets readable
    // true and writable false.
    const auto kind = static_cast<DataPortVariants>(k);
    const PortAddressing& port = port_of(kind);
    // The attribute name is the port table's name, copied into a std::string for a terminated C
    // string.
    scope.attr(std::string(port.name).c_str()) =
        nb::cast(PyDataPort{port.unit != PortUnit::Text, !port.input, kind}, nb::rv_policy::move);
  }
}

// ---- the driver ----

void define_driver(nb::module_ scope) {
  nb::class_<PyHmiDriver> cls(
      scope, "HmiDriver",
      "HmiDriver(addr)\n--\n\n"
      "The main driver struct for interfacing with a FANUC robot via SNPX HMI.\n\n"
      "This struct manages the connection to the HMI, sending commands, reading/writing data ports, and "
      "registering ASG variables.");
  cls.def(
      "__init__",
      [](PyHmiDriver* self, nb::args args, nb::kwargs kwargs) {
        // Placement-new builds the object in nanobind's storage. The driver starts unconnected,
        // with a default borrow flag.
        auto a = kNew.parse(args, kwargs);
        const IpAddress addr = address_arg(a[0]);
        new (self) PyHmiDriver{std::make_unique<HmiDriver>(addr), {}};
      },
      nb::sig("def __init__(self, addr)"));
  cls.def(
      "connect",
      [](PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
        auto a = kConnect.parse(args, kwargs);
        // The exclusive borrow keeps reads, writes and queries, which take shared borrows, out
        // while connecting.
        ExclusiveBorrow hold(self.borrow);
        HmiDriver& d = driver_of(self);
        // timeout_secs defaults to 1.0 second when absent.
        const double secs = a.present(0) ? kpy::arg<double>(a[0], "timeout_secs") : 1.0;
        std::optional<ThreadConfig> config;
        if (a.present(1)) config = kpy::arg_instance<ThreadConfig>(a[1], "thread_config");
        // Exactly zero is refused before conversion. A positive value that checked_timeout turns
        // into a zero Duration is refused by the next test.
        if (secs == 0) raise(HmiError::Other{"timeout_secs must be positive"});
        const Duration timeout = kpy::checked_timeout(secs, "timeout_secs");
        if (timeout == Duration::zero()) {
          log::info(kDriverTarget, "Attempting to connect HmiDriver to {}", d.ip());
          raise(HmiError::Other{"Timeout must be positive"});
        }
        // The lock is released during the connect. On failure, OS errors become OSError subclasses
        // and the rest go through raise.
        auto r = d.connect(timeout, std::move(config), kpy::released);
        if (!r) raise_connect_error(r.error());
      },
      nb::sig("def connect(self, timeout_secs=..., thread_config=None)"));
  cls.def(
      "disconnect",
      [](PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("HmiDriver.disconnect()", args, kwargs);
        // Exclusive, like connect, so no request overlaps the teardown.
        ExclusiveBorrow hold(self.borrow);
        auto r = driver_of(self).disconnect(kpy::released);
        if (!r) raise(r.error());
      },
      nb::sig("def disconnect(self)"));
  cls.def(
      "is_connected",
      [](PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("HmiDriver.is_connected()", args, kwargs);
        // Shared borrows let queries and requests overlap each other, but none of them overlaps
        // connect or disconnect.
        SharedBorrow hold(self.borrow);
        return driver_of(self).is_connected();
      },
      nb::sig("def is_connected(self)"));
  cls.def(
      "has_connection_errored",
      [](PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("HmiDriver.has_connection_errored()", args, kwargs);
        SharedBorrow hold(self.borrow);
        return driver_of(self).has_connection_errored();
      },
      nb::sig("def has_connection_errored(self)"));
  cls.def(
      "clear_alarms",
      [](PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("HmiDriver.clear_alarms()", args, kwargs);
        SharedBorrow hold(self.borrow);
        // Sends the text command CLRALM as a write; the handle's result is None.
        return write_handle(driver_of(self).write("CLRALM"));
      },
      nb::sig("def clear_alarms(self)"));
  cls.def(
      "read",
      [](PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
        auto a = kRead.parse(args, kwargs);
        SharedBorrow hold(self.borrow);
        const PyDataPort port = kpy::arg_instance<PyDataPort>(a[0], "port");
        const auto index = kpy::arg<std::uint64_t>(a[1], "index");
        // count defaults to 1. The checks then run in order: readable, Command, zero, above 65535,
        // index.
        const std::uint64_t count = a.given(2) ? kpy::arg<std::uint64_t>(a[2], "count") : 1;
        if (!port.readable) kpy::raise(PyExc_PermissionError, "Port is not readable");
        if (port.kind == DataPortVariants::Command) raise(HmiError::Other{"Unsupported port for read"});
        if (count == 0) kpy::raise_value_error("Count must be positive");
        if (count > 0xFFFF) kpy::raise_value_error(kOutOfRange);
        auto r = value_or_raise(driver_of(self).read_port(port.kind, index16(index), static_cast<std::uint16_t>(count)));
        // The driver's reply decides the caster: r.unit picks bits or words, and r.single picks
        // one value over a list.
        return handle_into_py(std::move(r.cell), read_caster(r.unit, r.single), r.start, r.count);
      },
      nb::sig("def read(self, port, index, count=1)"));
  cls.def(
      "write",
      [](PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
        auto a = kWrite.parse(args, kwargs);
        SharedBorrow hold(self.borrow);
        const PyDataPort port = kpy::arg_instance<PyDataPort>(a[0], "port");
        const auto index = kpy::arg<std::uint64_t>(a[1], "index");
        if (!port.writable) kpy::raise(PyExc_PermissionError, "Port is not writable");
        if (port_of(port.kind).input) raise(HmiError::Other{"Unsupported port for write"});
        // Passes both checks above; write_unsafe skips them and can write inputs too.
        return write_port(driver_of(self), port, index, a[2]);
      },
      nb::sig("def write(self, port, index, value)"));
  cls.def(
      "write_unsafe",
      [](PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
        auto a = kWriteUnsafe.parse(args, kwargs);
        SharedBorrow hold(self.borrow);
        const PyDataPort port = kpy::arg_instance<PyDataPort>(a[0], "port");
        const auto index = kpy::arg<std::uint64_t>(a[1], "index");
        return write_port(driver_of(self), port, index, a[2]);
      },
      nb::sig("def write_unsafe(self, port, index, value)"));
  // Adds the ASG registration methods to the same HmiDriver class.
  define_registration(cls);
}

}  // namespace

// Releasing a connected driver stops its thread, which awaits what is
// outstanding for a bounded time; the interpreter lock is let go meanwhile.
PyHmiDriver::~PyHmiDriver() {
  // With no live connection, the unique_ptr frees the driver in the ordinary way; only a connected
  // driver takes the released path.
  if (!driver || !driver->has_connection()) return;
  kpy::run_released_if_safe([&] { driver.reset(); });
}

nb::object handle_into_py(HmiCellRef cell, PyCaster caster, std::uint16_t start, std::uint16_t count) {
  // The handle holds a shared reference to the cell the connection thread fills, so it outlives
  // the request and may be waited on from Python later.
  return nb::cast(PyHmiHandle{HmiHandleGeneric(std::move(cell)), caster, start, count}, nb::rv_policy::move);
}

void define_connection(nb::module_ scope) {
  // HmiDriver first, then the port enum and constants, then HmiHandle.
  define_driver(scope);
  define_ports(scope);
  define_handle(scope);
}

}  // namespace korvane::hmi::py
