// Python face of the process-wide broker: initialize_broker, destroy_broker
// and has_broker_errored. The start-up wait and the join let go of the
// interpreter and come back every 100 ms for signals, so Ctrl-C ends them.
#include <nanobind/stl/string.h>

#include "core/log.hpp"
#include "hspo/broker.hpp"
#include "hspo/hspo_py.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/wait.hpp"

namespace nb = nanobind;
namespace kpy = korvane::py;

namespace korvane::hspo::py {

namespace {

// Each table names the call for error messages and its parameters in order; the last number
// matches how many leading arguments the call treats as required, as initialize reads listen_on
// unconditionally and tests thread_config with present.
const kpy::Params<2> kInitialize{"initialize_broker()", {"listen_on", "thread_config"}, 1};
const kpy::Params<1> kDestroy{"destroy_broker()", {"wait_for_thread"}, 0};
const kpy::Params<0> kErrored{"has_broker_errored()", {}, 0};

// Stops a broker whose start-up was interrupted; its set-up is short and
// never waits on the network, so this does not hang.
void abandon_start(HspoBroker& broker, PendingStart& pending) {
  // The wait has no time limit; if the thread failed to start there is no waker to attach and
  // nothing to stop.
  auto started = pending.wait();
  if (!started) return;
  broker.attach(std::move(*started));
  broker.request_stop();
  broker.join_handle().join();
}

void initialize(const nb::args& args, const nb::kwargs& kwargs) {
  auto a = kInitialize.parse(args, kwargs);
  const std::string listen_on = kpy::arg<std::string>(a[0], "listen_on");
  std::optional<ThreadConfig> config;
  if (a.present(1)) config = kpy::arg_instance<ThreadConfig>(a[1], "thread_config");
  const auto listen = ListenAddr::parse(listen_on);
  // Parsing and checks run before the slot is locked, so a bad argument raises without waiting on
  // another caller.
  if (!listen) kpy::raise_value_error("Invalid SocketAddr format for listen_on");

  // The slot stays locked through the whole start-up, so two concurrent calls cannot spawn two
  // brokers.
  auto lock = lock_broker_slot();
  auto& slot = broker_slot();
  // An existing broker is kept as it is, even when listen_on names another address.
  if (slot.broker) return;
  log::info(kTarget, "Initializing HSPO broker on {}", listen->text());
  auto spawned = HspoBroker::spawn(*listen, config);
  if (!spawned) kpy::raise_runtime_error(kNotInitializedText);
  auto& [broker, pending] = *spawned;
  // Starts as Pending so the slices below go on until the start either succeeds or fails with
  // another error.
  std::expected<StartedWorker, StartWaitError> started = std::unexpected(StartWaitError::Pending);
  try {
    kpy::wait_released(std::nullopt, [&](Duration slice) {
      started = pending.wait_for(slice);
      return started.has_value() || started.error() != StartWaitError::Pending;
    });
  } catch (...) {
    abandon_start(broker, pending);
    throw;
  }
  // On a failed start the broker is discarded and the slot stays empty, so initialize_broker can
  // be tried again.
  if (!started) kpy::raise_runtime_error(kNotInitializedText);
  broker.attach(std::move(*started));
  // The broker enters the slot only after attach has given it the thread's waker.
  slot.broker.emplace(std::move(broker));
  log::info(kTarget, "HSPO broker initialized");
}

void destroy(const nb::args& args, const nb::kwargs& kwargs) {
  auto a = kDestroy.parse(args, kwargs);
  bool wait = true;
  if (a.given(0)) wait = kpy::arg<bool>(a[0], "wait_for_thread");

  auto lock = lock_broker_slot();
  auto& slot = broker_slot();
  if (!slot.broker) return;
  // The slot is emptied first, so once the lock is released has_broker_errored reports false and
  // new receivers are refused, whatever the join does.
  HspoBroker broker = std::move(*slot.broker);
  slot.broker.reset();
  log::info(kTarget, "Destroying HSPO broker");
  // Woken, the thread sees the flag at once instead of after its time-out.
  broker.request_stop();
  JoinHandle& join = broker.join_handle();
  // Not waiting, the handle is detached; the raised stop flag lets the thread end by itself.
  if (!wait) {
    join.detach();
    return;
  }
  // Interrupted, the handle detaches the thread, which ends on its own.
  kpy::wait_released(std::nullopt, [&](Duration slice) { return join.wait_ended_for(slice); });
  // join reports whether the thread ended without failing; either way the broker is gone from the
  // slot.
  if (join.join()) {
    log::info(kTarget, "HSPO broker thread exited cleanly");
  } else {
    log::error(kTarget, "HSPO broker thread panicked: {}", "Any { .. }");
  }
}

bool has_errored(const nb::args& args, const nb::kwargs& kwargs) {
  kErrored.parse(args, kwargs);
  auto lock = lock_broker_slot();
  const auto& slot = broker_slot();
  // No broker counts as not errored.
  return slot.broker && slot.broker->errored();
}

}  // namespace

// Only the acquisition runs without the interpreter: the guard takes it back when this returns,
// while the caller keeps holding the returned lock.
std::unique_lock<std::mutex> lock_broker_slot() {
  nb::gil_scoped_release unlocked;
  return std::unique_lock(broker_slot().mutex);
}

void define_broker(nb::module_ scope) {
  scope.def("initialize_broker", &initialize, nb::sig("def initialize_broker(listen_on, thread_config=None)"),
            "Initializes the global HSPO broker, binding a socket to `listen_on` and spawning a background "
            "listener thread.\n\n"
            "This must be called before creating any [`HspoReceiver`]. Calling it again after initialization "
            "is a no-op.");
  scope.def("destroy_broker", &destroy, nb::sig("def destroy_broker(wait_for_thread=True)"),
            "Shuts down the global HSPO broker\n\n"
            "If `wait_for_thread` is `true`, this will block until the broker thread has fully exited.");
  scope.def("has_broker_errored", &has_errored, nb::sig("def has_broker_errored()"),
            "Checks if the HSPO broker thread has encountered an error.\n"
            "If this returns `true`, the broker is likely non-functional and should be destroyed and "
            "re-initialized.");
}

}  // namespace korvane::hspo::py
