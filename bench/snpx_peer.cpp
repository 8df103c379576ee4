// A native SNPX/HMI controller for the benchmarks: it answers the connect
// handshake and every frame at once with fixed replies (register n holds n,
// every bit is set, writes and text commands are acknowledged), so that the
// figures measure the client, not the controller.
//
//   snpx_peer --host 127.0.3.240 [--port 60008] [--spin] [--cpu N] [--seconds 600]
//
// Prints "ready" when it listens; ends when its standard input closes or its
// time is up. --spin polls without blocking (one busy core).
#include <array>
#include <unordered_map>

#include "native.hpp"

namespace {

constexpr std::size_t frame = 56;
constexpr std::size_t header = 42;

// The reply to the all-zero INIT frame: packet type 1, first operation type 1.
std::string init_reply() {
  std::string r(frame, '\0');
  r[0] = 1;
  r[8] = 1;
  return r;
}

// A 0xD4 reply carrying up to six data bytes.
void inline_reply(std::string& out, std::uint16_t seq, const char* data, std::size_t n) {
  std::string r(frame, '\0');
  r[0] = 3;
  bench::store_le<std::uint16_t>(bench::bytes_of(r), 2, seq);
  r[30] = static_cast<char>(seq & 0xFF);
  r[31] = static_cast<char>(0xD4);
  std::memcpy(r.data() + 44, data, std::min<std::size_t>(n, 6));
  out += r;
}

// A 0x94 reply whose payload holds the data read.
void text_reply(std::string& out, std::uint16_t seq, const char* data, std::size_t n) {
  std::string r(frame, '\0');
  r[0] = 3;
  bench::store_le<std::uint16_t>(bench::bytes_of(r), 2, seq);
  bench::store_le<std::uint16_t>(bench::bytes_of(r), 4, static_cast<std::uint16_t>(n));
  r[30] = static_cast<char>(seq & 0xFF);
  r[31] = static_cast<char>(0x94);
  r[48] = 1;
  r[49] = 1;
  r[50] = 4;
  out += r;
  out.append(data, n);
}

class Peer {
 public:
  explicit Peer(const bench::Options& o) : spin_(o.flag("spin")), lifetime_(o) {
    for (std::size_t a = 0; a < words_.size(); ++a) words_[a] = static_cast<std::uint16_t>(a & 0x7FFF);
    bits_.fill(static_cast<char>(0xFF));
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    listener_ = bench::listen_tcp(o.text("host", "127.0.3.240"), static_cast<int>(o.number("port", 60008)));
    bench::set_nonblocking(listener_);
    bench::watch(epoll_, listener_);
  }

  void run() {
    epoll_event events[64];
    while (!lifetime_.over()) {
      const int n = epoll_wait(epoll_, events, 64, spin_ ? 0 : 20);
      for (int k = 0; k < n; ++k) {
        if (events[k].data.fd == listener_) {
          accept_all();
        } else {
          serve(events[k].data.fd);
        }
      }
    }
  }

 private:
  void accept_all() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      bench::set_nodelay(fd);
      buffers_[fd].clear();
      bench::watch(epoll_, fd);
    }
  }

  void serve(int fd) {
    std::string& in = buffers_[fd];
    char chunk[65536];
    for (;;) {
      const ssize_t k = recv(fd, chunk, sizeof chunk, 0);
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        buffers_.erase(fd);
        return;
      }
      if (k < 0) break;
      in.append(chunk, static_cast<std::size_t>(k));
    }
    std::string out;
    std::size_t at = 0;
    while (in.size() - at >= header) {
      const auto type = static_cast<std::uint8_t>(in[at + 31]);
      const std::size_t size = frame + ((type == 0x80 || type == 0x94) ? bench::load_le<std::uint16_t>(bench::bytes_of(in), at + 4) : 0);
      if (in.size() - at < size) break;
      answer(in.substr(at, size), out);
      at += size;
    }
    in.erase(0, at);
    if (!out.empty()) bench::send_all(fd, out.data(), out.size());
  }

  void answer(const std::string& f, std::string& out) {
    if (f.find_first_not_of('\0') == std::string::npos) {
      out += init_reply();
      return;
    }
    const std::uint16_t seq = bench::load_le<std::uint16_t>(bench::bytes_of(f), 2);
    const bool text = static_cast<std::uint8_t>(f[31]) == 0x80;
    const auto service = static_cast<std::uint8_t>(f[text ? 50 : 42]);
    const auto segment = static_cast<std::uint8_t>(f[text ? 51 : 43]);
    const std::uint16_t offset = bench::load_le<std::uint16_t>(bench::bytes_of(f), text ? 52 : 44);
    const std::uint16_t count = bench::load_le<std::uint16_t>(bench::bytes_of(f), text ? 54 : 46);
    if (service != 4) {  // the second INIT frame, writes, text commands
      inline_reply(out, seq, nullptr, 0);
      return;
    }
    std::string data;
    if (segment == 70 || segment == 72) {
      data.assign(bits_.data(), std::max<std::size_t>(1, (count + 7u) / 8u));
    } else if (segment == 8 || segment == 10 || segment == 12) {
      for (std::size_t a = offset; a < std::size_t{offset} + count; ++a) {
        const std::uint16_t w = words_[a % words_.size()];
        data += static_cast<char>(w & 0xFF);
        data += static_cast<char>(w >> 8);
      }
    }
    if (data.size() <= 6) {
      inline_reply(out, seq, data.data(), data.size());
    } else {
      text_reply(out, seq, data.data(), data.size());
    }
  }

  bool spin_;
  bench::Lifetime lifetime_;
  std::array<std::uint16_t, 65536> words_{};
  std::array<char, 8192> bits_{};
  int epoll_ = -1;
  int listener_ = -1;
  std::unordered_map<int, std::string> buffers_;
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o(argc, argv);
  bench::pin(o);
  Peer peer(o);
  std::printf("ready\n");
  std::fflush(stdout);
  peer.run();
  return 0;
}
