// RmiDriverConfig and RmiDriver. The driver's blocking calls (connect,
// disconnect, send_full_reset) let go of the interpreter while they wait and
// wake at least every 100 ms for signals.
#include "rmi/driver_py.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <string>

#include "core/thread_util.hpp"
#include "py/args.hpp"
#include "py/borrow.hpp"
#include "py/enums.hpp"
#include "py/sequences.hpp"
#include "py/variant.hpp"
#include "py/wait.hpp"
#include "rmi/driver.hpp"
#include "rmi/errors_py.hpp"
#include "rmi/records_py.hpp"
#include "rmi/rmi_handle_py.hpp"

namespace korvane::rmi::py_rmi {

namespace {

namespace py = korvane::py;

using PyConfig = py::Boxed<RmiDriverConfig>;

// Wraps the core driver for Python. The borrow flag gives connect and disconnect the driver to
// themselves, while queries and sends share it, which is the split RmiDriver's own threading rule
// asks for.
struct PyRmiDriver {
  explicit PyRmiDriver(RmiDriverConfig config) { driver.emplace(std::move(config)); }
  PyRmiDriver(const PyRmiDriver&) = delete;
  PyRmiDriver& operator=(const PyRmiDriver&) = delete;
  // Dropping a connected driver writes the disconnect line and joins the
  // runner (bounded by its stop grace): the interpreter is let go meanwhile.
  ~PyRmiDriver() {
    // An unconnected driver has no runner to join, so it is left to be destroyed with the wrapper
    // without letting go of the interpreter.
    if (driver->connection()) py::run_released_if_safe([&] { driver.reset(); });
  }
  std::optional<RmiDriver> driver;  // empty only once destroyed
  // Shared by queries and sends, and taken exclusively by connect and disconnect, because those
  // two replace the connection record that the other calls read.
  py::BorrowFlag borrow;
};

// Only the address is read unconditionally. Each of the other four takes the default written in
// __init__ when it is not given.
const py::Params<5> kConfigNew{"RmiDriverConfig.__new__()",
                               {"address", "expected_major_version", "software_options", "buffer_cnt",
                                "timeout_secs"},
                               1};
const py::Params<1> kDriverNew{"RmiDriver.__new__()", {"config"}, 1};
// thread_config may be left out, and the runner then starts with no thread configuration.
const py::Params<1> kConnect{"RmiDriver.connect()", {"thread_config"}, 0};
const py::Params<1> kSend{"RmiDriver.send()", {"packet"}, 1};

// The waiter of every blocking driver call.
const Waiter kReleased = py::released;

// An address object of the standard ipaddress module (by its packed bytes),
// or anything whose str() is an IPv4 or IPv6 address text.
IpAddress address_arg(nb::handle h) {
  if (nb::hasattr(h, "packed")) {
    nb::object packed = h.attr("packed");
    if (PyBytes_Check(packed.ptr())) {
      const auto n = PyBytes_GET_SIZE(packed.ptr());
      const auto* b = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(packed.ptr()));
      if (auto a = IpAddress::from_packed({b, static_cast<std::size_t>(n)})) return *a;
    }
  }
  // Any object is accepted here if its str() is an address text, not only Python strings.
  const std::string text = nb::cast<std::string>(nb::str(h));
  auto parsed = IpAddress::parse(text);
  if (!parsed) py::raise_value_error(fmt::format("Invalid IP address: {}: '{}'", kInvalidIpSyntax, text));
  return *parsed;
}

std::vector<SoftwareOptions> options_arg(nb::handle h, const char* name) {
  using Member = py::EnumMember<SoftwareOptions>;
  std::vector<SoftwareOptions> out;
  // with_arg_name labels conversion errors with the argument's name. Members keep their order, and
  // repeated members are kept, one entry each.
  for (const Member& m : py::with_arg_name(name, [&] { return py::instances_from<Member>(h); }))
    out.push_back(m.value);
  return out;
}

// The configuration's time-out: a positive time-out too long for any
// duration (infinite included) is refused as a bad value; zero, negative and
// NaN go to the core, which names them in its own words.
double timeout_secs_arg(nb::handle h, const char* name) {
  const double secs = py::arg<double>(h, name);
  // The bound is 2^64 seconds, the limit the core's create expects callers to respect. A value of
  // 1e30 or inf stops here. Zero, negatives, -inf and NaN all fail `secs > 0` and reach the core,
  // which reports them as not positive.
  if (secs > 0 && (std::isinf(secs) || secs >= 18446744073709551616.0))
    py::raise_value_error(std::string(name) + " is too large: " + nb::cast<std::string>(nb::str(nb::float_(secs))) +
                          " seconds");
  return secs;
}

nb::list options_list(const std::vector<SoftwareOptions>& options) {
  // A new list is built on each read, so appending to the returned list leaves the configuration
  // unchanged.
  nb::list out;
  for (SoftwareOptions o : options) out.append(py::enum_object(o));
  return out;
}

void define_config(nb::module_ scope) {
  auto cls = nb::class_<PyConfig>(scope, "RmiDriverConfig",
                                  "RmiDriverConfig(address, expected_major_version=7, software_options=None, "
                                  "buffer_cnt=8, timeout_secs=2.0)\n--\n\nConnection settings for an [`RmiDriver`].");
  cls.def(
      "__init__",
      [](PyConfig* self, nb::args args, nb::kwargs kwargs) {
        auto a = kConfigNew.parse(args, kwargs);
        const IpAddress address = address_arg(a[0]);
        const std::uint8_t major = a.given(1) ? py::arg<std::uint8_t>(a[1], "expected_major_version") : 7;
        std::vector<SoftwareOptions> options;
        // If software_options is absent, the list stays empty.
        if (a.present(2)) options = options_arg(a[2], "software_options");
        const std::uint8_t buffer_cnt = a.given(3) ? py::arg<std::uint8_t>(a[3], "buffer_cnt") : 8;
        const double timeout = a.given(4) ? timeout_secs_arg(a[4], "timeout_secs") : 2.0;
        // create checks buffer_cnt before the time-out. So buffer_cnt=0 together with
        // timeout_secs=0 reports the buffer_cnt error.
        auto config = unwrap(RmiDriverConfig::create(address, major, std::move(options), buffer_cnt, timeout));
        // The object is constructed in place in the storage nanobind gives __init__. The empty
        // braces start its borrow flag afresh.
        new (self) PyConfig{std::move(config), {}};
      },
      nb::sig("def __init__(self, address, expected_major_version=7, software_options=None, buffer_cnt=8, "
              "timeout_secs=2.0)"));
  cls.def_prop_rw(
      "address",
      [](const PyConfig& self) {
        py::SharedBorrow hold(self.borrow);
        return self.value.address.text();
      },
      [](PyConfig& self, nb::handle v) {
        // Unlike the constructor, the setter takes only a str, so an ipaddress object is refused
        // here with a TypeError.
        if (!PyUnicode_Check(v.ptr()))
          py::with_arg_name("address", [&]() -> int {
            py::raise_type_error("'" + py::obj_type_name(v) + "' object cannot be converted to 'PyString'");
          });
        const std::string text = nb::cast<std::string>(v);
        py::ExclusiveBorrow hold(self.borrow);
        // set_address assigns only after a successful parse, so a bad text leaves the old address
        // in place.
        unwrap(self.value.set_address(text));
      },
      nb::for_setter(nb::arg("value").none()));
  cls.def_prop_rw(
      "timeout_secs",
      [](const PyConfig& self) {
        py::SharedBorrow hold(self.borrow);
        return self.value.timeout_secs();
      },
      [](PyConfig& self, nb::handle v) {
        // The too-large check runs first, so 1e30 raises "is too large" while 0 raises the core's
        // "Timeout must be positive". In both cases the old time-out stays.
        const double secs = timeout_secs_arg(v, "timeout_secs");
        py::ExclusiveBorrow hold(self.borrow);
        unwrap(self.value.set_timeout_secs(secs));
      },
      nb::for_setter(nb::arg("value").none()));
  cls.def_prop_rw(
      "expected_major_version",
      [](const PyConfig& self) {
        py::SharedBorrow hold(self.borrow);
        return self.value.expected_major_version;
      },
      [](PyConfig& self, nb::handle v) {
        const auto n = py::arg<std::uint8_t>(v, "expected_major_version");
        py::ExclusiveBorrow hold(self.borrow);
        // The only check is the conversion to an 8-bit value. Any value from 0 to 255 is stored
        // unchecked.
        self.value.expected_major_version = n;
      },
      nb::for_setter(nb::arg("value").none()),
      "Minimum RMI major version the controller must report at connect.");
  cls.def_prop_rw(
      "software_options",
      [](const PyConfig& self) {
        py::SharedBorrow hold(self.borrow);
        return options_list(self.value.software_options);
      },
      [](PyConfig& self, nb::handle v) {
        // The whole sequence is converted before the borrow is taken, so one bad member leaves the
        // previous list untouched.
        auto options = options_arg(v, "software_options");
        py::ExclusiveBorrow hold(self.borrow);
        self.value.software_options = std::move(options);
      },
      nb::for_setter(nb::arg("value").none()),
      "Installed software options, used to validate feature-gated packet fields.");
  cls.def_prop_rw(
      "buffer_cnt",
      [](const PyConfig& self) {
        py::SharedBorrow hold(self.borrow);
        return self.value.buffer_cnt;
      },
      [](PyConfig& self, nb::handle v) {
        const auto n = py::arg<std::uint8_t>(v, "buffer_cnt");
        py::ExclusiveBorrow hold(self.borrow);
        // Zero is refused by set_buffer_cnt, and the old count stays.
        unwrap(self.value.set_buffer_cnt(n));
      },
      nb::for_setter(nb::arg("value").none()),
      "Maximum number of instructions written and not yet answered (the controller's motion buffer); "
      "further instructions are held back until one is answered. Commands are never counted or held back.");
}

nb::object send_packet(PyRmiDriver& self, nb::handle packet) {
  // The packet makes its own SendPacket. Its type's counterpart_typeinfo names the response class
  // that the returned handle is built with.
  nb::object made = packet.attr("into_send_packet")();
  SendPacket send = py::arg_instance<SendPacket>(made, "packet");
  nb::object response_class = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(packet.ptr())))
                                  .attr("counterpart_typeinfo")();
  // If counterpart_typeinfo returns anything but a type, the call is refused before anything is
  // queued.
  if (!PyType_Check(response_class.ptr()))
    py::with_arg_name("packet", [&]() -> int {
      py::raise_type_error("'" + py::obj_type_name(response_class) + "' object cannot be converted to 'PyType'");
    });
  // The shared borrow is taken only after every Python-side step. Several threads may send at
  // once, because send_generic's lock keeps their sequence ids in order.
  py::SharedBorrow hold(self.borrow);
  auto handle = unwrap(self.driver->send_generic(std::move(send)));
  return make_handle(std::move(handle), response_class);
}

void define_rmi_driver(nb::module_ scope) {
  using D = PyRmiDriver;
  auto cls = nb::class_<D>(scope, "RmiDriver", "RmiDriver(config)\n--\n\nA connection to one controller over RMI.");
  cls.def(
      "__init__",
      [](D* self, nb::args args, nb::kwargs kwargs) {
        auto a = kDriverNew.parse(args, kwargs);
        // The driver gets its own copy of the configuration, so later edits to the Python config
        // object do not reach it.
        RmiDriverConfig config = py::copy_out(py::arg_instance<PyConfig>(a[0], "config"));
        new (self) D(std::move(config));
      },
      nb::sig("def __init__(self, config)"));
  cls.def(
      "connect",
      [](D& self, nb::args args, nb::kwargs kwargs) {
        auto a = kConnect.parse(args, kwargs);
        std::optional<ThreadConfig> thread_config;
        if (a.present(0)) thread_config = py::arg_instance<ThreadConfig>(a[0], "thread_config");
        // connect replaces the connection record, so it holds the exclusive borrow while every
        // blocking step waits through kReleased.
        py::ExclusiveBorrow hold(self.borrow);
        auto response = self.driver->connect(thread_config, kReleased);
        // Connect failures are converted by connect_error_to_py, not by unwrap as in the other
        // calls.
        if (!response) throw connect_error_to_py(std::move(response.error()));
        return py::to_python(std::move(*response));
      },
      nb::sig("def connect(self, thread_config=None)"));
  def_no_args(cls, "RmiDriver", "disconnect", [](D& self) {
    py::ExclusiveBorrow hold(self.borrow);
    // disconnect also releases the connection record, so it needs the exclusive borrow too. The
    // handle is typed for FrcDisconnectResponse.
    auto handle = unwrap(self.driver->disconnect(kReleased));
    return make_handle(std::move(handle), nb::type<py::Boxed<FrcDisconnectResponse>>());
  });
  def_no_args(cls, "RmiDriver", "is_connected", [](const D& self) {
    py::SharedBorrow hold(self.borrow);
    // If the runner has died, this read also logs the lost connection.
    return self.driver->is_connected();
  });
  def_no_args(cls, "RmiDriver", "has_connection_errored", [](const D& self) {
    py::SharedBorrow hold(self.borrow);
    return self.driver->has_connection_errored();
  });
  def_no_args(cls, "RmiDriver", "version", [](const D& self) -> nb::object {
    py::SharedBorrow hold(self.borrow);
    auto v = self.driver->version();
    // None until a connect succeeds.
    if (!v) return nb::none();
    return nb::make_tuple(v->first, v->second);
  });
  def_no_args(cls, "RmiDriver", "send_full_reset", [](D& self) {
    // Although this call blocks while waiting for FRC_Reset and FRC_Abort, it takes only the
    // shared borrow, since it only submits through send_generic. The returned handle is for the
    // second FRC_Reset.
    py::SharedBorrow hold(self.borrow);
    auto handle = unwrap(self.driver->send_full_reset(kReleased));
    return make_handle(std::move(handle), nb::type<py::Boxed<FrcResetResponse>>());
  });
  cls.def(
      "send",
      [](D& self, nb::args args, nb::kwargs kwargs) {
        auto a = kSend.parse(args, kwargs);
        return send_packet(self, a[0]);
      },
      nb::sig("def send(self, packet)"));
}

}  // namespace

void define_driver(nb::module_ scope) {
  define_rmi_driver(scope);
  define_config(scope);
  define_handles(scope);
}

}  // namespace korvane::rmi::py_rmi
