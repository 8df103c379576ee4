// Times one streaming-thread cycle of the Stream Motion codec: encoding a
// joint motion command (double layout) into the transmit buffer and decoding
// a status datagram from the receive buffer. Counts heap allocations made
// inside the timed loop, which must be none.
//
// Usage: stmo_codec [iterations]   prints "ns_per_cycle=<x> allocations=<n>"
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "alloc_count.hpp"
#include "core/byte_order.hpp"
#include "stmo/datagram.hpp"

int main(int argc, char** argv) {
  using namespace korvane::stmo;
  const long iterations = argc > 1 ? std::atol(argv[1]) : 2'000'000;

  std::array<std::uint8_t, kTxBufferSize> tx{};
  std::array<std::uint8_t, kRxBufferSize> rx{};
  // A status datagram as the controller sends it.
  korvane::bytes::BeWriter w(rx);
  w.write<std::uint32_t>(0).write<std::uint32_t>(3).write<std::uint32_t>(1).write<std::uint8_t>(0x0F);
  w.write<std::uint8_t>(0).write<std::uint16_t>(0).write<std::uint16_t>(0).write<std::uint16_t>(0);
  w.write<std::uint32_t>(1000);
  for (int i = 0; i < 27; ++i) w.write(static_cast<float>(i) * 0.5f);
  const std::size_t status_len = w.position();

  TxPackets packet{MotionCommandPacket{}};
  auto& cmd = std::get<MotionCommandPacket>(packet.value);
  for (int i = 0; i < 9; ++i) cmd.joints[i] = i * 1.25;

  double checksum = 0;
  const long before = g_allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) {
    auto status = decode_datagram(std::span<const std::uint8_t>(rx.data(), status_len));
    const auto& s = std::get<RobotStatusPacket>(*status);
    cmd.seq = s.seq + static_cast<std::uint32_t>(i);
    cmd.joints[0] = s.joints[0] + 0.001 * static_cast<double>(i & 7);
    auto n = packet.encode_into(3, tx);
    checksum += static_cast<double>(*n) + tx[11];
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const long allocations = g_allocations.load() - before;
  const double ns = std::chrono::duration<double, std::nano>(elapsed).count() / iterations;
  std::printf("ns_per_cycle=%.2f allocations=%ld checksum=%.0f\n", ns, allocations, checksum);
  return allocations == 0 ? 0 : 1;
}
