// Assigning a controller variable to registers: a registry hit of the same
// shape is used as it is; otherwise the next free run is planned, its
// "SETASG" text sent as a controller command and its acknowledgement awaited,
// and only an acknowledged assignment enters the registry.
#pragma once

#include <expected>
#include <memory>
#include <variant>

#include "core/log.hpp"
#include "hmi/asg_entry.hpp"
#include "hmi/driver.hpp"

namespace korvane::hmi {

using RegisterError = std::variant<AllocError, HmiError>;

// The registered entry for `request`, assigning it first when needed; the
// wait for the acknowledgement goes through `waiter` and lasts at most
// `timeout`. After a failure the registry is as before.
template <class Waiter>
std::expected<std::shared_ptr<const AsgEntry>, RegisterError> register_asg(HmiDriver& driver,
                                                                           const AsgRequest& request,
                                                                           Duration timeout, Waiter&& waiter) {
  AsgRegistry& registry = driver.asg_registry();
  if (auto hit = registry.find(request)) return hit;
  auto planned = registry.plan(request);
  if (!planned) return std::unexpected(std::move(planned.error()));
  auto entry = std::make_shared<const AsgEntry>(std::move(*planned));
  const std::string command = setasg_text(*entry);
  log::debug(kDriverTarget, "Sending ASG command: {}", command);
  auto handle = driver.write(command);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Any reply with the request's sequence number acknowledges the command.
  if (auto ack = handle->wait_with(timeout, std::forward<Waiter>(waiter)); !ack)
    return std::unexpected(std::move(ack.error()));
  registry.insert(entry);
  return entry;
}

}  // namespace korvane::hmi
