// Definer of the hspo submodule's classes and functions.
#pragma once

#include <nanobind/nanobind.h>

#include <mutex>

namespace korvane::hspo::py {

// HspoReceiver, HspoChannel, initialize_broker, destroy_broker,
// has_broker_errored, TcpCartesianPositionPacket, JointAnglesPacket,
// VariablesPacket.
void define_hspo(nanobind::module_ scope);

// The parts of define_hspo, one per file.
void define_packets(nanobind::module_ scope);
void define_receiver(nanobind::module_ scope);
void define_broker(nanobind::module_ scope);

// Locks the process-wide broker slot. The interpreter is let go while the
// lock is awaited: its holder may be joining the broker thread in slices and
// need the interpreter back between them.
std::unique_lock<std::mutex> lock_broker_slot();

}  // namespace korvane::hspo::py
