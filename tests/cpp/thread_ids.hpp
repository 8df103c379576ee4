// Finds this process's threads by name, for tests that signal a connection
// thread directly.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/thread_util.hpp"

namespace korvane::testing {

// The thread ids of this process's threads named `name` (cut as the OS cuts it).
inline std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == os_thread_name(name)) out.push_back(static_cast<pid_t>(std::stoi(e->d_name)));
  }
  closedir(dir);
  return out;
}

}  // namespace korvane::testing
