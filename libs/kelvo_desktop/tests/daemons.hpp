// The project daemons a desktop test started: the program spawns them in
// sessions of their own, so they outlive it and the test has to stop them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace kelvo_desktop_test {

// The pids named by every "endpoint.json" under the configuration folder.
inline std::vector<pid_t> daemon_pids(const std::filesystem::path& config) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(config, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "endpoint.json") continue;
    std::ifstream in(it->path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (std::regex_search(text, m, std::regex("\"pid\"\\s*:\\s*([0-9]+)"))) out.push_back(std::stoi(m[1]));
  }
  return out;
}

inline void kill_daemons(const std::filesystem::path& config) {
  for (pid_t pid : daemon_pids(config)) ::kill(pid, SIGKILL);
}

}  // namespace kelvo_desktop_test
