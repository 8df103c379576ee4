// The floor of an HMI read: the least a program can do for the same exchange
// as the driver. One blocking socket, the fixed request frame, and no parsing
// beyond finding where each reply frame ends.
//
//   hmi_floor --host 127.0.3.240 --count 2000 --what block|bit [--inflight 1]
//
// block: 100 registers from R[1]; bit: the byte holding DI[5]. Prints
// {"per_second": ...} and, one at a time, the p50/p99 of a read.
#include <array>

#include "native.hpp"

namespace {

constexpr std::size_t frame = 56;

// Reads one whole reply frame (56 bytes, and the payload of a text reply).
void read_frame(int fd, std::string& buf) {
  if (!bench::recv_until(fd, buf, frame)) bench::Options::die("the controller closed the connection");
  const auto type = static_cast<std::uint8_t>(buf[31]);
  const std::size_t size = frame + ((type == 0x80 || type == 0x94) ? bench::load_le<std::uint16_t>(bench::bytes_of(buf), 4) : 0);
  if (!bench::recv_until(fd, buf, size)) bench::Options::die("the controller closed the connection");
  buf.erase(0, size);
}

// A read request (service 4) of `count` from `offset` of `segment`, sequence 2.
std::array<std::uint8_t, frame> read_request(std::uint8_t segment, std::uint16_t offset, std::uint16_t count) {
  std::array<std::uint8_t, frame> f{};
  f[0] = 2;                     // packet type
  f[2] = 2;                     // sequence number
  f[9] = 0x02;                  // first operation type 0x200
  f[17] = 0x02;                 // second operation type 0x200
  f[30] = 2;                    // sequence number again
  f[31] = 0xC0;                 // inline request
  f[36] = 0x10;                 // 0x00000E10
  f[37] = 0x0E;
  f[40] = 1;                    // packet 1
  f[41] = 1;                    // of 1
  f[42] = 4;                    // read
  f[43] = segment;
  f[44] = static_cast<std::uint8_t>(offset);
  f[45] = static_cast<std::uint8_t>(offset >> 8);
  f[46] = static_cast<std::uint8_t>(count);
  f[47] = static_cast<std::uint8_t>(count >> 8);
  return f;
}

constexpr std::array<std::uint8_t, frame> second_init = {
    0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0,
    0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0x00, 0x01, 0x01, 0x4F, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o(argc, argv);
  bench::pin(o);
  const long count = o.number("count", 2000);
  const long inflight = o.number("inflight", 1);
  const bool block = o.text("what", "block") == "block";
  const int fd = bench::connect_tcp(o.text("host", "127.0.3.240"), 60008);
  std::string buf;
  const std::array<std::uint8_t, frame> init{};
  bench::send_all(fd, init.data(), init.size());
  read_frame(fd, buf);
  bench::send_all(fd, second_init.data(), second_init.size());
  read_frame(fd, buf);

  const auto request = block ? read_request(8, 0, 100) : read_request(72, 0, 1);
  std::vector<std::uint8_t> batch;
  for (long k = 0; k < inflight; ++k) batch.insert(batch.end(), request.begin(), request.end());
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count / inflight + 1));
  for (long i = 0; i < count / 10; ++i) {  // warm-up
    bench::send_all(fd, request.data(), request.size());
    read_frame(fd, buf);
  }
  const std::int64_t start = bench::now_ns();
  for (long done = 0; done < count; done += inflight) {
    const std::int64_t t = bench::now_ns();
    bench::send_all(fd, batch.data(), batch.size());
    for (long k = 0; k < inflight; ++k) read_frame(fd, buf);
    times.push_back(static_cast<double>(bench::now_ns() - t));
  }
  const double seconds = static_cast<double>(bench::now_ns() - start) / 1e9;
  const std::string extra = ", \"per_second\": " + std::to_string(static_cast<double>(count) / seconds);
  bench::print_latencies(std::move(times), extra.c_str());
  close(fd);
  return 0;
}
