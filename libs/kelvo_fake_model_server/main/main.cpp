// kelvo-fake-model-server: the loopback fake model server as a program, for
// tests that run kelvo as a child process.
//
//   kelvo-fake-model-server [--reply-text TEXT] [--script PATH [--script-mode shared|conversation]]
//                           [--port-file PATH] [--record PATH] [--tunnel-tls HOSTS --ca-file PATH]
//                           [--keep-bodies yes|no] [--record-sizes PATH]
//
// Prints "listening on http://127.0.0.1:<port>" on its first line, answers
// every request with the dialect reply for its path, appends each request as
// a JSON line to the --record file, and exits on SIGTERM or SIGINT.
//
// --script names a file of JSON lines, one answer each, {"text": "..."},
// {"text_bytes": N, "delta_bytes": D} (N bytes of text in deltas of D) or
// {"tool": "name", "arguments": {...}} (with "fill_bytes": N, the arguments'
// member "fill_key", default "content", is N bytes of text; with
// "arguments_delta_bytes": D a Responses call also streams its arguments in
// deltas of D and repeats them in their done event; with
// "output_listed": false a text's completed Responses answer lists no
// output), played in turn for
// ".../chat/completions" (and the texts also for ".../responses",
// ".../messages" and Gemini's "...:streamGenerateContent", each in its own
// dialect; a tool line also for Responses, Anthropic Messages and Gemini,
// Gemini's after the text of its "text" or "text_bytes" if it has one) and from the first again after the last, so that
// every run of a client that asks as many rounds as the script has lines
// gets the same conversation. With --script-mode conversation each request
// gets the line its own conversation has reached (the answers it already
// holds, counted from its "assistant" messages, from the first again after
// the last), so that many clients asking at once each get the whole script.
//
// --keep-bodies no keeps no copy of the requests' bodies in memory (the
// --record file still gets them whole): a bench's long run then costs the
// server the same at its last request as at its first.
//
// --record-sizes appends each request's body size in bytes (as received)
// as a line of its own: what a bench needs of a long run's requests, whose
// bodies whole would fill the disk.
//
// --tunnel-tls makes it an HTTPS proxy for the comma-separated HOSTS: plain
// HTTP outside, TLS inside each CONNECT tunnel with a fresh certificate for
// those hosts, whose authority goes to the --ca-file, so that a client run
// with HTTPS_PROXY and SSL_CERT_FILE naming them talks to a provider's real
// host name and reaches this server.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

int usage() {
  std::fprintf(stderr,
               "usage: kelvo-fake-model-server [--reply-text TEXT] [--script PATH [--script-mode shared|conversation]]"
               " [--port-file PATH] [--record PATH] [--tunnel-tls HOSTS --ca-file PATH] [--keep-bodies yes|no]\n");
  return 2;
}

// One line of the script: a text answer (whole, or in deltas of `delta`
// bytes) or one tool call.
struct ScriptStep {
  std::string text;
  std::optional<std::size_t> delta;
  std::string tool;
  kelvo_base::Json arguments;
  std::string call_id;
  std::optional<std::size_t> arguments_delta;
  bool list_output = true;
  // Over the Responses WebSocket, the messages after the call's are first
  // answered with these, in turn: "stale" (its previous response is not
  // found) or "close" (a close frame).
  std::vector<std::string> after_call;
};

// `bytes` bytes of text in lines of 80.
std::string filler_text(std::uint64_t bytes) {
  static constexpr std::string_view kLine =
      "the quick brown fox jumps over the lazy dog while the model keeps on talking..\n";
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) text.append(kLine.substr(0, std::min<std::size_t>(kLine.size(), bytes - text.size())));
  return text;
}

// The script's answers; throws with the line number on a line it cannot read.
std::vector<ScriptStep> read_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<ScriptStep> steps;
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      const kelvo_base::Json step = kelvo_base::parse_json(line);
      ScriptStep out;
      if (step.contains("text_bytes")) {
        // A long answer without a long script line: that many bytes of
        // text (lines of 80) in deltas of "delta_bytes" (default 4096).
        const std::uint64_t bytes = step.at("text_bytes").as_u64().value_or(0);
        out.delta = step.contains("delta_bytes") ? step.at("delta_bytes").as_u64().value_or(4096) : 4096;
        out.text = filler_text(bytes);
      } else if (step.contains("text")) {
        out.text = step.at("text").get_string();
      } else if (!step.contains("tool")) {
        throw std::runtime_error("expected \"text\" or \"tool\"");
      }
      // Over Responses: the completed response lists no output.
      if (const auto* listed = step.find("output_listed"); listed != nullptr && listed->as_bool() == false) {
        out.list_output = false;
      }
      if (step.contains("tool")) {
        out.call_id = "call_" + std::to_string(number);
        out.tool = step.at("tool").get_string();
        out.arguments = step.contains("arguments") ? step.at("arguments") : kelvo_base::Json::object();
        if (step.contains("fill_bytes")) {
          // Huge arguments without a huge script line: the string member
          // "fill_key" (default "content") of that many bytes of text.
          const std::string key = step.contains("fill_key") ? step.at("fill_key").get_string() : "content";
          out.arguments[key] = filler_text(step.at("fill_bytes").as_u64().value_or(0));
        }
        if (const auto* delta = step.find("arguments_delta_bytes")) {
          out.arguments_delta = delta->as_u64().value_or(4096);
        }
        if (const auto* after = step.find("websocket_after_call")) {
          for (const auto& answer : after->get_array()) {
            const std::string& name = answer.get_string();
            if (name != "stale" && name != "close") throw std::runtime_error("expected \"stale\" or \"close\"");
            out.after_call.push_back(name);
          }
        }
      }
      steps.push_back(std::move(out));
    } catch (const std::exception& e) {
      throw std::runtime_error(path + " line " + std::to_string(number) + ": " + e.what());
    }
  }
  if (steps.empty()) throw std::runtime_error(path + " holds no answer");
  return steps;
}

enum class Dialect : std::uint8_t { ChatCompletions, Responses, ResponsesWebSocket, Anthropic, Gemini };

// The dialect a scripted answer is played in, by the request's path; none
// for a path the script does not answer (models, images, other WebSockets).
std::optional<Dialect> script_dialect(const kelvo_fake_model_server::RecordedRequest& request) {
  const std::string path = request.path();
  if (path.ends_with("/chat/completions")) return Dialect::ChatCompletions;
  if (request.header("upgrade")) {
    if (path.ends_with("/responses")) return Dialect::ResponsesWebSocket;
    return std::nullopt;
  }
  if (path.ends_with("/responses")) return Dialect::Responses;
  if (path.ends_with("/messages")) return Dialect::Anthropic;
  if (path.find(":streamGenerateContent") != std::string::npos) return Dialect::Gemini;
  return std::nullopt;
}

kelvo_fake_model_server::ScriptedResponse play(const ScriptStep& step, Dialect dialect) {
  namespace fake = kelvo_fake_model_server;
  if (!step.tool.empty()) {
    if (dialect == Dialect::ChatCompletions) return fake::chat_completions_tool_call(step.call_id, step.tool, step.arguments);
    if (dialect == Dialect::Responses) {
      return fake::responses_tool_call(step.call_id, step.tool, step.arguments, "fake-model", step.arguments_delta);
    }
    if (dialect == Dialect::ResponsesWebSocket) {
      auto r = fake::responses_websocket_tool_call(step.call_id, step.tool, step.arguments, "fake-model",
                                                   step.arguments_delta);
      for (const std::string& answer : step.after_call) {
        r.websocket_exchanges->push_back(
            {answer == "close" ? std::string(fake::kWebSocketClose)
                               : R"({"type":"error","error":{"code":"previous_response_not_found",)"
                                 R"("message":"Previous response not found."}})"});
      }
      return r;
    }
    if (dialect == Dialect::Anthropic) return fake::anthropic_tool_use(step.call_id, step.tool, step.arguments);
    if (dialect == Dialect::Gemini) {
      return fake::gemini_function_call(step.text, step.delta.value_or(step.text.size()), step.call_id, step.tool,
                                        step.arguments);
    }
    return fake::ScriptedResponse::text(
        501,
        R"({"error":{"message":"the script's tool lines are played over Chat Completions, Responses, )"
        R"(Anthropic Messages and Gemini only",)"
        R"("type":"not_implemented"}})");
  }
  const std::size_t delta = step.delta.value_or(step.text.size());
  switch (dialect) {
    case Dialect::ChatCompletions:
      return step.delta ? fake::chat_completions_deltas(step.text, delta) : fake::chat_completions_text(step.text);
    case Dialect::Responses:
      return fake::responses_deltas(step.text, delta, "fake-model", step.list_output);
    case Dialect::ResponsesWebSocket:
      return fake::responses_websocket_deltas(step.text, delta, "fake-model", step.list_output);
    case Dialect::Anthropic: return fake::anthropic_deltas(step.text, delta);
    case Dialect::Gemini: return fake::gemini_deltas(step.text, delta);
  }
  return fake::chat_completions_text(step.text);
}

}  // namespace

int main(int argc, char** argv) {
  kelvo_fake_model_server::FakeServerOptions options;
  std::string port_file;
  std::string record_path;
  std::string sizes_path;
  std::string script_path;
  std::string tunnel_hosts;
  std::string ca_file;
  bool per_conversation = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--reply-text") {
      options.reply_text = argv[++i];
    } else if (arg == "--script") {
      script_path = argv[++i];
    } else if (arg == "--script-mode") {
      const std::string mode = argv[++i];
      if (mode != "shared" && mode != "conversation") return usage();
      per_conversation = mode == "conversation";
    } else if (arg == "--port-file") {
      port_file = argv[++i];
    } else if (arg == "--record") {
      record_path = argv[++i];
    } else if (arg == "--record-sizes") {
      sizes_path = argv[++i];
    } else if (arg == "--tunnel-tls") {
      tunnel_hosts = argv[++i];
    } else if (arg == "--ca-file") {
      ca_file = argv[++i];
    } else if (arg == "--keep-bodies") {
      const std::string keep = argv[++i];
      if (keep != "yes" && keep != "no") return usage();
      options.keep_request_bodies = keep == "yes";
    } else {
      return usage();
    }
  }
  if (tunnel_hosts.empty() != ca_file.empty()) return usage();
  if (!tunnel_hosts.empty()) {
    std::vector<std::string> hosts;
    for (std::size_t at = 0; at <= tunnel_hosts.size();) {
      const std::size_t comma = std::min(tunnel_hosts.find(',', at), tunnel_hosts.size());
      if (comma > at) hosts.push_back(tunnel_hosts.substr(at, comma - at));
      at = comma + 1;
    }
    const auto certificates = kelvo_fake_model_server::make_test_certificates(hosts);
    options.certificate_pem = certificates.certificate_pem;
    options.private_key_pem = certificates.private_key_pem;
    options.tls_inside_tunnel = true;
    std::ofstream out(ca_file);
    out << certificates.ca_pem;
    if (!out.flush()) {
      std::fprintf(stderr, "kelvo-fake-model-server: cannot write %s\n", ca_file.c_str());
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::vector<ScriptStep> script;
  if (!script_path.empty()) {
    try {
      script = read_script(script_path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvo-fake-model-server: %s\n", e.what());
      return 2;
    }
  }

  kelvo_fake_model_server::FakeModelServer server(options);
  std::atomic<std::size_t> next_step{0};
  if (!script.empty()) {
    server.set_fallback([&](const kelvo_fake_model_server::RecordedRequest& request) {
      const std::optional<Dialect> dialect = script_dialect(request);
      if (!dialect) return kelvo_fake_model_server::default_reply(request, options.reply_text);
      const std::size_t step =
          per_conversation ? kelvo_fake_model_server::conversation_round(request) : next_step.fetch_add(1);
      return play(script[step % script.size()], *dialect);
    });
  }
  std::mutex record_mutex;
  if (!record_path.empty() || !sizes_path.empty()) {
    server.on_request([&](const kelvo_fake_model_server::RecordedRequest& request) {
      std::lock_guard lock(record_mutex);
      if (!record_path.empty()) {
        std::ofstream out(record_path, std::ios::app);
        out << kelvo_base::to_json_string(kelvo_fake_model_server::recorded_request_json(request)) << "\n";
      }
      if (!sizes_path.empty()) {
        std::ofstream out(sizes_path, std::ios::app);
        out << request.raw_body.size() << "\n";
      }
    });
  }
  if (!port_file.empty()) {
    std::ofstream out(port_file);
    out << server.port() << "\n";
  }
  std::cout << "listening on " << server.base_url() << std::endl;

  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.stop();
  if (!record_path.empty()) {
    // What arrived over WebSockets, after the requests: a message is a request too.
    std::ofstream out(record_path, std::ios::app);
    for (const std::string& message : server.websocket_messages()) {
      out << kelvo_base::to_json_string(kelvo_base::Json{{"websocket_message", message}}) << "\n";
    }
  }
  return 0;
}
