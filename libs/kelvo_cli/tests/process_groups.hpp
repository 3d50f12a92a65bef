// The processes of one process group, read from /proc: what a test checks
// is gone after a server or a task was stopped.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/text.hpp"
#include "program_path.hpp"

namespace kelvo_cli_test {

struct GroupMember {
  int pid = 0;
  char state = '?';  // as /proc shows it: 'Z' for a zombie nobody reaped
};

// The members of group `pgid`; zombies only when `with_zombies` (an init
// that reaps slowly leaves them to orphans that were killed).
inline std::vector<GroupMember> group_members(int pgid, bool with_zombies = false) {
  std::vector<GroupMember> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    // After the name: state, ppid, pgrp.
    auto fields = kelvo_base::split(std::string_view(stat).substr(close + 2), " ");
    if (fields.size() < 3 || fields[0].empty() || (fields[0] == "Z" && !with_zombies)) continue;
    if (std::string(fields[2]) == std::to_string(pgid)) out.push_back({std::stoi(name), fields[0][0]});
  }
  return out;
}

inline std::string describe(const std::vector<GroupMember>& members) {
  std::string out;
  for (const GroupMember& member : members) {
    if (!out.empty()) out += ", ";
    out += std::to_string(member.pid) + " " + member.state;
  }
  return out;
}

inline bool group_gone_within(int pgid, std::chrono::milliseconds limit, bool with_zombies = false) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!group_members(pgid, with_zombies).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether process `pid` has ended within `limit`: no longer there, or a
// zombie (killed, waiting for a reaper: a server that ends right after
// killing its children leaves them to init, which may reap late).
inline bool process_gone_within(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (::kill(pid, 0) == 0 && read_all("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kelvo_cli_test
