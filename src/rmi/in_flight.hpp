// The requests of one RMI connection that are written and not yet answered.
//
// A reply names what it answers, so finding its request must not mean
// walking past all the others: a controller may leave status polls
// unanswered for the rest of a connection while it goes on answering
// everything else, and tens of thousands of them can pile up. The requests
// are kept in write order and indexed by what a reply can name (an
// instruction's SequenceID, a packet's wire name), so a reply finds its
// request, and the request leaves every index, in logarithmic time however
// many wait.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rmi/packets.hpp"
#include "rmi/rmi_handle.hpp"

namespace korvane::rmi {

// A request written and not yet answered.
struct InFlight {
  RequestWriter writer;
  bool instruction = false;
  std::uint32_t sequence_id = 0;
  std::uint64_t order = 0;  // its arrival: what came before an abort is what it cancels
};

class InFlightRequests {
 public:
  // A request's place in write order.
  using Key = std::uint64_t;

  // An FRC_Abort: once answered, it ends the instructions that came before it.
  static bool is_abort(const InFlight& r);

  // A request completely written: it is the newest in flight. Returns its key.
  Key add(InFlight request);

  bool empty() const { return requests_.empty(); }
  std::size_t size() const { return requests_.size(); }
  std::size_t instructions() const { return instructions_.size(); }

  // The request a reply answers: an instruction by its SequenceID, else the
  // oldest instruction (instruction reply) or the oldest command or
  // connection packet (the other categories) of the reply's name; a line
  // without a category, the oldest request. A category whose value names no
  // packet the driver knows answers nothing.
  std::optional<Key> answered_by(const ReplyRoute& route) const;
  // The request a system fault ends: the instruction it names, else the
  // oldest instruction, else the oldest request.
  std::optional<Key> faulted_by(std::optional<std::uint32_t> sequence_id) const;

  // Takes the request out of the table and every index.
  InFlight take(Key key);
  // Takes every instruction that arrived before `order`, oldest first.
  std::vector<RequestWriter> take_instructions_before(std::uint64_t order);
  // Takes every request, oldest first.
  std::vector<RequestWriter> take_all();

  // The arrival of the oldest instruction in flight and of the newest
  // FRC_Abort in flight: what holds the next line back.
  std::optional<std::uint64_t> oldest_instruction_order() const;
  std::optional<std::uint64_t> newest_abort_order() const;

 private:
  using KeysByName = std::unordered_map<std::string_view, std::set<Key>>;

  static std::optional<Key> oldest(const KeysByName& index, std::string_view name);
  std::optional<Key> by_sequence_id(std::uint32_t sequence_id) const;
  KeysByName& names_of(bool instruction) { return instruction ? instruction_names_ : command_names_; }

  std::map<Key, InFlight> requests_;
  Key next_key_ = 0;
  // Instructions by arrival. They go out in arrival order, so the first is
  // also the oldest written, and what an abort cancels is a prefix.
  std::map<std::uint64_t, Key> instructions_;
  std::set<std::pair<std::uint32_t, Key>> sequence_ids_;
  // Wire names are the catalog's static texts; a name once seen keeps its
  // (possibly empty) entry, so there are never more entries than packets.
  KeysByName instruction_names_;
  KeysByName command_names_;
  std::set<std::uint64_t> aborts_;  // arrival of each FRC_Abort in flight
};

}  // namespace korvane::rmi
