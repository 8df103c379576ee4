// A native RMI controller for the benchmarks: the handshake on port 16001
// names a session port, and every request line on a session is answered at
// once with a fixed reply for its command name (instructions echo their
// SequenceID), so that the figures measure the client, not the controller.
// As a controller does, it holds an FRC_WaitTime in its motion buffer for the
// time it names (the instructions behind it wait their turn) while commands
// are answered at once; FRC_Abort drops what is held, unanswered.
//
//   rmi_peer --host 127.0.1.240 [--port 16001] [--spin] [--mute] [--mute-status]
//            [--hold-aborts] [--cpu N] [--seconds 600]
//
// Prints "ready <session port>" when it listens. It ends when its standard
// input closes or its time is up. --spin polls without blocking (one busy
// core), so that its own wake-up is not in the figures. --mute reads every
// line but answers no FRC_GetStatus and no instruction, as a controller that
// has stopped answering would; other commands are still answered in order.
// --mute-status reads every line and answers everything but FRC_GetStatus:
// a controller that drops the program's status polls while it goes on
// answering its other commands and its instructions. --hold-aborts keeps the
// replies to FRC_Abort until another command arrives on the session, then
// writes them all ahead of that command's reply, so that a client can queue
// what it likes behind its aborts before their answers come in one burst.
#include <deque>
#include <string_view>
#include <unordered_map>

#include "native.hpp"

namespace {

// The reply fields a healthy controller adds after ErrorID, for the commands
// that have more; every other command is answered with ErrorID alone.
const std::unordered_map<std::string_view, std::string_view> command_fields = {
    {"FRC_GetStatus",
     R"(,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":1,"NumberUFrame":0)"},
    {"FRC_ReadDIN", R"(,"PortNumber":0,"PortValue":1)"},
    {"FRC_GetUFrameUTool", R"(,"UFrameNumber":0,"UToolNumber":1)"},
    {"FRC_ReadTCPSpeed", R"(,"TimeTag":0,"Speed":0.0)"},
    {"FRC_ReadError", R"(,"Count":1,"ErrorData":"")"},
};

// The text of a string entry `"key":"value"` in a request line, or empty.
std::string_view string_entry(std::string_view line, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const auto at = line.find(pattern);
  if (at == std::string_view::npos) return {};
  const auto begin = at + pattern.size();
  const auto end = line.find('"', begin);
  return end == std::string_view::npos ? std::string_view{} : line.substr(begin, end - begin);
}

// The number after `"key":` in a request line, as text ("0" when absent).
std::string_view number_entry(std::string_view line, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":";
  const auto at = line.find(pattern);
  if (at == std::string_view::npos) return "0";
  const auto begin = at + pattern.size();
  auto end = begin;
  while (end < line.size() && std::strchr("0123456789.eE+-", line[end]) != nullptr) ++end;
  return end == begin ? std::string_view("0") : line.substr(begin, end - begin);
}

struct Session {
  std::string in;
  bool handshake = false;
  std::string held_aborts;  // --hold-aborts: the replies not yet written
};

struct Held {
  std::int64_t due;
  int fd;
  std::string reply;
};

class Peer {
 public:
  Peer(const bench::Options& o)
      : host_(o.text("host", "127.0.1.240")),
        spin_(o.flag("spin")),
        mute_(o.flag("mute")),
        mute_status_(o.flag("mute-status")),
        hold_aborts_(o.flag("hold-aborts")),
        lifetime_(o) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    handshake_ = bench::listen_tcp(host_, static_cast<int>(o.number("port", 16001)));
    session_ = bench::listen_tcp(host_, 0);
    bench::set_nonblocking(handshake_);
    bench::set_nonblocking(session_);
    bench::watch(epoll_, handshake_);
    bench::watch(epoll_, session_);
  }

  int session_port() const { return bench::port_of(session_); }

  void run() {
    epoll_event events[64];
    while (!lifetime_.over()) {
      int timeout = spin_ ? 0 : 20;
      if (!spin_ && !held_.empty()) {
        const std::int64_t wait_ms = (held_.front().due - bench::now_ns()) / 1000000;
        timeout = static_cast<int>(std::clamp<std::int64_t>(wait_ms, 0, 20));
      }
      const int n = epoll_wait(epoll_, events, 64, timeout);
      for (int k = 0; k < n; ++k) {
        const int fd = events[k].data.fd;
        if (fd == handshake_ || fd == session_) {
          accept_all(fd);
        } else {
          serve(fd);
        }
      }
      release_due();
    }
  }

 private:
  void accept_all(int listener) {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      bench::set_nodelay(fd);
      sessions_[fd].handshake = listener == handshake_;
      bench::watch(epoll_, fd);
    }
  }

  void close_session(int fd) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    sessions_.erase(fd);
    std::erase_if(held_, [fd](const Held& h) { return h.fd == fd; });
  }

  void serve(int fd) {
    Session& s = sessions_[fd];
    char chunk[65536];
    for (;;) {
      const ssize_t k = recv(fd, chunk, sizeof chunk, 0);
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
        close_session(fd);
        return;
      }
      if (k < 0) break;
      s.in.append(chunk, static_cast<std::size_t>(k));
    }
    std::string out;
    std::size_t start = 0;
    for (;;) {
      const auto end = s.in.find("\r\n", start);
      if (end == std::string::npos) break;
      const std::string_view line(s.in.data() + start, end - start);
      start = end + 2;
      if (line.empty()) continue;
      if (s.handshake) {
        out = R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":)" + std::to_string(session_port()) +
              R"(,"MajorVersion":7,"MinorVersion":3})" + "\r\n";
        bench::send_all(fd, out.data(), out.size());
        close_session(fd);
        return;
      }
      reply(fd, s, line, out);
    }
    s.in.erase(0, start);
    if (!out.empty()) bench::send_all(fd, out.data(), out.size());
  }

  void reply(int fd, Session& s, std::string_view line, std::string& out) {
    if (auto name = string_entry(line, "Command"); !name.empty()) {
      if ((mute_ || mute_status_) && name == "FRC_GetStatus") return;
      const bool abort = name == "FRC_Abort";
      if (abort) std::erase_if(held_, [fd](const Held& h) { return h.fd == fd; });
      std::string& to = abort && hold_aborts_ ? s.held_aborts : out;
      if (!abort && !s.held_aborts.empty()) {
        out += s.held_aborts;
        s.held_aborts.clear();
      }
      const auto it = command_fields.find(name);
      to += R"({"Command":")";
      to += name;
      to += R"(","ErrorID":0)";
      if (it != command_fields.end()) to += it->second;
      to += "}\r\n";
    } else if (auto instruction = string_entry(line, "Instruction"); !instruction.empty()) {
      if (mute_) return;
      std::string r = R"({"Instruction":")" + std::string(instruction) + R"(","ErrorID":0,"SequenceID":)" +
                      std::string(number_entry(line, "SequenceID")) + "}\r\n";
      const double seconds = instruction == "FRC_WaitTime" ? std::atof(std::string(number_entry(line, "Time")).c_str()) : 0.0;
      const bool behind = std::any_of(held_.begin(), held_.end(), [fd](const Held& h) { return h.fd == fd; });
      if (seconds > 0 || behind) {
        // The motion buffer runs one instruction after another.
        std::int64_t start = bench::now_ns();
        for (const Held& h : held_) {
          if (h.fd == fd) start = std::max(start, h.due);
        }
        held_.push_back(Held{start + static_cast<std::int64_t>(std::min(seconds, 1e6) * 1e9), fd, std::move(r)});
        std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.due < b.due; });
      } else {
        out += r;
      }
    } else if (auto communication = string_entry(line, "Communication"); !communication.empty()) {
      out += R"({"Communication":")";
      out += communication;
      out += R"(","ErrorID":0})";
      out += "\r\n";
    } else {
      out += R"({"Communication":"FRC_SystemFault","SequenceID":0})";
      out += "\r\n";
    }
  }

  void release_due() {
    const std::int64_t now = bench::now_ns();
    while (!held_.empty() && held_.front().due <= now) {
      const Held h = std::move(held_.front());
      held_.pop_front();
      bench::send_all(h.fd, h.reply.data(), h.reply.size());
    }
  }

  std::string host_;
  bool spin_;
  bool mute_;
  bool mute_status_;
  bool hold_aborts_;
  bench::Lifetime lifetime_;
  int epoll_ = -1;
  int handshake_ = -1;
  int session_ = -1;
  std::unordered_map<int, Session> sessions_;
  std::deque<Held> held_;
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o(argc, argv);
  bench::pin(o);
  Peer peer(o);
  std::printf("ready %d\n", peer.session_port());
  std::fflush(stdout);
  peer.run();
  return 0;
}
