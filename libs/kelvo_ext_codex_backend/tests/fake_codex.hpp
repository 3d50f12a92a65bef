// A scripted stand-in for `codex app-server`: a /bin/sh script that logs
// every line it reads and answers requests by method through `case`
// branches the test supplies.
//
// Inside a branch: $line is the message, $method its method ("answer" for
// the client's answer to a server request), $id a request's numeric id;
// `respond RESULT` answers the request, `emit LINE` writes any line.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_codex_backend::testing {

class FakeCodex {
 public:
  explicit FakeCodex(const std::string& cases = "") {
    std::ofstream out(program());
    out << "#!/bin/sh\n"
        << "dir='" << dir_.path().string() << "'\n"
        << "printf '%s\\n' \"$$\" >> \"$dir/pids\"\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args\"\n"
        << "respond() { printf '{\"id\":%s,\"result\":%s}\\n' \"$id\" \"$1\"; }\n"
        << "emit() { printf '%s\\n' \"$1\"; }\n"
        << "while IFS= read -r line; do\n"
        << "  printf '%s\\n' \"$line\" >> \"$dir/lines\"\n"
        << "  id=$(printf '%s' \"$line\" | sed -n 's/^{\"id\":\\([0-9]*\\),\"method\".*/\\1/p')\n"
        << "  method=$(printf '%s' \"$line\" | sed -n 's/^{\\(\"id\":[0-9]*,\\)\\{0,1\\}\"method\":\"\\([^\"]*\\)\".*/\\2/p')\n"
        << "  case \"$line\" in '{\"id\":'*) case \"$method\" in '') method=answer ;; esac ;; esac\n"
        << "  case \"$method\" in\n"
        << cases << "\n"
        << "    initialize) respond '{\"userAgent\":\"fake\"}' ;;\n"
        << "    initialized|answer) ;;\n"
        << "    *) respond '{}' ;;\n"
        << "  esac\n"
        << "done\n";
    out.close();
    ::chmod(program().c_str(), 0755);
  }

  std::string program() const { return (dir_.path() / "codex").string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::vector<std::string> lines() const { return read("lines"); }
  std::vector<std::string> args() const { return read("args"); }
  std::vector<std::string> pids() const { return read("pids"); }

 private:
  std::vector<std::string> read(const char* name) const {
    std::ifstream in(dir_.path() / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  kelvo_base::testing::TempDir dir_;
};

}  // namespace kelvo_ext_codex_backend::testing
