/*
 * Keeps one connection's written but unanswered requests. Each request is stored in requests_
 * under a key taken from a rising counter, and add and take keep the instruction, SequenceID,
 * per-name and abort indexes in step with that table. answered_by and faulted_by only choose a
 * key. The caller then removes that request from everything with take. take_all clears every index
 * at once.
 */
#include "rmi/in_flight.hpp"

#include <cassert>

namespace korvane::rmi {

using Tag = ReplyRoute::Tag;

// Only a command, never an instruction, whose writer expects the FrcAbort wire name counts, and
// only such requests enter aborts_.
bool InFlightRequests::is_abort(const InFlight& r) {
  return !r.instruction && r.writer.expected_name() == FrcAbort::kWireName;
}

// Keys only grow, so the first key in a name's set is its oldest request. take leaves emptied
// entries in place, which is why an empty set is checked too.
std::optional<InFlightRequests::Key> InFlightRequests::oldest(const KeysByName& index, std::string_view name) {
  const auto it = index.find(name);
  if (it == index.end() || it->second.empty()) return std::nullopt;
  return *it->second.begin();
}

std::optional<InFlightRequests::Key> InFlightRequests::by_sequence_id(std::uint32_t sequence_id) const {
  // Pairs sort by id and then by key, so a lower_bound with key 0 finds the first pair of that id,
  // the oldest one if an id repeats.
  const auto it = sequence_ids_.lower_bound({sequence_id, 0});
  if (it == sequence_ids_.end() || it->first != sequence_id) return std::nullopt;
  return it->second;
}

InFlightRequests::Key InFlightRequests::add(InFlight request) {
  const Key key = next_key_++;
  if (request.instruction) {
    // Instruction orders must keep rising so that instructions_ stays in write order and the end
    // hint below is right.
    assert(instructions_.empty() || instructions_.rbegin()->first < request.order);
    instructions_.emplace_hint(instructions_.end(), request.order, key);
    sequence_ids_.emplace(request.sequence_id, key);
  } else if (is_abort(request)) {
    aborts_.insert(request.order);
  }
  std::set<Key>& same_name = names_of(request.instruction)[request.writer.expected_name()];
  // The end hint holds because each new key is larger than every key already in the set.
  same_name.insert(same_name.end(), key);
  requests_.emplace_hint(requests_.end(), key, std::move(request));
  return key;
}

std::optional<InFlightRequests::Key> InFlightRequests::answered_by(const ReplyRoute& route) const {
  // A line without a category goes to the oldest request of any kind.
  if (route.tag == Tag::None) return requests_.empty() ? std::nullopt : std::optional(requests_.begin()->first);
  if (route.name.empty()) return std::nullopt;
  if (route.tag != Tag::Instruction) return oldest(command_names_, route.name);
  if (!route.sequence_id) return oldest(instruction_names_, route.name);
  return by_sequence_id(*route.sequence_id);
}

std::optional<InFlightRequests::Key> InFlightRequests::faulted_by(std::optional<std::uint32_t> sequence_id) const {
  // A SequenceID that names nothing in flight falls through to the oldest instruction.
  if (sequence_id)
    if (auto named = by_sequence_id(*sequence_id)) return named;
  if (!instructions_.empty()) return instructions_.begin()->second;
  if (!requests_.empty()) return requests_.begin()->first;
  return std::nullopt;
}

InFlight InFlightRequests::take(Key key) {
  const auto at = requests_.find(key);
  assert(at != requests_.end());
  InFlight request = std::move(at->second);
  requests_.erase(at);
  if (request.instruction) {
    instructions_.erase(request.order);
    sequence_ids_.erase({request.sequence_id, key});
  } else if (is_abort(request)) {
    aborts_.erase(request.order);
  }
  // The name's entry stays even when its set becomes empty.
  names_of(request.instruction)[request.writer.expected_name()].erase(key);
  return request;
}

std::vector<RequestWriter> InFlightRequests::take_instructions_before(std::uint64_t order) {
  std::vector<RequestWriter> taken;
  // Each take erases the front of instructions_, so the loop moves forward. For example, with
  // orders 3, 5 and 9 in flight, order 6 takes 3 and 5.
  while (!instructions_.empty() && instructions_.begin()->first < order)
    taken.push_back(take(instructions_.begin()->second).writer);
  return taken;
}

std::vector<RequestWriter> InFlightRequests::take_all() {
  std::vector<RequestWriter> taken;
  taken.reserve(requests_.size());
  // The map iterates keys in ascending order, so writers come out oldest first. They are moved out
  // before the clear.
  for (auto& [key, request] : requests_) taken.push_back(std::move(request.writer));
  requests_.clear();
  instructions_.clear();
  sequence_ids_.clear();
  instruction_names_.clear();
  command_names_.clear();
  aborts_.clear();
  return taken;
}

std::optional<std::uint64_t> InFlightRequests::oldest_instruction_order() const {
  if (instructions_.empty()) return std::nullopt;
  return instructions_.begin()->first;
}

std::optional<std::uint64_t> InFlightRequests::newest_abort_order() const {
  if (aborts_.empty()) return std::nullopt;
  return *aborts_.rbegin();
}

}  // namespace korvane::rmi
