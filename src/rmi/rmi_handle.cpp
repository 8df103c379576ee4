/*
 * Implements the non-template parts of the RMI response handles: turning a stored outcome into a
 * result, looking without waiting, creating a request's handle and writer over one new cell, and
 * the queue's checks and deadline. One helper maps a stored TypeMismatch to PacketTypeMismatch, so
 * look, wait and first_error report it the same way.
 */
#include "rmi/rmi_handle.hpp"

namespace korvane::rmi {

namespace {

// The error a stored outcome stands for (a reply under another name is a
// type mismatch); none for a reply.
std::optional<RmiError> outcome_error(const rmi_handle::ResponseOrError& stored) {
  if (std::holds_alternative<rmi_handle::TypeMismatch>(stored)) return RmiError(RmiError::PacketTypeMismatch{});
  // The error stays in the cell for other copies of the handle; the caller gets a clone.
  if (const auto* e = std::get_if<RmiError>(&stored)) return e->clone();
  return std::nullopt;
}

}  // namespace

RmiResult<ResponsePacket> outcome_result(const rmi_handle::ResponseOrError& stored) {
  if (auto e = outcome_error(stored)) return std::unexpected(std::move(*e));
  return std::get<ResponsePacket>(stored);
}

RmiResult<ResponsePacket> RmiHandleGeneric::wait_timeout(Duration d) const {
  return wait_with(d, blocking_waiter);
}

RmiResult<ResponsePacket> RmiHandleGeneric::look() const {
  if (const auto* stored = cell_->get()) return outcome_result(*stored);
  return std::unexpected(RmiError(RmiError::ResponseNotFulfilled{}));
}

std::optional<Timestamp> RmiHandleGeneric::timestamp() const {
  const auto* stored = cell_->get();
  if (!stored || std::holds_alternative<rmi_handle::TypeMismatch>(*stored)) return std::nullopt;
  return cell_->timestamp();
}

// If the writer is released before anything is stored, this fallback stores Disconnected.
RequestWriter::RequestWriter(const RmiHandleGeneric& handle)
    : writer_(handle.cell(), [] { return rmi_handle::ResponseOrError(RmiError(RmiError::Disconnected{})); }),
      expected_name_(handle.expected_name()) {}

NewRequest new_request(std::string_view expected_name) {
  RmiHandleGeneric handle(RmiCell::create(), expected_name);
  RequestWriter writer(handle);
  return NewRequest{std::move(handle), std::move(writer)};
}

void RmiQueueGeneric::prune() {
  // The unset entries that remain keep their push order.
  std::erase_if(entries_, [](const RmiHandleGeneric& h) { return h.is_set(); });
}

bool RmiQueueGeneric::all_set() const {
  for (const auto& h : entries_)
    if (!h.is_set()) return false;
  return true;
}

std::optional<RmiError> RmiQueueGeneric::first_error() const {
  for (const auto& h : entries_) {
    const auto* stored = h.cell()->get();
    // The walk stops at the first unset entry, so a later entry that already failed is not
    // reported.
    if (!stored) return std::nullopt;
    if (auto e = outcome_error(*stored)) return e;
  }
  return std::nullopt;
}

RmiQueueGeneric::Deadline::Deadline(Duration d) {
  // Very long durations leave the deadline empty (left() gives kNoLimit), so now + d is never
  // computed where it could overflow.
  if (d >= kUnboundedFrom) return;
  at_ = std::chrono::steady_clock::now() + d;
}

Duration RmiQueueGeneric::Deadline::left() const {
  if (!at_) return kNoLimit;
  // Never negative: a deadline passed 5 ms ago gives zero, not -5 ms.
  return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(*at_ - std::chrono::steady_clock::now()));
}

}  // namespace korvane::rmi
