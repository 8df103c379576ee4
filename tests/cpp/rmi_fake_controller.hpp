// A small RMI controller for the C++ tests of the driver: the handshake on
// <host>:16001 and a session port, answering each request line in order with
// ErrorID 0 (instructions echo their SequenceID), or holding the answers
// back, or answering instructions late and newest first, as a controller
// working through its buffer answers out of request order. One background
// thread; every wait has a time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace korvane::testing {

class FakeRmiController {
 public:
  explicit FakeRmiController(std::string host) : host_(std::move(host)) {
    handshake_ = listen_on(16001);
    session_listener_ = listen_on(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(session_listener_, reinterpret_cast<sockaddr*>(&a), &len);
    session_port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeRmiController() {
    stop_ = true;
    thread_.join();
    for (int fd : {handshake_, session_listener_, session_}) if (fd >= 0) ::close(fd);
  }

  const std::string& host() const { return host_; }
  std::uint16_t session_port() const { return session_port_; }

  // Hold the answers back, or answer everything held and go on answering.
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
  }
  void close_session() { close_requested_ = true; }
  // When the driver stops sending, the session stays open (until it is
  // closed or the fake goes) instead of ending, so the driver's reads see
  // nothing of it.
  void keep_open_after_eof() { keep_open_after_eof_ = true; }
  // Commands are answered at once; instructions gather and are answered
  // every poll tick, newest first.
  void instructions_late(bool on) {
    std::lock_guard lock(mutex_);
    instructions_late_ = on;
  }

  // Waits until `n` lines have arrived; returns all lines so far.
  std::vector<std::string> wait_lines(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
    return lines_;
  }
  bool wait_session_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return session_closed_; });
  }
  std::size_t max_outstanding() {
    std::lock_guard lock(mutex_);
    return max_outstanding_;
  }

 private:
  int listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
      throw std::runtime_error("fake controller cannot listen on " + host_);
    return fd;
  }

  static std::string reply_to(const std::string& line) {
    if (line.find("\"FRC_Connect\"") != std::string::npos)
      return R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":1,"MajorVersion":7,"MinorVersion":0})";
    if (line.find("\"FRC_Disconnect\"") != std::string::npos)
      return R"({"Communication":"FRC_Disconnect","ErrorID":0})";
    const auto tag = line.find("\"Instruction\":\"");
    if (tag != std::string::npos) {
      const auto name_end = line.find('"', tag + 15);
      const std::string name = line.substr(tag + 15, name_end - tag - 15);
      const auto seq = line.find("\"SequenceID\":");
      const std::string id = line.substr(seq + 13, line.find_first_of(",}", seq) - seq - 13);
      return fmt::format(R"({{"Instruction":"{}","ErrorID":0,"SequenceID":{}}})", name, id);
    }
    const auto cmd = line.find("\"Command\":\"");
    if (cmd != std::string::npos) {
      const auto name_end = line.find('"', cmd + 11);
      return fmt::format(R"({{"Command":"{}","ErrorID":0}})", line.substr(cmd + 11, name_end - cmd - 11));
    }
    return R"({"Communication":"FRC_SystemFault","SequenceID":0})";
  }

  void send_line(const std::string& text) {
    const std::string data = text + "\r\n";
    (void)::send(session_, data.data(), data.size(), MSG_NOSIGNAL);
  }

  void run() {
    std::string tail;
    while (!stop_) {
      if (close_requested_.exchange(false) && session_ >= 0) end_session(tail);
      {
        // Answers held requests once holding ends.
        std::unique_lock lock(mutex_);
        if (!hold_ && !pending_.empty() && session_ >= 0) {
          auto pending = std::move(pending_);
          pending_.clear();
          answered_ += pending.size();
          lock.unlock();
          if (instructions_late_) std::reverse(pending.begin(), pending.end());
          for (const auto& line : pending) send_line(reply_to(line));
        }
      }
      pollfd fds[3] = {{handshake_, POLLIN, 0}, {session_listener_, POLLIN, 0}, {session_, POLLIN, 0}};
      if (::poll(fds, session_ >= 0 && !session_eof_ ? 3 : 2, 10) <= 0) continue;
      if (fds[0].revents & POLLIN) answer_handshake();
      if (fds[1].revents & POLLIN) {
        if (session_ >= 0) end_session(tail);  // a session kept open is replaced
        session_ = ::accept4(session_listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int one = 1;
        setsockopt(session_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      if (session_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) read_session(tail);
    }
  }

  // What a session left unanswered ends with it: a new session never gets
  // an old one's replies.
  void end_session(std::string& tail) {
    ::close(session_);
    session_ = -1;
    session_eof_ = false;
    tail.clear();
    std::lock_guard lock(mutex_);
    answered_ += pending_.size();
    pending_.clear();
    session_closed_ = true;
    cv_.notify_all();
  }

  void answer_handshake() {
    const int c = ::accept4(handshake_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[256];
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 2000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
      const std::string reply = fmt::format(
          R"({{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":{},"MajorVersion":7,"MinorVersion":1}})"
          "\r\n",
          session_port_);
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  void read_session(std::string& tail) {
    char buf[8192];
    const ssize_t n = ::recv(session_, buf, sizeof buf, 0);
    if (n == 0 && keep_open_after_eof_) {
      session_eof_ = true;
      return;
    }
    if (n <= 0) return end_session(tail);
    tail.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> complete;
    for (auto end = tail.find("\r\n"); end != std::string::npos; end = tail.find("\r\n")) {
      complete.push_back(tail.substr(0, end));
      tail.erase(0, end + 2);
    }
    std::vector<std::string> answer_now;
    {
      std::lock_guard lock(mutex_);
      for (auto& line : complete) {
        lines_.push_back(line);
        max_outstanding_ = std::max(max_outstanding_, lines_.size() - answered_);
        if (hold_ || (instructions_late_ && line.find("\"Instruction\"") != std::string::npos)) {
          pending_.push_back(line);
        } else {
          ++answered_;
          answer_now.push_back(line);
        }
      }
      cv_.notify_all();
    }
    for (const auto& line : answer_now) send_line(reply_to(line));
  }

  std::string host_;
  int handshake_ = -1, session_listener_ = -1, session_ = -1;
  std::uint16_t session_port_ = 0;
  std::atomic<bool> stop_{false}, close_requested_{false}, keep_open_after_eof_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_, pending_;
  std::size_t answered_ = 0, max_outstanding_ = 0;
  bool hold_ = false, session_closed_ = false, instructions_late_ = false;
  bool session_eof_ = false;  // the fake's thread only
  std::thread thread_;
};

}  // namespace korvane::testing
