// RmiHandle and RmiHandleQueue. Every wait lets go of the interpreter in
// slices of at most 100 ms and runs the signal handlers between them, so
// other Python threads run and Ctrl-C ends the wait.
#include "rmi/rmi_handle_py.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "py/args.hpp"
#include "py/borrow.hpp"
#include "py/module.hpp"
#include "py/variant.hpp"
#include "py/wait.hpp"
#include "rmi/errors_py.hpp"
#include "rmi/packets_py.hpp"

namespace korvane::rmi::py_rmi {

namespace {

namespace py = korvane::py;

// Push, clear and prune take `borrow` exclusively and every other method takes it shared, so the
// class check and the push in push() run as one step against any other use of the same queue.
struct PyRmiHandleQueue {
  RmiQueueGeneric queue;
  nb::object response_class;  // set by the first push, never cleared
  py::BorrowFlag borrow;
};

const py::Params<1> kWaitTimeout{"RmiHandle.wait_timeout()", {"timeout_secs"}, 1};
const py::Params<0> kQueueNew{"RmiHandleQueue.__new__()", {}, 0};
const py::Params<1> kQueuePush{"RmiHandleQueue.push()", {"handle"}, 1};
const py::Params<1> kQueueWaitAll{"RmiHandleQueue.wait_all_timeout()", {"timeout_secs"}, 1};
const py::Params<1> kQueueWaitNext{"RmiHandleQueue.wait_next_timeout()", {"timeout_secs"}, 1};
const py::Params<1> kQueueIntoPy{"RmiHandleQueue.packet_into_py()", {"packet"}, 1};

// Turns the packet into a Python object and hands it to the class's from_response_packet; anything
// that call raises goes straight on to the caller.
nb::object convert(ResponsePacket packet, nb::handle response_class) {
  return response_class.attr("from_response_packet")(py::to_python(std::move(packet)));
}

// Classes are compared by `__name__` alone, so two distinct classes with the same name pass
// push()'s check as one type.
std::string class_name(nb::handle cls) { return nb::cast<std::string>(cls.attr("__name__")); }

// The result list keeps the order of `packets`.
nb::list converted_list(std::vector<ResponsePacket> packets, nb::handle response_class) {
  nb::list out;
  // A conversion that raises is raised: a response is never dropped unseen.
  for (auto& p : packets) out.append(convert(std::move(p), response_class));
  return out;
}

void define_handle(nb::module_ scope) {
  using H = PyRmiHandle;
  auto cls = nb::class_<H>(scope, "RmiHandle", "The caller's end of one RMI request.");
  // Reads the handle through look() and does not block, unlike wait below.
  def_no_args(cls, "RmiHandle", "get",
              [](const H& self) { return result_to_python(self.handle.look(), self.response_class); });
  def_no_args(cls, "RmiHandle", "wait", [](const H& self) {
    return result_to_python(self.handle.wait_with(kNoLimit, py::released), self.response_class);
  });
  cls.def(
      "wait_timeout",
      [](const H& self, nb::args args, nb::kwargs kwargs) {
        // The timeout is parsed and checked before any waiting starts, so a bad value fails at
        // once.
        auto a = kWaitTimeout.parse(args, kwargs);
        const Duration d = py::timeout_arg(a[0], "timeout_secs");
        return result_to_python(self.handle.wait_with(d, py::released), self.response_class);
      },
      nb::sig("def wait_timeout(self, timeout_secs)"));
  def_no_args(cls, "RmiHandle", "is_set", [](const H& self) { return self.handle.is_set(); });
  // Returns None while the handle has no timestamp, otherwise the time in seconds as a float.
  def_no_args(cls, "RmiHandle", "timestamp", [](const H& self) -> nb::object {
    auto t = self.handle.timestamp();
    if (!t) return nb::none();
    return nb::float_(t->to_seconds());
  });
  py::add_class_getitem(cls);
}

void define_queue(nb::module_ scope) {
  using Q = PyRmiHandleQueue;
  auto cls = nb::class_<Q>(scope, "RmiHandleQueue", "RmiHandleQueue()\n--\n\nHandles of one response type.");
  cls.def(
      "__init__",
      [](Q* self, nb::args args, nb::kwargs kwargs) {
        kQueueNew.parse(args, kwargs);
        // Constructs in place in the storage nanobind provides; `response_class` starts invalid,
        // so the first push decides the queue's type.
        new (self) Q{};
      },
      nb::sig("def __init__(self)"));
  cls.def(
      "push",
      [](Q& self, nb::args args, nb::kwargs kwargs) {
        auto a = kQueuePush.parse(args, kwargs);
        py::ExclusiveBorrow hold(self.borrow);
        const PyRmiHandle& h = py::arg_instance<PyRmiHandle>(a[0], "handle");
        // For example, the first push of a handle of class A sets A; a later push of class B
        // raises "Mismatched response handle types: expected A, got B". The handle is not queued,
        // because the error comes before the push.
        if (!self.response_class.is_valid()) {
          self.response_class = h.response_class;
        } else {
          const std::string expected = class_name(self.response_class), got = class_name(h.response_class);
          if (expected != got)
            py::raise_type_error("Mismatched response handle types: expected " + expected + ", got " + got);
        }
        // Only the generic handle is stored; handles() rebuilds each RmiHandle with the queue's
        // one class.
        self.queue.push(h.handle);
      },
      nb::sig("def push(self, handle)"));
  def_no_args(cls, "RmiHandleQueue", "clear", [](Q& self) {
    py::ExclusiveBorrow hold(self.borrow);
    self.queue.clear();
  });
  def_no_args(cls, "RmiHandleQueue", "prune", [](Q& self) {
    py::ExclusiveBorrow hold(self.borrow);
    self.queue.prune();
  });
  def_no_args(cls, "RmiHandleQueue", "all_set", [](const Q& self) {
    py::SharedBorrow hold(self.borrow);
    return self.queue.all_set();
  });
  def_no_args(cls, "RmiHandleQueue", "handles", [](const Q& self) {
    py::SharedBorrow hold(self.borrow);
    nb::list out;
    // On an empty queue the loop never runs, so an unset `response_class` is never used.
    for (const auto& h : self.queue.entries()) out.append(make_handle(h, self.response_class));
    return out;
  });
  def_no_args(cls, "RmiHandleQueue", "responses", [](const Q& self) {
    py::SharedBorrow hold(self.borrow);
    // Only entries whose look() yields a value go into the list; handles still waiting are
    // skipped, so the list can be shorter than the queue.
    std::vector<ResponsePacket> arrived;
    for (const auto& h : self.queue.entries())
      if (auto r = h.look()) arrived.push_back(std::move(*r));
    return converted_list(std::move(arrived), self.response_class);
  });
  def_no_args(cls, "RmiHandleQueue", "wait_all", [](const Q& self) {
    py::SharedBorrow hold(self.borrow);
    auto r = self.queue.wait_all_with(kNoLimit, py::released);
    // unwrap raises the wait's error before any packet is converted.
    return converted_list(unwrap(std::move(r)), self.response_class);
  });
  cls.def(
      "wait_all_timeout",
      [](const Q& self, nb::args args, nb::kwargs kwargs) {
        auto a = kQueueWaitAll.parse(args, kwargs);
        const Duration d = py::timeout_arg(a[0], "timeout_secs");
        // The borrow is taken only after the arguments parse, so a bad timeout fails without
        // touching it.
        py::SharedBorrow hold(self.borrow);
        auto r = self.queue.wait_all_with(d, py::released);
        return converted_list(unwrap(std::move(r)), self.response_class);
      },
      nb::sig("def wait_all_timeout(self, timeout_secs)"));
  def_no_args(cls, "RmiHandleQueue", "wait_next", [](const Q& self) {
    py::SharedBorrow hold(self.borrow);
    return result_to_python(self.queue.wait_next_with(kNoLimit, py::released), self.response_class);
  });
  cls.def(
      "wait_next_timeout",
      [](const Q& self, nb::args args, nb::kwargs kwargs) {
        auto a = kQueueWaitNext.parse(args, kwargs);
        const Duration d = py::timeout_arg(a[0], "timeout_secs");
        py::SharedBorrow hold(self.borrow);
        return result_to_python(self.queue.wait_next_with(d, py::released), self.response_class);
      },
      nb::sig("def wait_next_timeout(self, timeout_secs)"));
  def_no_args(cls, "RmiHandleQueue", "raise_errors", [](const Q& self) {
    py::SharedBorrow hold(self.borrow);
    // Only the first error is raised, converted by to_py; with no error the call returns None.
    if (auto e = self.queue.first_error()) throw to_py(std::move(*e));
  });
  cls.def(
      "packet_into_py",
      [](const Q& self, nb::args args, nb::kwargs kwargs) {
        auto a = kQueueIntoPy.parse(args, kwargs);
        py::SharedBorrow hold(self.borrow);
        // The packet is copied out of the argument, so converting it leaves the caller's object as
        // it was.
        ResponsePacket packet = py::arg_instance<ResponsePacket>(a[0], "packet");
        // Before any push the queue has no class to convert with, so it raises ValueError instead.
        if (!self.response_class.is_valid())
          py::raise_value_error("Cannot convert packet to Python object without a known type");
        return convert(std::move(packet), self.response_class);
      },
      nb::sig("def packet_into_py(self, packet)"));
  py::add_class_getitem(cls);
}

}  // namespace

nb::object result_to_python(RmiResult<ResponsePacket> result, nb::handle response_class) {
  return convert(unwrap(std::move(result)), response_class);
}

nb::object make_handle(RmiHandleGeneric handle, nb::handle response_class) {
  // nb::borrow takes a new reference, so the Python handle keeps its response class alive;
  // rv_policy::move moves the temporary PyRmiHandle into the new object instead of copying it.
  return nb::cast(PyRmiHandle{std::move(handle), nb::borrow(response_class)}, nb::rv_policy::move);
}

void define_handles(nb::module_ scope) {
  define_handle(scope);
  define_queue(scope);
}

}  // namespace korvane::rmi::py_rmi
