// A small MCP server over standard input and output for the stdio client's
// tests. One JSON-RPC message per line. Tools: "echo" (answers its "text"),
// "slow" (answers after "ms" milliseconds), "crash" (writes its "text" to
// standard error and exits 3 without answering), "ask" (sends the client a
// request of method "method", waits for the answer and returns it as text),
// "spawn" (starts a grandchild `sleep 300` and answers its pid), "args"
// (answers its arguments as JSON text).
//
// Options: --stderr-lines N (writes "stderr line i" N times at start),
// --stderr TEXT (writes TEXT at start), --ignore-term, --padded (answers
// with leading spaces and a trailing "\r"), --fail-initialize (answers
// initialize with an error), --exit-at-start (exits 5 at once), --linger
// (keeps running after its input ends).
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "kelvo_base/json.hpp"

namespace {

using kelvo_base::Json;

bool padded = false;

void send(const Json& message) {
  std::string line = kelvo_base::to_json_string(message);
  if (padded) line = "   " + line + "\r";
  std::cout << line << "\n" << std::flush;
}

Json text_result(const std::string& text) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

Json tools_list() {
  return Json{{"tools", Json::array({Json{{"name", "echo"},
                                          {"description", "Echoes text"},
                                          {"inputSchema", Json{{"type", "object"}}}},
                                     Json{{"name", "slow"}}, Json{{"name", "crash"}}, Json{{"name", "ask"}},
                                     Json{{"name", "spawn"}}, Json{{"name", "args"}}})}};
}

}  // namespace

int main(int argc, char** argv) {
  bool fail_initialize = false;
  bool linger = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--stderr-lines" && i + 1 < argc) {
      int n = std::stoi(argv[++i]);
      for (int k = 1; k <= n; ++k) std::cerr << "stderr line " << k << "\n";
    } else if (arg == "--stderr" && i + 1 < argc) {
      std::cerr << argv[++i] << "\n";
    } else if (arg == "--ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (arg == "--padded") {
      padded = true;
    } else if (arg == "--linger") {
      linger = true;
    } else if (arg == "--fail-initialize") {
      fail_initialize = true;
    } else if (arg == "--exit-at-start") {
      std::cerr << "cannot start\n";
      return 5;
    }
  }
  std::cerr << std::flush;
  std::string line;
  while (std::getline(std::cin, line)) {
    Json message;
    try {
      message = kelvo_base::parse_json(line);
    } catch (const std::exception&) {
      continue;
    }
    const Json* id = message.find("id");
    const Json* method = message.find("method");
    if (id == nullptr || method == nullptr) continue;  // notifications
    const std::string& name = method->get_string();
    if (name == "initialize") {
      if (fail_initialize) {
        send(Json{{"jsonrpc", "2.0"}, {"id", *id}, {"error", Json{{"code", -32000}, {"message", "not today"}}}});
      } else {
        send(Json{{"jsonrpc", "2.0"},
                  {"id", *id},
                  {"result", Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}}});
      }
    } else if (name == "tools/list") {
      send(Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", tools_list()}});
    } else if (name == "tools/call") {
      const Json& params = message.at("params");
      const std::string& tool = params.at("name").get_string();
      const Json& args = params.at("arguments");
      if (tool == "echo") {
        send(Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", text_result(args.at("text").get_string())}});
      } else if (tool == "args") {
        send(Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", text_result(kelvo_base::to_json_string(args))}});
      } else if (tool == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(args.at("ms").as_u64().value_or(0)));
        send(Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", text_result("slow done")}});
      } else if (tool == "crash") {
        std::cerr << args.at("text").get_string() << "\n" << std::flush;
        return 3;
      } else if (tool == "ask") {
        send(Json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", args.at("method")}, {"params", Json::object()}});
        std::string reply;
        std::getline(std::cin, reply);
        send(Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", text_result(reply)}});
      } else if (tool == "spawn") {
        pid_t child = ::fork();
        if (child == 0) {
          ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
          ::_exit(127);
        }
        send(Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", text_result(std::to_string(child))}});
      } else {
        send(Json{{"jsonrpc", "2.0"}, {"id", *id}, {"error", Json{{"code", -32602}, {"message", "no such tool"}}}});
      }
    } else {
      send(Json{{"jsonrpc", "2.0"}, {"id", *id}, {"error", Json{{"code", -32601}, {"message", "unknown"}}}});
    }
  }
  // A server that outlives the end of its input, so that only signals stop it.
  if (linger) std::this_thread::sleep_for(std::chrono::seconds(300));
  return 0;
}
