// Python face of the Stream Motion runtime: the driver, its control-loop
// context manager and the completion handles of command batches. Every call
// that blocks lets go of the interpreter lock and wakes every 100 ms for
// signals; a caller's bad number of seconds is a ValueError.
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/thread_util.hpp"
#include "py/args.hpp"
#include "py/borrow.hpp"
#include "py/errors.hpp"
#include "py/sequences.hpp"
#include "py/wait.hpp"
#include "stmo/driver.hpp"
#include "stmo/error_py.hpp"
#include "stmo/stmo_py.hpp"

namespace nb = nanobind;
namespace kpy = korvane::py;

namespace korvane::stmo::py {

namespace {

using kpy::ExclusiveBorrow;
using kpy::SharedBorrow;

// The interruptible waiter of every blocking call from Python.
const Waiter kReleased = kpy::released;

// The Python object behind StreamMotionDriver. The driver sits behind a unique_ptr so that its
// destruction, which joins a running thread, can be moved into a callback run without the
// interpreter lock. Methods that change or wait on the driver borrow it exclusively through
// `borrow`; the pure queries and __str__ borrow it shared.
struct PyDriver {
  // Dropping a connected driver joins its streaming thread: the interpreter
  // is let go meanwhile, so other Python threads run on.
  ~PyDriver() {
    // Only a driver that still records a connection is reset inside run_released_if_safe. One
    // without a connection has no thread to join, so the member's own destructor drops it right
    // after, with the lock kept.
    if (driver && driver->connection()) kpy::run_released_if_safe([&] { driver.reset(); });
  }
  std::unique_ptr<StreamMotionDriver> driver;
  kpy::BorrowFlag borrow;
};

// Each StreamMotionDriver.control_loop call creates one of these. It holds its own borrow flag,
// separate from the driver's. __enter__ takes it shared, while __exit__, send_command and
// wait_for_status take it exclusively, always before the driver's flag.
struct PyControlLoop {
  nb::object driver;  // a PyDriver, kept alive as long as the loop exists
  kpy::BorrowFlag borrow;
};

// Returned by command_motion. None of its methods take a borrow, so it can be waited on while the
// driver is in use elsewhere.
struct PyStmoHandle {
  StmoHandle handle;
};

// The first line and the `--` separator follow CPython's text-signature form, so introspection
// reads the constructor's signature from this docstring.
constexpr const char* kDriverDoc =
    "StreamMotionDriver(addr, send_last_command=False)\n--\n\n"
    "Driver for FANUC Stream Motion (STMO), a UDP protocol in which the controller\n"
    "requests a position command every interpolation cycle (typically 8ms).\n"
    "A dedicated I/O thread answers each cycle from a queue of motion commands;\n"
    "dropping the driver disconnects, joining that thread.";

// Each table names the call for argument errors and lists its parameters. The figure after the
// list equals how many leading parameters the matching signature gives no default: 1 for addr
// here, 0 for connect's thread_config.
const kpy::Params<2> kDriverNew{"StreamMotionDriver.__new__()", {"addr", "send_last_command"}, 1};
const kpy::Params<1> kConnect{"StreamMotionDriver.connect()", {"thread_config"}, 0};
const kpy::Params<1> kStart{"StreamMotionDriver.start()", {"timeout_secs"}, 0};
const kpy::Params<1> kCommandMotion{"StreamMotionDriver.command_motion()", {"motions"}, 1};
const kpy::Params<1> kCommandSingle{"StreamMotionDriver.command_motion_single()", {"motion"}, 1};
const kpy::Params<1> kWaitPosition{"StreamMotionDriver.wait_for_command_position()", {"timeout_secs"}, 0};
const kpy::Params<1> kFetchLimits{"StreamMotionDriver.fetch_movement_limits()", {"extra_axis"}, 0};
const kpy::Params<1> kSendCommand{"StmoControlLoop.send_command()", {"motion"}, 1};
const kpy::Params<1> kWaitStatus{"StmoControlLoop.wait_for_status()", {"timeout_secs"}, 1};
// All three parameters are required, and __exit__ parses only positional arguments with this
// table.
const kpy::Params<3> kExit{"StmoControlLoop.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 3, 3};
const kpy::Params<1> kWaitTimeout{"StmoHandle.wait_timeout()", {"timeout_secs"}, 0};

// Success returns normally; a failure is raised as the Python exception that raise() maps the
// error to.
void raise_if_error(const std::expected<void, StreamMotionError>& r) {
  if (!r) raise(r.error());
}

IpAddress address_arg(nb::handle h) {
  if (nb::hasattr(h, "packed")) {
    nb::object packed = h.attr("packed");
    // PyBytes_AS_STRING is only valid on a bytes object, so the type is checked first. A non-bytes
    // value and a length from_packed rejects raise the same ValueError.
    if (!PyBytes_Check(packed.ptr())) kpy::raise_value_error("invalid packed length");
    auto a = IpAddress::from_packed({reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(packed.ptr())),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(packed.ptr()))});
    if (!a) kpy::raise_value_error("invalid packed length");
    return *a;
  }
  auto a = IpAddress::parse(nb::cast<std::string>(nb::str(h)));
  if (!a) kpy::raise_value_error(kInvalidIpSyntax);
  return *a;
}

// Seconds narrowed to single precision first, as start and the control loop take them.
Duration single_timeout_arg(nb::handle h, const char* name, double* secs_out = nullptr) {
  // The value is narrowed to float before anything else. The widened float is what is both checked
  // and reported back, so 0.1 becomes 0.100000001490116 in both places.
  const float secs = kpy::arg<float>(h, name);
  if (secs_out != nullptr) *secs_out = secs;
  return kpy::checked_timeout(secs, name);
}

// Registers a method with an explicit signature. command_motion_single passes nullptr for doc and
// so gets no docstring.
template <class F>
void def_method(nb::class_<PyDriver>& cls, const char* name, const char* sig, const char* doc, F&& f) {
  if (doc == nullptr) {
    cls.def(name, std::forward<F>(f), nb::sig(sig));
  } else {
    cls.def(name, std::forward<F>(f), nb::sig(sig), doc);
  }
}

// A driver method without arguments that takes the driver exclusively.
template <class F>
void def_plain(nb::class_<PyDriver>& cls, const char* name, const char* doc, F f, bool exclusive = true) {
  // The display name and signature are built once at registration. The display name is captured by
  // value so the method's lambda can use it after this function returns.
  const std::string display = fmt::format("StreamMotionDriver.{}()", name);
  const std::string sig = fmt::format("def {}(self)", name);
  cls.def(
      name,
      [display, f, exclusive](PyDriver& self, nb::args args, nb::kwargs kwargs) {
        // Any positional or keyword argument is rejected, with the error naming the call.
        kpy::Params<0>{display.c_str(), {}, 0}.parse(args, kwargs);
        // The query methods pass exclusive=false and take only a shared borrow. Both branches
        // return f's result, so the method's return type does not depend on the flag.
        if (exclusive) {
          ExclusiveBorrow hold(self.borrow);
          return f(*self.driver);
        }
        SharedBorrow hold(self.borrow);
        return f(*self.driver);
      },
      nb::sig(sig.c_str()), doc);
}

// The limits are moved into the new Python object instead of copied.
nb::object limits_object(JointMovementLimits limits) { return nb::cast(std::move(limits), nb::rv_policy::move); }

void define_driver_class(nb::module_ scope) {
  nb::class_<PyDriver> cls(scope, "StreamMotionDriver", kDriverDoc);
  cls.def(
      "__init__",
      [](PyDriver* self, nb::args args, nb::kwargs kwargs) {
        // Arguments are parsed and the address is converted before construction, so a ValueError
        // leaves no half-built driver behind.
        auto a = kDriverNew.parse(args, kwargs);
        const IpAddress addr = address_arg(a[0]);
        const bool last = a.given(1) ? kpy::arg<bool>(a[1], "send_last_command") : false;
        // Placement new constructs the PyDriver in the storage nanobind gives `self`;
        // send_last_command is false unless given.
        new (self) PyDriver{std::make_unique<StreamMotionDriver>(addr, last), {}};
      },
      nb::sig("def __init__(self, addr, send_last_command=False)"));

  def_method(cls, "connect", "def connect(self, thread_config=None)",
             "Binds a local UDP socket to the controller's Stream Motion port (60015)\n"
             "and spawns the I/O thread. No-op if already connected.\n\n# Errors\n"
             "An I/O error if the socket cannot be bound or connected or the thread cannot be\n"
             "started; not-connected if the thread ends during its set-up.",
             [](PyDriver& self, nb::args args, nb::kwargs kwargs) {
               auto a = kConnect.parse(args, kwargs);
               std::optional<ThreadConfig> config;
               if (a.present(0)) config = kpy::arg_instance<ThreadConfig>(a[0], "thread_config");
               // The borrow is taken only after thread_config is converted, so argument errors
               // raise without holding the driver.
               ExclusiveBorrow hold(self.borrow);
               auto r = self.driver->connect(config, kReleased);
               if (r) return;
               // A failed spawn is raised as the interpreter's OSError with its code. Every other
               // failure is the StreamMotionError alternative.
               if (const auto* spawn = std::get_if<ThreadSpawnFailed>(&r.error())) {
                 kpy::raise_os_error(spawn->error.code);
               }
               raise(std::get<StreamMotionError>(r.error()));
             });
  def_method(cls, "start", "def start(self, timeout_secs=2.0)",
             "Sends the start packet and waits for the controller's version response.\n\n# Errors\n"
             "Not-connected if there is no connection or its I/O thread has ended;\n"
             "timeout if no version response arrives within `timeout_secs`.",
             [](PyDriver& self, nb::args args, nb::kwargs kwargs) {
               auto a = kStart.parse(args, kwargs);
               // Without an argument, secs stays 2.0 to match the 2 s default. When the argument
               // is given, single_timeout_arg overwrites it with the narrowed figure that goes to
               // the log record.
               double secs = 2.0;
               const Duration d = a.given(0) ? single_timeout_arg(a[0], "timeout_secs", &secs)
                                             : std::chrono::seconds(2);
               ExclusiveBorrow hold(self.borrow);
               raise_if_error(self.driver->start(d, secs, kReleased));
             });
  def_plain(cls, "stop", "Sends a stop packet, halting the stream on the controller side.",
            [](StreamMotionDriver& d) { d.stop(); });
  // kReleased lets go of the interpreter lock while the thread is joined.
  def_plain(cls, "disconnect",
            "Stops the stream and joins the I/O thread, blocking until it exits.\nCalled automatically on drop.",
            [](StreamMotionDriver& d) { d.disconnect(kReleased); });
  def_plain(cls, "refresh", "Drains packets received by the I/O thread into the driver's internal buffers.",
            [](StreamMotionDriver& d) { d.refresh(); });
  def_method(cls, "command_motion", "def command_motion(self, motions)",
             "Queues motion commands; the I/O thread sends one per controller cycle.\n"
             "The returned handle is set once the whole batch has been sent.\n\n# Errors\n"
             "Not-connected or not-started if `connect` or `start` has not succeeded.",
             [](PyDriver& self, nb::args args, nb::kwargs kwargs) {
               auto a = kCommandMotion.parse(args, kwargs);
               std::vector<MotionCommandPacket> motions;
               // Every item is converted before the driver is borrowed, so one bad motion raises
               // without anything being queued.
               const auto items = kpy::with_arg_name("motions", [&] { return kpy::sequence_items(a[0]); });
               motions.reserve(items.size());
               for (const nb::object& item : items) motions.push_back(motion_command_arg(item, "motions"));
               ExclusiveBorrow hold(self.borrow);
               // The handle is returned on success; otherwise value_or_raise raises the mapped
               // error and nothing is returned.
               return PyStmoHandle{value_or_raise(self.driver->command_motion(std::move(motions)))};
             });
  def_method(cls, "command_motion_single", "def command_motion_single(self, motion)", nullptr,
             [](PyDriver& self, nb::args args, nb::kwargs kwargs) {
               auto a = kCommandSingle.parse(args, kwargs);
               const MotionCommandPacket m = motion_command_arg(a[0], "motion");
               ExclusiveBorrow hold(self.borrow);
               raise_if_error(self.driver->command_motion_single(m));
             });
  // Exclusive because it drains the buffers. When nothing is buffered, it returns an empty list.
  def_plain(cls, "pull_states", "Drains and returns all buffered robot status packets.",
            [](StreamMotionDriver& d) {
              nb::list out;
              for (const auto& s : d.pull_states()) out.append(to_python(s));
              return out;
            });
  def_plain(cls, "pull_command_positions", "Drains and returns all buffered command position packets.",
            [](StreamMotionDriver& d) {
              nb::list out;
              for (const auto& c : d.pull_command_positions()) out.append(to_python(c));
              return out;
            });
  def_method(cls, "wait_for_command_position", "def wait_for_command_position(self, timeout_secs=0.2)",
             "Blocks until a command position packet arrives, or returns `None` after `timeout_secs`.",
             [](PyDriver& self, nb::args args, nb::kwargs kwargs) -> nb::object {
               auto a = kWaitPosition.parse(args, kwargs);
               // Unlike start and wait_for_status, this timeout is read at full double precision.
               // The default of 200 ms matches the 0.2 in the signature.
               const Duration d = a.given(0) ? kpy::timeout_arg(a[0], "timeout_secs")
                                             : std::chrono::milliseconds(200);
               ExclusiveBorrow hold(self.borrow);
               auto p = self.driver->wait_for_command_position(d, kReleased);
               // Running out of time gives None here, not a Timeout error.
               return p ? to_python(*p) : nb::none();
             });
  def_method(cls, "fetch_movement_limits", "def fetch_movement_limits(self, extra_axis=0)",
             "Requests the per-axis velocity, acceleration, and jerk threshold tables, blocking\n"
             "until all are received. `extra_axis` is the number of axes beyond the standard six.\n"
             "Results are cached after the first successful fetch.\n\n# Errors\n"
             "Not-connected or not-started if `connect` or `start` has not succeeded;\n"
             "joint-data-size if `extra_axis` is above 3; timeout if the tables are not all\n"
             "received within 10 seconds.",
             [](PyDriver& self, nb::args args, nb::kwargs kwargs) {
               auto a = kFetchLimits.parse(args, kwargs);
               // A count from 4 to 255 passes conversion and is then rejected by the driver as a
               // joint-data-size error.
               const std::uint8_t extra = a.given(0) ? kpy::arg<std::uint8_t>(a[0], "extra_axis") : 0;
               ExclusiveBorrow hold(self.borrow);
               return limits_object(value_or_raise(self.driver->fetch_movement_limits(extra, kReleased)));
             });
  // is_connected and the three queries after it pass false and take only a shared borrow.
  def_plain(cls, "is_connected", "Returns `true` if the I/O thread is alive.",
            [](StreamMotionDriver& d) { return d.is_connected(); }, false);
  def_plain(cls, "is_started", "Returns `true` once `start` has completed on the current connection.",
            [](StreamMotionDriver& d) { return d.is_started(); }, false);
  def_plain(cls, "has_connection_errored", "Returns `true` if the I/O thread exited with an error.",
            [](StreamMotionDriver& d) { return d.has_connection_errored(); }, false);
  def_plain(cls, "get_remote_addr", "Returns the controller's IP address as a string.",
            [](StreamMotionDriver& d) { return d.remote().text(); }, false);
  cls.def(
      "control_loop",
      [](nb::handle self, nb::args args, nb::kwargs kwargs) {
        // No driver borrow is taken. The loop keeps a new reference to this driver object, so the
        // driver outlives every loop made from it.
        kpy::Params<0>{"StreamMotionDriver.control_loop()", {}, 0}.parse(args, kwargs);
        return PyControlLoop{nb::borrow(self), {}};
      },
      nb::sig("def control_loop(self)"), "Returns a control-loop context manager for this driver.");
  cls.def("__str__", [](PyDriver& self) {
    SharedBorrow hold(self.borrow);
    return fmt::format("StreamMotionDriver(remote_addr: {}, connected: {})", self.driver->remote().text(),
                       self.driver->is_connected());
  });
}

// The stored object was always a StreamMotionDriver, so the cast holds for as long as the loop
// exists.
PyDriver& loop_driver(const PyControlLoop& loop) { return nb::cast<PyDriver&>(loop.driver); }

// A control-loop step that changes the loop's state: the loop object and the
// driver are both taken exclusively for `step`.
template <class Step>
void exclusive_step(PyControlLoop& self, Step step) {
  // The loop's flag is taken before the driver's, the same order __enter__ and wait_for_status
  // use.
  ExclusiveBorrow loop_hold(self.borrow);
  PyDriver& d = loop_driver(self);
  ExclusiveBorrow hold(d.borrow);
  step(*d.driver);
}

void define_control_loop(nb::module_ scope) {
  nb::class_<PyControlLoop> cls(scope, "StmoControlLoop",
                                "Python context-manager counterpart of [`StmoControlLoop`].");
  cls.def(
      "__enter__",
      [](nb::handle self_obj, nb::args args) {
        kpy::Params<0>{"StmoControlLoop.__enter__()", {}, 0}.parse(args);
        auto& self = nb::cast<PyControlLoop&>(self_obj);
        // The loop is only borrowed shared here, but the driver exclusively, because entering
        // changes the driver's state.
        SharedBorrow loop_hold(self.borrow);
        PyDriver& d = loop_driver(self);
        ExclusiveBorrow hold(d.borrow);
        raise_if_error(d.driver->enter_control_loop());
        return nb::borrow(self_obj);
      },
      nb::sig("def __enter__(self)"));
  cls.def(
      "__exit__",
      [](PyControlLoop& self, nb::args args) {
        kExit.parse(args);
        // The exception arguments are ignored and None is returned, so Python re-raises any
        // exception from the with-block.
        exclusive_step(self, [](StreamMotionDriver& d) { d.exit_control_loop(); });
      },
      nb::sig("def __exit__(self, _exc_type, _exc_value, _traceback)"));
  cls.def(
      "send_command",
      [](PyControlLoop& self, nb::args args, nb::kwargs kwargs) {
        auto a = kSendCommand.parse(args, kwargs);
        const MotionCommandPacket m = motion_command_arg(a[0], "motion");
        // The motion is converted before either borrow is taken; a driver error is raised while
        // both are still held.
        exclusive_step(self, [&](StreamMotionDriver& d) { raise_if_error(d.send_loop_command(m)); });
      },
      nb::sig("def send_command(self, motion)"),
      "Sends a single motion command in reply to the most recent status.\n\n# Errors\n"
      "Not-connected or not-started if used outside an entered context manager.");
  cls.def(
      "wait_for_status",
      [](PyControlLoop& self, nb::args args, nb::kwargs kwargs) {
        auto a = kWaitStatus.parse(args, kwargs);
        // timeout_secs has no default and is narrowed to single precision.
        const Duration d = single_timeout_arg(a[0], "timeout_secs");
        ExclusiveBorrow loop_hold(self.borrow);
        PyDriver& pd = loop_driver(self);
        // The wait is created in the inner scope under a shared borrow, but must outlive that
        // borrow, hence the optional.
        std::optional<StatusWait> wait;
        {
          SharedBorrow hold(pd.borrow);
          // The listener is registered before the first take, so a status that arrives between the
          // take and the wait still wakes the wait.
          wait.emplace(value_or_raise(pd.driver->listen_for_status()));
        }
        // Each take borrows the driver exclusively only for the duration of the call.
        const auto take = [&]() -> std::optional<RobotStatusPacket> {
          ExclusiveBorrow hold(pd.borrow);
          return pd.driver->take_newest_status();
        };
        // A status already buffered since the last take is returned without waiting.
        if (auto s = take()) return to_python(*s);
        // The driver is not held while waiting: other threads may use it.
        const StatusWaitEnd end = wait_for_ready_status(*wait, d, kReleased);
        if (end == StatusWaitEnd::TimedOut) raise(StreamMotionError::Timeout{});
        // Woken by the end of the connection: that wait is over for good (and
        // the driver may still be held by the disconnect that ended it).
        if (end == StatusWaitEnd::ThreadEnded) raise(StreamMotionError::NotConnected{});
        // For a Silent end, the error is taken from the wait.
        if (end == StatusWaitEnd::Silent) raise(*wait->silence());
        // After a notification the driver was not held, so another thread may already have taken
        // the status. In that case this raises Timeout rather than waiting again.
        if (auto s = take()) return to_python(*s);
        raise(StreamMotionError::Timeout{});
      },
      nb::sig("def wait_for_status(self, timeout_secs)"),
      "Blocks (GIL released) until the next robot status packet arrives.\n\n# Errors\n"
      "Timeout if no status arrives within `timeout_secs`; not-connected or\n"
      "not-started if the connection or session is gone.");
}

// The outcome of a wait on a batch's cell: None once sent, else its error.
nb::object batch_result(const std::expected<const BatchOutcome*, WaitError>& r) {
  if (!r) {
    // A timed-out wait maps to Timeout, and every other WaitError to ResponseNotFulfilled.
    if (r.error() == WaitError::TimedOut) raise(StreamMotionError::Timeout{});
    raise(StreamMotionError::ResponseNotFulfilled{});
  }
  // The wait succeeded and gave the outcome. A failed outcome raises the error it stores.
  if (!**r) raise((*r.value()).error());
  return nb::none();
}

void define_handle(nb::module_ scope) {
  nb::class_<PyStmoHandle> cls(scope, "StmoHandle");
  cls.def(
      "get",
      [](const PyStmoHandle& h, nb::args args, nb::kwargs kwargs) {
        kpy::Params<0>{"StmoHandle.get()", {}, 0}.parse(args, kwargs);
        // get never waits. A cell with no outcome yet raises ResponseNotFulfilled.
        const BatchOutcome* o = h.handle.cell().get();
        if (o == nullptr) raise(StreamMotionError::ResponseNotFulfilled{});
        if (!*o) raise(o->error());
        return nb::none();
      },
      nb::sig("def get(self)"));
  cls.def(
      "wait",
      [](const PyStmoHandle& h, nb::args args, nb::kwargs kwargs) {
        kpy::Params<0>{"StmoHandle.wait()", {}, 0}.parse(args, kwargs);
        // kNoLimit waits until the batch is settled, waking in slices with the interpreter lock
        // released.
        return batch_result(wait_cell(h.handle.cell(), kNoLimit, kpy::released));
      },
      nb::sig("def wait(self)"));
  cls.def(
      "wait_timeout",
      [](const PyStmoHandle& h, nb::args args, nb::kwargs kwargs) {
        auto a = kWaitTimeout.parse(args, kwargs);
        // The default of 10 s matches the signature, and a given value is read at double
        // precision.
        const Duration d = a.given(0) ? kpy::timeout_arg(a[0], "timeout_secs") : std::chrono::seconds(10);
        return batch_result(wait_cell(h.handle.cell(), d, kpy::released));
      },
      nb::sig("def wait_timeout(self, timeout_secs=10.0)"));
  cls.def(
      "is_set",
      [](const PyStmoHandle& h, nb::args args, nb::kwargs kwargs) {
        kpy::Params<0>{"StmoHandle.is_set()", {}, 0}.parse(args, kwargs);
        return h.handle.is_sent();
      },
      nb::sig("def is_set(self)"));
  cls.def(
      "timestamp",
      [](const PyStmoHandle& h, nb::args args, nb::kwargs kwargs) -> nb::object {
        kpy::Params<0>{"StmoHandle.timestamp()", {}, 0}.parse(args, kwargs);
        auto t = h.handle.timestamp();
        // Gives None when the handle has no timestamp, else the timestamp in seconds as a float.
        return t ? nb::object(nb::float_(t->to_seconds())) : nb::none();
      },
      nb::sig("def timestamp(self)"));
  cls.def("__str__", [](const PyStmoHandle& h) {
    return fmt::format("StmoHandle(fulfilled={})", h.handle.is_sent());
  });
}

}  // namespace

// Registers the driver, control-loop and handle classes in `scope`.
void define_driver(nb::module_ scope) {
  define_driver_class(scope);
  define_control_loop(scope);
  define_handle(scope);
}

}  // namespace korvane::stmo::py
