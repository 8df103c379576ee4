/*
 * Turns variable kinds and texts into spec strings, SETASG command text and register requests, and
 * keeps the registry that hands out runs of registers. The registry's next_free_, epoch_ and id_
 * are the state its methods share. A registration calls find first; on a miss it calls plan, and
 * calls insert only once the controller has acknowledged the command. clear starts numbering again
 * from 1 and bumps the epoch.
 */
#include "hmi/asg_entry.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace korvane::hmi {

namespace {
// Register numbers and counts are 16-bit, so no run may end past register 65535.
constexpr std::uint32_t kMaxRegister = std::numeric_limits<std::uint16_t>::max();
}

std::string var_spec(VarKind kind, const VarText& text) {
  const VarKindInfo& info = var_kind_info(kind);
  std::string out;
  // A non-empty text head replaces the kind's head; with both empty the body alone is the spec.
  // For example, PR with prefix "G2:", body "3" and range {0,10} gives "PR[G2:3]@0.10".
  const std::string_view head = text.head.empty() ? info.head : std::string_view(text.head);
  if (head.empty()) {
    out = text.body;
  } else {
    out = fmt::format("{}[{}{}]", head, text.prefix, text.body);
  }
  if (text.range) fmt::format_to(std::back_inserter(out), "@{}.{}", text.range->start, text.range->size);
  return out;
}

std::string setasg_text(const AsgEntry& entry) {
  return fmt::format("SETASG {} {} {} {}", entry.first_register, entry.register_count, entry.spec,
                     text::plain(entry.multiplier));
}

AsgRequest asg_request(VarKind kind, const VarText& text, std::size_t elements) {
  const VarKindInfo& info = var_kind_info(kind);
  // Without a range, the start offset is 0 and the words per element are the kind's default.
  AsgRequest r{kind, var_spec(kind, text), 0, info.default_words, elements};
  if (text.range) {
    r.start_offset = text.range->start;
    r.words = text.range->size;
  }
  return r;
}

namespace {

// words x elements, and whether it fits a register count.
std::uint64_t run_length(const AsgRequest& r) {
  // CurrentPosition takes its words once, whatever the element count.
  if (r.kind == VarKind::CurrentPosition) return r.words;
  // An overflowing product saturates, so plan rejects the request as CountTooLarge.
  if (r.elements != 0 && r.words > std::numeric_limits<std::uint64_t>::max() / r.elements)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r.words) * r.elements;
}

}  // namespace

std::shared_ptr<const AsgEntry> AsgRegistry::find(const AsgRequest& request) const {
  const auto it = entries_.find(request.spec);
  if (it == entries_.end()) return nullptr;
  const AsgEntry& e = *it->second;
  const VarKindInfo& info = var_kind_info(request.kind);
  // A spec hit with another shape gives nothing, and the new assignment then replaces the entry.
  if (e.type_code != info.type || e.form != info.form || e.words != request.words ||
      e.start_offset != request.start_offset || e.register_count != run_length(request))
    return nullptr;
  return it->second;
}

std::expected<AsgEntry, AllocError> AsgRegistry::plan(const AsgRequest& request) const {
  const std::uint64_t count = run_length(request);
  if (count > kMaxRegister) {
    return std::unexpected(AllocError{
        AllocError::CountTooLarge,
        fmt::format("{} needs {} registers, more than the 65535 a run can hold", request.spec, count)});
  }
  // A run may end at register 65535; an empty run only needs a first number.
  if (next_free_ > kMaxRegister || next_free_ + count - (count != 0 ? 1 : 0) > kMaxRegister) {
    return std::unexpected(
        AllocError{AllocError::RegistersExhausted,
                   fmt::format("{} would take registers {} to {}, past the last register 65535", request.spec,
                               next_free_, next_free_ + std::max<std::uint64_t>(count, 1) - 1)});
  }
  const VarKindInfo& info = var_kind_info(request.kind);
  return AsgEntry{request.spec,
                  request.start_offset,
                  request.words,
                  info.multiplier,
                  static_cast<std::uint16_t>(next_free_),
                  static_cast<std::uint16_t>(count),
                  info.type,
                  info.form,
                  id_,
                  epoch_};
}

void AsgRegistry::insert(std::shared_ptr<const AsgEntry> entry) {
  // next_free_ only grows, so a replaced entry's registers are never handed out again before
  // clear.
  next_free_ = std::max<std::uint32_t>(next_free_, std::uint32_t{entry->first_register} + entry->register_count);
  entries_[entry->spec] = std::move(entry);
}

AsgRegistry::AsgRegistry() {
  // The counter gives each registry its own id, so entries from another registry are never judged
  // outdated here.
  static std::atomic<std::uint64_t> ids{1};
  id_ = ids.fetch_add(1, std::memory_order_relaxed);
}

void AsgRegistry::clear() {
  entries_.clear();
  next_free_ = 1;
  ++epoch_;
}

}  // namespace korvane::hmi
