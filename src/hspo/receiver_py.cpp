// Python face of the receivers: HspoReceiver registers with the broker and
// owns three bounded channels, one per packet kind; HspoChannel is a view of
// one of them. Every view of a stream shares its queue: a packet taken through
// one is gone for all.
#include <nanobind/stl/string.h>

#include <variant>

#include "core/log.hpp"
#include "hspo/broker.hpp"
#include "hspo/hspo_py.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/wait.hpp"

namespace nb = nanobind;
namespace kpy = korvane::py;

namespace korvane::hspo::py {

namespace {

// Only ip_of_interest is required; the other two take the defaults below when not given.
const kpy::Params<3> kReceiverNew{
    "HspoReceiver.__new__()", {"ip_of_interest", "packet_buffer_size", "connection_timeout_secs"}, 1};
const kpy::Params<1> kWaitFor{"HspoChannel.wait_for()", {"timeout_secs"}, 1};
const kpy::Params<1> kReceivedAt{"HspoChannel.received_at()", {"packet"}, 1};

// Seconds: 16 ms of silence marks a receiver disconnected, and each of its channels holds up to
// 128 packets.
constexpr double kDefaultConnectionTimeout = 0.016;
constexpr std::uint64_t kDefaultBufferSize = 128;

// Holds the end of whichever packet kind this view reads; every method dispatches on it through
// on_end.
struct PyHspoChannel {
  std::variant<StreamEnd<TcpCartesianPositionPacket>, StreamEnd<JointAnglesPacket>, StreamEnd<VariablesPacket>> end;
};

struct PyHspoReceiver {
  ReceiverEnds ends;
};

// The controller address: an object with `packed` (4 or 16 bytes), or a text.
// An IPv4-mapped IPv6 address names the IPv4 controller it maps, as the
// broker routes its datagrams.
IpAddress address_arg(nb::handle h) {
  // Objects such as those of Python's ipaddress module expose packed; any other object is read as
  // text.
  if (nb::hasattr(h, "packed")) {
    nb::object packed = h.attr("packed");
    char* data = nullptr;
    Py_ssize_t len = 0;
    // A packed value that is not bytes leaves the Python error set by PyBytes_AsStringAndSize, and
    // that error is raised as it is.
    if (PyBytes_AsStringAndSize(packed.ptr(), &data, &len) != 0) throw nb::python_error();
    auto a = IpAddress::from_packed({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)});
    // Only 4 or 16 bytes form an address; any other length raises ValueError.
    if (!a) kpy::raise_value_error("invalid packed length");
    return a->unmapped();
  }
  auto a = IpAddress::parse(kpy::to_string(h));
  if (!a) kpy::raise_value_error(kInvalidIpSyntax);
  return a->unmapped();
}

template <class T>
nb::object packet_object(T packet) {
  // The packet is moved into a new object that Python owns.
  return nb::cast(std::move(packet), nb::rv_policy::move);
}

// Whatever is buffered, oldest first, taken before any object is made.
template <class T>
std::vector<T> drain(StreamEnd<T>& end) {
  std::vector<T> out;
  // The loop stops at the first empty poll; packets the broker adds during it are taken too, so
  // the result can be longer than the buffer was when the call began.
  for (auto r = end.rx.try_recv(); r; r = end.rx.try_recv()) out.push_back(std::move(*r));
  return out;
}

template <class T>
nb::object wait_for(StreamEnd<T>& end, Duration d) {
  std::optional<T> got;
  // A zero or negative timeout skips the wait, leaving only the single look below.
  if (d > Duration::zero()) {
    // Counted as waiting for the whole wait, across its slices, so a
    // rendezvous channel hands packets to it.
    typename BoundedReceiver<T>::Waiting waiting(end.rx);
    // A slice ends the wait early on a packet or when the broker side has gone; a slice that
    // merely times out lets the wait go on until wait_limit(d) is used up.
    kpy::wait_released(wait_limit(d), [&](Duration slice) {
      auto r = end.rx.recv_timeout(waiting, slice);
      if (r) got = std::move(*r);
      return r.has_value() || r.error() == RecvError::Disconnected;
    });
  }
  // One look without waiting; after a wait, it takes a packet handed over
  // after the last slice (while still counted as waiting) rather than leave
  // it behind.
  if (!got) {
    if (auto r = end.rx.try_recv()) got = std::move(*r);
  }
  if (!got) return nb::none();
  return packet_object(std::move(*got));
}

template <class T>
nb::object received_at(StreamEnd<T>& end, nb::handle packet) {
  const T& p = kpy::arg_instance<T>(packet, "packet");
  // The packet's index and clock and whether the buffer is now empty go to the shared stream
  // state, which works out the receive time; nullopt, for a stream with nothing received yet,
  // becomes None.
  const auto micros = end.state->received_micros(p.header.index, p.header.clock, end.rx.is_empty());
  if (!micros) return nb::none();
  // Whole seconds and the remainder are converted apart: 5'250'000 microseconds give 5 plus 250000
  // × 1000 ns / 1e9 = 0.25, so 5.25.
  const double secs = static_cast<double>(*micros / 1'000'000u);
  return nb::float_(secs + static_cast<double>((*micros % 1'000'000u) * 1000u) / 1e9);
}

template <class F>
auto on_end(PyHspoChannel& ch, F&& f) {
  // std::visit calls f with the one live StreamEnd, so one generic lambda serves all three packet
  // kinds.
  return std::visit(std::forward<F>(f), ch.end);
}

void define_channel(nb::module_ scope) {
  nb::class_<PyHspoChannel> cls(scope, "HspoChannel", "A channel for receiving HSPO packets of a specific type.");
  cls.def(
      "wait_for",
      [](PyHspoChannel& ch, nb::args args, nb::kwargs kwargs) {
        auto a = kWaitFor.parse(args, kwargs);
        const Duration d = kpy::timeout_arg(a[0], "timeout_secs");
        return on_end(ch, [&](auto& end) { return wait_for(end, d); });
      },
      nb::sig("def wait_for(self, timeout_secs)"), "Blocks until a packet is received or the timeout elapses.");
  cls.def(
      "try_recv",
      [](PyHspoChannel& ch, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("HspoChannel.try_recv()", args, kwargs);
        return on_end(ch, [](auto& end) -> nb::object {
          // Takes the oldest buffered packet, or gives None without waiting.
          auto r = end.rx.try_recv();
          return r ? packet_object(std::move(*r)) : nb::none();
        });
      },
      nb::sig("def try_recv(self)"),
      "Returns the next buffered packet without blocking, or `None` if the buffer is empty.");
  cls.def(
      "recv_all",
      [](PyHspoChannel& ch, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("HspoChannel.recv_all()", args, kwargs);
        return on_end(ch, [](auto& end) {
          // Packets become Python objects only after the drain, in the order they were buffered.
          auto packets = drain(end);
          nb::list out;
          for (auto& p : packets) out.append(packet_object(std::move(p)));
          return out;
        });
      },
      nb::sig("def recv_all(self)"), "Drains and returns all buffered packets.");
  cls.def(
      "clear",
      [](PyHspoChannel& ch, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("HspoChannel.clear()", args, kwargs);
        // The drained packets are dropped; since every view shares the queue, they are gone for
        // all views of this stream.
        on_end(ch, [](auto& end) { drain(end); });
      },
      nb::sig("def clear(self)"), "Discards all buffered packets.");
  cls.def(
      "received_at",
      [](PyHspoChannel& ch, nb::args args, nb::kwargs kwargs) {
        auto a = kReceivedAt.parse(args, kwargs);
        return on_end(ch, [&](auto& end) { return received_at(end, a[0]); });
      },
      nb::sig("def received_at(self, packet)"),
      "Returns the system time the broker received `packet` as seconds since\n"
      "the Unix epoch, or `None` if nothing has been received on this stream yet.");
  kpy::add_class_getitem(cls);
}

PyHspoReceiver make_receiver_object(const nb::args& args, const nb::kwargs& kwargs) {
  auto a = kReceiverNew.parse(args, kwargs);
  std::uint64_t buffer_size = kDefaultBufferSize;
  if (a.given(1)) buffer_size = kpy::arg<std::uint64_t>(a[1], "packet_buffer_size");
  double timeout_secs = kDefaultConnectionTimeout;
  if (a.given(2)) timeout_secs = kpy::arg<double>(a[2], "connection_timeout_secs");
  const IpAddress address = address_arg(a[0]);
  // Address and time-out are checked before the slot is locked, so invalid input raises without
  // touching the broker.
  const Duration timeout = kpy::checked_timeout(timeout_secs, "connection_timeout_secs");

  // Checking for a broker and registering it under one lock keeps destroy_broker from emptying the
  // slot in between.
  auto lock = lock_broker_slot();
  auto& slot = broker_slot();
  if (!slot.broker) kpy::raise_runtime_error(kNotInitializedText);
  auto [sender, ends] = make_receiver(address, static_cast<std::size_t>(buffer_size), timeout);
  log::info(kTarget, "HSPO registering receiver for {} (buffer_size={})", address.text(), buffer_size);
  // Registration fails once the broker thread has ended; the ends made above are then dropped and
  // the same error is raised as when there is no broker.
  if (!slot.broker->register_receiver(std::move(sender))) kpy::raise_runtime_error(kNotInitializedText);
  return PyHspoReceiver{std::move(ends)};
}

template <class T>
PyHspoChannel channel_of(const StreamEnd<T>& end) {
  // Each property access builds a new view from a clone, sharing the receiver's queue and stream
  // state.
  return PyHspoChannel{end.clone()};
}

void define_receiver_class(nb::module_ scope) {
  nb::class_<PyHspoReceiver> cls(
      scope, "HspoReceiver",
      "HspoReceiver(ip_of_interest, packet_buffer_size=128, connection_timeout_secs=0.016)\n--\n\n"
      "Receives HSPO (High Speed Position Output) packets from a specific FANUC controller.\n\n"
      "Created via [`initialize_broker`] followed by `try_new`. Packets are buffered internally\n"
      "and can be consumed via the [`tcp`](Self::tcp), [`joint`](Self::joint), and [`var`](Self::var) "
      "channels.");
  cls.def(
      "__init__",
      [](PyHspoReceiver* self, nb::args args, nb::kwargs kwargs) {
        // make_receiver_object runs before the placement new, so on failure self is never
        // constructed and the exception propagates.
        new (self) PyHspoReceiver(make_receiver_object(args, kwargs));
      },
      nb::sig("def __init__(self, ip_of_interest, packet_buffer_size=128, connection_timeout_secs=0.016)"));
  cls.def_prop_ro(
      "tcp", [](const PyHspoReceiver& r) { return channel_of(r.ends.tcp); },
      "Returns the TCP cartesian position channel.");
  cls.def_prop_ro(
      "joint", [](const PyHspoReceiver& r) { return channel_of(r.ends.joint); },
      "Returns the joint angles channel.");
  cls.def_prop_ro(
      "var", [](const PyHspoReceiver& r) { return channel_of(r.ends.var); }, "Returns the variables channel.");
  cls.def(
      "is_connected",
      [](const PyHspoReceiver& r, nb::args args, nb::kwargs kwargs) {
        kpy::no_arguments("HspoReceiver.is_connected()", args, kwargs);
        // The broker thread sets and clears this flag in its connection checks; reading it leaves
        // the channels untouched.
        return r.ends.connected.get();
      },
      nb::sig("def is_connected(self)"), "Returns `true` if a packet has been received from this robot recently.");
}

}  // namespace

void define_receiver(nb::module_ scope) {
  define_receiver_class(scope);
  define_channel(scope);
}

}  // namespace korvane::hspo::py
