// Finds this process's own end of a TCP connection, so that a test can break
// a driver's socket from the inside (shut its sending side down, say) where
// the peer would notice nothing.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace korvane::testing {

// The descriptor of this process's TCP socket connected to (ip, port), or -1.
inline int socket_connected_to(const char* ip, std::uint16_t port) {
  in_addr want{};
  inet_pton(AF_INET, ip, &want);
  int found = -1;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::stoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        peer.sin_addr.s_addr == want.s_addr && peer.sin_port == htons(port)) {
      found = fd;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace korvane::testing
