// RMI response handles: the caller's end of one request's response cell, and
// the connection thread's end, which answers every request it was given, with
// Disconnected if nothing else, when it lets go of it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/response_cell.hpp"
#include "core/sliced_wait.hpp"
#include "rmi/errors.hpp"
#include "rmi/packets.hpp"

namespace korvane::rmi {

namespace rmi_handle {
// A reply whose packet name is not the one the request expects.
struct TypeMismatch {};
// What the connection thread stores for a request: the reply, the error that
// ended it, or a reply under another packet name.
using ResponseOrError = std::variant<ResponsePacket, RmiError, TypeMismatch>;
}  // namespace rmi_handle

using RmiCell = ResponseCell<rmi_handle::ResponseOrError>;

// The result a stored outcome gives: a copy of the reply, or the error.
RmiResult<ResponsePacket> outcome_result(const rmi_handle::ResponseOrError& stored);

// The caller's handle on one request. Copies share the cell.
class RmiHandleGeneric {
 public:
  RmiHandleGeneric(std::shared_ptr<RmiCell> cell, std::string_view expected_name)
      : cell_(std::move(cell)), expected_name_(expected_name) {}

  // Waits for at most `d` (kNoLimit: none), blocking through `waiter`, and
  // gives the reply or the error: the stored error, PacketTypeMismatch for a
  // reply under another name, Timeout when the time ran out.
  template <class Waiter>
  RmiResult<ResponsePacket> wait_with(Duration d, Waiter&& waiter) const {
    auto r = wait_cell(*cell_, d, std::forward<Waiter>(waiter));
    if (!r) {
      if (r.error() == WaitError::TimedOut) return std::unexpected(RmiError(RmiError::Timeout{}));
      return std::unexpected(RmiError(RmiError::ResponseNotFulfilled{}));
    }
    return outcome_result(**r);
  }
  RmiResult<ResponsePacket> wait_timeout(Duration d) const;
  // Without waiting; ResponseNotFulfilled while nothing is stored.
  RmiResult<ResponsePacket> look() const;

  bool is_set() const { return cell_->is_set(); }
  // The time the outcome was stored; none while unset or for a reply under
  // another name.
  std::optional<Timestamp> timestamp() const;
  std::string_view expected_name() const { return expected_name_; }
  const std::shared_ptr<RmiCell>& cell() const { return cell_; }

 private:
  std::shared_ptr<RmiCell> cell_;
  std::string_view expected_name_;  // a wire name: static text
};

// A handle whose reply must be the command reply R (FrcResetResponse,
// FrcAbortResponse); any other reply is PacketTypeMismatch.
template <class R>
class RmiHandle {
 public:
  explicit RmiHandle(RmiHandleGeneric inner) : inner_(std::move(inner)) {}

  template <class Waiter>
  RmiResult<R> wait_with(Duration d, Waiter&& waiter) const {
    return typed(inner_.wait_with(d, std::forward<Waiter>(waiter)));
  }
  RmiResult<R> wait_timeout(Duration d) const { return typed(inner_.wait_timeout(d)); }

 private:
  static RmiResult<R> typed(RmiResult<ResponsePacket> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (const auto* c = std::get_if<CommandResponse>(&r->value))
      if (const R* reply = c->template get_if<R>()) return *reply;
    return std::unexpected(RmiError(RmiError::PacketTypeMismatch{}));
  }
  RmiHandleGeneric inner_;
};

// The connection thread's end of a request: stores the outcome once; released
// without an outcome (the connection ended first), it stores Disconnected.
class RequestWriter {
 public:
  explicit RequestWriter(const RmiHandleGeneric& handle);

  std::string_view expected_name() const { return expected_name_; }
  void store(rmi_handle::ResponseOrError outcome) { writer_.store(std::move(outcome)); }

 private:
  CellWriter<rmi_handle::ResponseOrError> writer_;
  std::string_view expected_name_;
};

// A new request: its caller's handle and the thread's writer share one cell.
struct NewRequest {
  RmiHandleGeneric handle;
  RequestWriter writer;
};
NewRequest new_request(std::string_view expected_name);

// Many handles of one response type, first pushed first.
class RmiQueueGeneric {
 public:
  void push(RmiHandleGeneric h) { entries_.push_back(std::move(h)); }
  void clear() { entries_.clear(); }
  // Drops every entry whose cell holds anything.
  void prune();
  bool all_set() const;
  const std::vector<RmiHandleGeneric>& entries() const { return entries_; }

  // One deadline for the whole walk; the first error ends it.
  template <class Waiter>
  RmiResult<std::vector<ResponsePacket>> wait_all_with(Duration d, Waiter&& waiter) const {
    const Deadline deadline(d);
    std::vector<ResponsePacket> out;
    out.reserve(entries_.size());
    for (const auto& h : entries_) {
      auto r = h.wait_with(deadline.left(), waiter);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }

  // The first entry still unset, waited on until the deadline.
  template <class Waiter>
  RmiResult<ResponsePacket> wait_next_with(Duration d, Waiter&& waiter) const {
    const Deadline deadline(d);
    for (const auto& h : entries_)
      if (!h.is_set()) return h.wait_with(deadline.left(), std::forward<Waiter>(waiter));
    return std::unexpected(RmiError(RmiError::ResponseNotFulfilled{}));
  }

  // The error of the first entry that failed (a reply under another name
  // included), looking no further than the first entry still unset.
  std::optional<RmiError> first_error() const;

 private:
  // Now + d on the monotonic clock; none when d has no limit or the sum overflows.
  class Deadline {
   public:
    explicit Deadline(Duration d);
    Duration left() const;

   private:
    std::optional<std::chrono::steady_clock::time_point> at_;
  };

  std::vector<RmiHandleGeneric> entries_;
};

}  // namespace korvane::rmi
