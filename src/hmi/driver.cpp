/*
 * Implements HmiDriver's request paths. send_message encodes a message, queues it with a fresh
 * reply cell for the connection thread and wakes that thread. Each read and write below builds one
 * message and passes it there. Port requests turn the caller's index into a wire offset through
 * the port's index rule and base. Bit data is addressed from byte boundaries and packed
 * least-significant bit first, and word data is stored little-endian. Writes return a handle whose
 * result is nothing, and take_and_stop removes the connection record and tells its thread to stop.
 */
#include "hmi/driver.hpp"

#include "core/byte_order.hpp"

namespace korvane::hmi {

namespace {

// Wraps a write's cell in a handle with caster_null and an empty range, so waiting on it yields
// only the outcome; an error from sending passes through unchanged.
std::expected<HmiHandle<std::monostate>, HmiError> null_handle(std::expected<HmiCellRef, HmiError> cell) {
  if (!cell) return std::unexpected(std::move(cell.error()));
  return HmiHandle<std::monostate>(HmiHandleGeneric(std::move(*cell)), caster_null, 0, 0);
}

// The offset of a port's first value, after the index rule and the base.
std::expected<std::uint16_t, HmiError> checked_offset(DataPortVariants kind, std::uint16_t index) {
  // An error from the index rule or from the base is returned as it is.
  auto p = port_relative(kind, index);
  if (!p) return std::unexpected(p.error());
  return wire_offset(kind, *p);
}

}  // namespace

HmiDriver::HmiDriver(IpAddress address, Duration stop_grace)
    : address_(address), stop_grace_(stop_grace) {}

// Defaulted: destroying conn_ releases its ThreadHandle, which as the owner stops and joins the
// thread.
HmiDriver::~HmiDriver() = default;

std::optional<HmiConnection> HmiDriver::take_and_stop() {
  // Moving leaves the optional engaged, so the reset is what makes has_connection false.
  std::optional<HmiConnection> c = std::move(conn_);
  conn_.reset();
  // The stop and the wake are sent without checking their results; the record is returned either
  // way so the caller can join its thread.
  if (c) {
    (void)c->tx.send(RunnerStop{});
    (void)c->handle.wake();
  }
  return c;
}

std::expected<HmiCellRef, HmiError> HmiDriver::send_message(Message m) const {
  if (!conn_) return std::unexpected(HmiError::NotConnected{});
  // A record whose thread has ended counts as no connection.
  if (!conn_->handle.running().get()) {
    log::error(kDriverTarget, "HMI runner thread is dead, connection to {} lost", ip());
    return std::unexpected(HmiError::NotConnected{});
  }
  auto frame = encode(m);
  if (!frame) return std::unexpected(HmiError::Encoding{std::move(frame.error())});
  // Only the low byte of the message's sequence number is passed along with the frame.
  const auto seq = static_cast<std::uint8_t>(m.header.seq & 0xFF);
  HmiCellRef cell = HmiCell::create();
  if (auto sent = conn_->tx.send(RunnerWrite{std::move(*frame), request_cell(cell), seq}); !sent) {
    // Never queued: the thread ended after the check above, so the
    // connection is lost, as that check would now say. The cell writer is
    // dropped with the returned message and stores NotConnected into a cell
    // nobody holds.
    return std::unexpected(HmiError::NotConnected{});
  }
  // Only the send that finds the wake flag clear wakes the thread, so several frames queued in a
  // row share one wake.
  if (!conn_->wake_pending->exchange(true, std::memory_order_acq_rel)) (void)conn_->handle.wake();
  return cell;
}

std::expected<HmiHandle<std::monostate>, HmiError> HmiDriver::send_write(Message m) {
  return null_handle(send_message(std::move(m)));
}

std::expected<HmiHandle<std::monostate>, HmiError> HmiDriver::write(std::string text) {
  const std::string texts[] = {std::move(text)};
  return send_write(Message::new_write_req(next_seq(), 0, texts));
}

std::expected<PortRead, HmiError> HmiDriver::read_port(DataPortVariants kind, std::uint16_t index,
                                                       std::uint16_t count) {
  const PortAddressing& port = port_of(kind);
  if (port.unit == PortUnit::Text) return std::unexpected(HmiError::Other{"Unsupported port for read"});
  auto p = port_relative(kind, index);
  if (!p) return std::unexpected(p.error());
  // single depends on count alone and is passed on for the result caster.
  const bool single = count == 1;
  std::uint32_t first = *p;
  std::uint32_t asked = count;
  if (port.unit == PortUnit::Bit) {
    // Bits are asked for from the byte boundary below the first wanted one,
    // up to the end of the byte that holds the last one.
    first = *p & 0xFFF8u;
    // For example, p = 13 and count = 5 give first = 8 and asked = ((13 + 5 + 7) & ~7) - 8 = 16,
    // which covers bits 8 to 23. A single bit keeps asked = 1 from its byte boundary.
    if (!single) asked = ((std::uint32_t{*p} + count + 7) & ~7u) - first;
  }
  // Rounding up to whole bytes can push asked beyond what the 16-bit count field holds.
  if (asked > 0xFFFF) return std::unexpected(HmiError::InvalidIntSize{});
  auto offset = wire_offset(kind, first);
  if (!offset) return std::unexpected(offset.error());
  auto cell = send_message(Message::new_request(next_seq(), ServiceRequestCode::Read, port.segment, *offset,
                                                static_cast<std::uint16_t>(asked), {}));
  if (!cell) return std::unexpected(std::move(cell.error()));
  // The unaligned position *p is kept as start, not first, together with the count the caller
  // asked for.
  return PortRead{std::move(*cell), port.unit, single, *p, count};
}

std::expected<HmiHandle<std::vector<std::int16_t>>, HmiError> HmiDriver::read_array(std::uint16_t index,
                                                                                   std::uint16_t count) {
  if (index == 0) return std::unexpected(HmiError::ZeroIndex{});
  // Registers are counted from 1, so index 1 is offset 0; no port rule is applied here.
  const auto start = static_cast<std::uint16_t>(index - 1);
  auto cell = send_message(
      Message::new_request(next_seq(), ServiceRequestCode::Read, SegmentSelector::Registers, start, count, {}));
  if (!cell) return std::unexpected(std::move(cell.error()));
  return HmiHandle<std::vector<std::int16_t>>(HmiHandleGeneric(std::move(*cell)), caster_array_words, start, count);
}

std::expected<HmiHandle<std::monostate>, HmiError> HmiDriver::write_array_unsafe(DataPortVariants kind,
                                                                                std::uint16_t index,
                                                                                const std::vector<bool>& bits) {
  const PortAddressing& port = port_of(kind);
  if (port.unit != PortUnit::Bit) return std::unexpected(HmiError::Other{"Unsupported port for write"});
  // The number of bits goes into the 16-bit count field.
  if (bits.size() > 0xFFFF) return std::unexpected(HmiError::InvalidIntSize{});
  auto offset = checked_offset(kind, index);
  if (!offset) return std::unexpected(offset.error());
  // The data bytes follow the controller's byte boundaries: the first value
  // sits at bit (offset & 7) of the first byte.
  const std::size_t r = *offset & 7u;
  // For example, offset 13 and 4 bits give r = 5 and two bytes: bit 0 goes to byte 0 bit 5, and
  // bit 3 to byte 1 bit 0.
  std::vector<std::uint8_t> data((r + bits.size() + 7) / 8);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) data[(r + i) / 8] |= static_cast<std::uint8_t>(1u << ((r + i) & 7u));
  }
  return send_write(Message::new_request(next_seq(), ServiceRequestCode::Write, port.segment, *offset,
                                         static_cast<std::uint16_t>(bits.size()), data));
}

std::expected<HmiHandle<std::monostate>, HmiError> HmiDriver::write_array_unsafe(
    DataPortVariants kind, std::uint16_t index, std::span<const std::int16_t> words) {
  const PortAddressing& port = port_of(kind);
  if (port.unit != PortUnit::Word) return std::unexpected(HmiError::Other{"Unsupported port for write"});
  // At most 32767 words, so the two bytes per word stay within 16 bits.
  if (words.size() > 0xFFFF / 2) return std::unexpected(HmiError::InvalidIntSize{});
  auto offset = checked_offset(kind, index);
  if (!offset) return std::unexpected(offset.error());
  std::vector<std::uint8_t> data(2 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) bytes::store_le<std::int16_t>(data, 2 * i, words[i]);
  return send_write(Message::new_request(next_seq(), ServiceRequestCode::Write, port.segment, *offset,
                                         static_cast<std::uint16_t>(words.size()), data));
}

std::expected<HmiHandle<std::monostate>, HmiError> HmiDriver::write_array_unsafe(
    DataPortVariants kind, std::uint16_t index, std::span<const std::string> texts) {
  if (port_of(kind).unit != PortUnit::Text) return std::unexpected(HmiError::Other{"Unsupported port for write"});
  // A joined text beyond the 16-bit length field is refused by the writer.
  return send_write(Message::new_write_req(next_seq(), index, texts));
}

}  // namespace korvane::hmi
