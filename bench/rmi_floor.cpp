// The floor of an RMI round trip: the least a program can do for the same
// exchange as the driver. One blocking socket, fixed request bytes, and no
// parsing beyond finding the end of the reply line.
//
//   rmi_floor --host 127.0.1.240 --count 2000 [--mode roundtrip|pipelined] [--inflight 8]
//
// roundtrip: one FRC_GetStatus at a time; prints p50/p99 per round trip.
// pipelined: FRC_WaitTime instructions, --inflight of them unanswered at
//            once; prints {"per_second": ...}.
#include <string_view>

#include "native.hpp"

namespace {

// Reads until `lines` more reply lines have ended; keeps what follows.
void read_lines(int fd, std::string& buf, int lines) {
  std::size_t from = 0;
  while (lines > 0) {
    const auto end = buf.find("\r\n", from);
    if (end != std::string::npos) {
      from = end + 2;
      --lines;
      continue;
    }
    buf.erase(0, from);
    from = 0;
    if (!bench::recv_until(fd, buf, buf.size() + 1)) bench::Options::die("the controller closed the session");
  }
  buf.erase(0, from);
}

int session(const std::string& host) {
  const int hs = bench::connect_tcp(host, 16001);
  constexpr std::string_view connect = "{\"Communication\":\"FRC_Connect\"}\r\n";
  bench::send_all(hs, connect.data(), connect.size());
  std::string reply;
  while (reply.find("\r\n") == std::string::npos) {
    if (!bench::recv_until(hs, reply, reply.size() + 1)) bench::Options::die("no handshake reply");
  }
  const auto at = reply.find("\"PortNumber\":");
  if (at == std::string::npos) bench::Options::die("handshake reply without a port: " + reply);
  const int port = std::atoi(reply.c_str() + at + 13);
  close(hs);
  return bench::connect_tcp(host, port);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o(argc, argv);
  bench::pin(o);
  const long count = o.number("count", 2000);
  const std::string mode = o.text("mode", "roundtrip");
  const int fd = session(o.text("host", "127.0.1.240"));
  std::string buf;

  if (mode == "roundtrip") {
    constexpr std::string_view request = "{\"Command\":\"FRC_GetStatus\"}\r\n";
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count + count / 10; ++i) {  // the first tenth warms up
      const std::int64_t t = bench::now_ns();
      bench::send_all(fd, request.data(), request.size());
      read_lines(fd, buf, 1);
      if (i >= count / 10) times.push_back(static_cast<double>(bench::now_ns() - t));
    }
    bench::print_latencies(std::move(times));
  } else {
    constexpr std::string_view request = "{\"Instruction\":\"FRC_WaitTime\",\"SequenceID\":1,\"Time\":0.0}\r\n";
    const long inflight = o.number("inflight", 8);
    const std::int64_t t = bench::now_ns();
    long sent = 0;
    long answered = 0;
    while (answered < count) {
      while (sent < count && sent - answered < inflight) {
        bench::send_all(fd, request.data(), request.size());
        ++sent;
      }
      read_lines(fd, buf, 1);
      ++answered;
    }
    const double seconds = static_cast<double>(bench::now_ns() - t) / 1e9;
    std::printf("{\"per_second\": %.1f}\n", static_cast<double>(count) / seconds);
  }
  constexpr std::string_view bye = "{\"Communication\":\"FRC_Disconnect\"}\r\n";
  bench::send_all(fd, bye.data(), bye.size());
  close(fd);
  return 0;
}
