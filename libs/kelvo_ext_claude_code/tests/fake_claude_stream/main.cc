// A scripted stream-JSON `claude` for the engine's tests. It logs its
// arguments and every line it reads under $KELVO_FAKE_CLAUDE_LOG, answers
// the prompt by what it contains, and asks for permissions and tool calls
// over the control protocol as Claude Code does.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"

using kelvo_base::Json;

namespace {

// An unset variable reads as empty, which log() takes as logging switched off.
std::string log_dir() {
  const char* dir = std::getenv("KELVO_FAKE_CLAUDE_LOG");
  return dir ? dir : "";
}

// Opens, appends and closes for each line, so what was logged is in the file even if the program
// exits straight afterwards. Several runs add to the same file.
void log(const char* file, const std::string& line) {
  if (log_dir().empty()) return;
  std::ofstream out(log_dir() + "/" + file, std::ios::app);
  out << line << '\n';
}

// One message per line, flushed at once: output to a pipe is buffered, and the client would wait
// for a message while this program waits for the reply.
void send(const Json& message) {
  std::cout << kelvo_base::to_json_string(message) << '\n' << std::flush;
}

// The end of input ends the whole program with status 0, also from inside ask(), so a client that
// closes the pipe leaves no process waiting. Lines are logged before they are parsed.
Json read_message() {
  std::string line;
  if (!std::getline(std::cin, line)) std::exit(0);
  log("stdin", line);
  return kelvo_base::parse_json(line);
}

// Shared by control requests and JSON-RPC messages, so the numbers do not repeat between them.
// After two permission requests the first mcp() call uses 3 for its message and "req-4" for the
// request around it.
int next_request = 0;

// Asks the client and gives its answer's inner response.
Json ask(Json request) {
  const std::string id = "req-" + std::to_string(++next_request);
  send(Json{{"type", "control_request"}, {"request_id", id}, {"request", std::move(request)}});
  for (;;) {
    // Messages that do not answer this request are logged and dropped, so requests must be made
    // one after another.
    Json reply = read_message();
    if (reply.find("type") && reply.at("type").get_string() == "control_response") {
      const Json& response = reply.at("response");
      if (response.at("request_id").get_string() == id) {
        // A failure is returned as an object holding "error" and none of the fields a caller
        // expects from a success.
        if (response.at("subtype").get_string() != "success") return Json{{"error", response.at("error")}};
        return response.at("response");
      }
    }
  }
}

// Wraps a JSON-RPC message in a control request to the server "kelvo". It returns the complete
// JSON-RPC reply, so callers still have to go through "result".
Json mcp(const char* method, Json params) {
  Json message{{"jsonrpc", "2.0"}, {"id", ++next_request}, {"method", method}, {"params", std::move(params)}};
  return ask(Json{{"subtype", "mcp_message"}, {"server_name", "kelvo"}, {"message", std::move(message)}})
      .at("mcp_response");
}

void text_delta(const std::string& text) {
  send(Json{{"type", "stream_event"},
            {"event", Json{{"type", "content_block_delta"},
                           {"index", 0},
                           {"delta", Json{{"type", "text_delta"}, {"text", text}}}}}});
}

// Sends the text twice, as a delta and as the complete message, which is how a client receives
// partial messages. The stop reason is in the assistant message alone; the result message that
// follows ends the round.
void answer(const std::string& session, const std::string& text) {
  text_delta(text);
  send(Json{{"type", "assistant"},
            {"session_id", session},
            {"message", Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                             {"stop_reason", "end_turn"},
                             {"usage", Json{{"input_tokens", 10}, {"output_tokens", 5}}}}}});
  send(Json{{"type", "result"},
            {"subtype", "success"},
            {"is_error", false},
            {"session_id", session},
            {"usage", Json{{"input_tokens", 10}, {"output_tokens", 5}}}});
}

}  // namespace

int main(int argc, char** argv) {
  std::string session = "fake-session-1";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    log("args", arg);
    // Recognises the one-argument form; the prefix is 9 characters long. Keeping the given id
    // makes a resumed round report the same session.
    if (arg.rfind("--resume=", 0) == 0) session = arg.substr(9);
  }
  // The first line must be the client's initialize request, because its request_id is echoed in
  // the reply. The user message is expected straight after.
  Json init = read_message();
  send(Json{{"type", "control_response"},
            {"response", Json{{"subtype", "success"}, {"request_id", init.at("request_id")}, {"response", Json::object()}}}});
  Json user = read_message();
  const Json& content = user.at("message").at("content");
  // The content may be a plain string or a list of blocks; for a list, the first block has to be
  // the text.
  const std::string prompt = content.is_string() ? content.get_string() : content[0].at("text").get_string();
  send(Json{{"type", "system"}, {"subtype", "init"}, {"session_id", session}});

  // The words are tried in order and with their case, so a prompt containing both "crash" and
  // "tool" crashes. No result message is sent before the exit.
  if (prompt.find("crash") != std::string::npos) {
    std::fprintf(stderr, "fatal: bad ANTHROPIC_API_KEY\n");
    return 3;
  }
  if (prompt.find("outside") != std::string::npos) {
    // A tool of an external server the configuration named ("docs").
    Json decided = ask(Json{{"subtype", "can_use_tool"}, {"tool_name", "mcp__docs__search"},
                            {"input", Json{{"query", "x"}}}});
    std::string said = "outside=" + decided.at("behavior").get_string();
    // The message is optional, so an answer without one leaves just the behavior.
    if (const Json* message = decided.find("message")) said += " " + message->get_string();
    answer(session, said);
    return 0;
  }
  if (prompt.find("tool") != std::string::npos) {
    Json allowed = ask(Json{{"subtype", "can_use_tool"}, {"tool_name", "mcp__kelvo__Bash"},
                            {"input", Json{{"command", "echo hi"}}}});
    // Asks for the plain "Bash", not the one of the "kelvo" server, to obtain a refusal whose text
    // goes into the answer.
    Json denied = ask(Json{{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", Json::object()}});
    mcp("initialize", Json{{"protocolVersion", "2025-06-18"}});
    Json listed = mcp("tools/list", Json::object());
    // Announces the tool use before the call itself, so the client sees an assistant message about
    // a tool that the runtime runs.
    send(Json{{"type", "assistant"},
              {"session_id", session},
              {"message", Json{{"content", Json::array({Json{{"type", "tool_use"}, {"id", "tu-1"},
                                                             {"name", "mcp__kelvo__Bash"},
                                                             {"input", Json{{"command", "echo hi"}}}}})}}}});
    // The arguments are an array here, although the announcement above gave an object, to exercise
    // their conversion.
    Json called = mcp("tools/call", Json{{"name", "Bash"}, {"arguments", Json::array({"echo", "hi"})}});
    std::string tool_text;
    for (const Json& c : called.at("result").at("content").get_array()) tool_text += c.at("text").get_string();
    std::string names;
    // Each name is followed by a comma, so a single tool reads "Bash,".
    for (const Json& t : listed.at("result").at("tools").get_array()) names += t.at("name").get_string() + ",";
    answer(session, "allowed=" + allowed.at("behavior").get_string() + " denied=" +
                        denied.at("message").get_string() + " tools=" + names + " ran: " + tool_text);
    return 0;
  }
  answer(session, "Hello from claude: " + prompt);
  return 0;
}
