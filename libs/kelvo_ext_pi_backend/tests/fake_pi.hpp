// A scripted stand-in for `pi --mode rpc`: a /bin/sh script that logs its
// arguments, working folder and every command line, and answers commands
// by type through `case` branches the test supplies.
//
// Inside a branch: $line is the command, $type its "type", $id its "id";
// `respond DATA` answers success with DATA, `fail TEXT` answers failure,
// `emit LINE` writes any line. An extension-UI answer has the type
// "ui_response".
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_pi_backend::testing {

inline constexpr const char* kDefaultState =
    R"({"sessionId":"sess-1","model":{"provider":"anthropic","id":"claude-x","reasoning":true},)"
    R"("thinkingLevel":"high","isStreaming":true,"autoCompactionEnabled":true,"sessionName":"  Named  "})";

class FakePi {
 public:
  // `cases` are extra `case` branches, tried before the defaults
  // (get_state answers `state`; anything else answers null).
  explicit FakePi(const std::string& cases = "", const std::string& state = kDefaultState) {
    std::ofstream out(program());
    out << "#!/bin/sh\n"
        << "dir='" << dir_.path().string() << "'\n"
        << "printf '%s\\n' \"$PWD\" > \"$dir/cwd\"\n"
        << "printf '%s\\n' \"$$\" >> \"$dir/pids\"\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args\"\n"
        << "STATE='" << state << "'\n"
        << "respond() { printf '{\"type\":\"response\",\"id\":\"%s\",\"command\":\"%s\",\"success\":true,"
           "\"data\":%s}\\n' \"$id\" \"$type\" \"$1\"; }\n"
        << "fail() { printf '{\"type\":\"response\",\"id\":\"%s\",\"command\":\"%s\",\"success\":false,"
           "\"error\":\"%s\"}\\n' \"$id\" \"$type\" \"$1\"; }\n"
        << "emit() { printf '%s\\n' \"$1\"; }\n"
        << "while IFS= read -r line; do\n"
        << "  printf '%s\\n' \"$line\" >> \"$dir/commands\"\n"
        << "  type=$(printf '%s' \"$line\" | sed -n 's/^{\"type\":\"\\([a-z_]*\\)\".*/\\1/p')\n"
        << "  id=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\"\\([0-9]*\\)\"}$/\\1/p')\n"
        << "  case \"$line\" in *'\"type\":\"extension_ui_response\"'*) type=ui_response ;; esac\n"
        << "  case \"$type\" in\n"
        << cases << "\n"
        << "    ''|ui_response) ;;\n"
        << "    get_state) respond \"$STATE\" ;;\n"
        << "    *) respond null ;;\n"
        << "  esac\n"
        << "done\n";
    out.close();
    ::chmod(program().c_str(), 0755);
  }

  std::string program() const { return (dir_.path() / "pi").string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::vector<std::string> commands() const { return lines("commands"); }
  // The commands once there are at least `count` (a send that does not wait
  // for Pi's answer may return before Pi read it), or after 10 s.
  std::vector<std::string> commands_after(std::size_t count) const {
    std::vector<std::string> got = commands();
    for (int i = 0; i < 1000 && got.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = commands();
    }
    return got;
  }
  std::vector<std::string> args() const { return lines("args"); }
  // The process ids of every `pi` started, in order.
  std::vector<std::string> pids() const { return lines("pids"); }
  std::string cwd() const {
    auto l = lines("cwd");
    return l.empty() ? std::string() : l.front();
  }

 private:
  std::vector<std::string> lines(const char* name) const {
    std::ifstream in(dir_.path() / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  kelvo_base::testing::TempDir dir_;
};

}  // namespace kelvo_ext_pi_backend::testing
