/*
 * Runs one round of `claude` as a child process and turns its output into client events. start
 * finds the program, spawns it and returns a Session holding the event receiver, the running task
 * and a way to kill the process group. The task drives Live::run, which writes the initialize
 * request and the prompt to stdin, then reads JSON lines from stdout; each line becomes events or
 * an answer to a control request. The round ends at a result message, at the end of output or when
 * the receiver is gone. Meanwhile drain_stderr keeps the end of stderr for the error text.
 */
#include "kelvo_ext_claude_code/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_claude_code::client {

using kelvo_base::Json;
using kelvo_base::Task;
namespace ce = client_event;
namespace fs = std::filesystem;

namespace {

// How many bytes of stderr are kept for the message of a failed round; older output is discarded.
constexpr std::size_t kStderrTail = 4096;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// External servers are described so that claude connects to them itself. An in-process one is
// given only by name, and claude sends that name back in mcp_message requests, where sdk_server
// looks it up under the same map key.
Json mcp_config(const options::ClientOptions& options) {
  Json servers = Json::object();
  for (const auto& [name, server] : options.mcp_servers) {
    if (const auto* external = std::get_if<external_mcp::ServerConfig>(&server)) {
      servers[name] = external_mcp::to_claude_json(*external);
    } else {
      // Served by this process over the control protocol.
      servers[name] = Json{{"type", "sdk"}, {"name", name}};
    }
  }
  return Json{{"mcpServers", std::move(servers)}};
}

// The pointer leads into the given object and is valid only while that object lives unchanged. A
// value that is not an object, a missing key and a value that is not a string all give null.
const std::string* text_at(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? object.find(key) : nullptr;
  return value && value->is_string() ? &value->get_string() : nullptr;
}

// Copies the text, so unlike text_at the result may outlive the object.
std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  if (const std::string* text = text_at(object, key)) return *text;
  return std::nullopt;
}

// A JSON null counts as missing, so a caller's value_or default covers both cases.
std::optional<Json> member(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? object.find(key) : nullptr;
  if (!value || value->is_null()) return std::nullopt;
  return *value;
}

// The id is passed on as JSON, not as text, so it goes back with the type it came in.
Json control_success(const Json& request_id, Json response) {
  return Json{{"type", "control_response"},
              {"response", Json{{"subtype", "success"}, {"request_id", request_id}, {"response", std::move(response)}}}};
}

Json control_error(const Json& request_id, std::string message) {
  return Json{{"type", "control_response"},
              {"response", Json{{"subtype", "error"}, {"request_id", request_id}, {"error", std::move(message)}}}};
}

Json mcp_content_json(const tools::McpContent& content) {
  if (const auto* text = std::get_if<tools::mcp_content::Text>(&content)) {
    return Json{{"type", "text"}, {"text", text->text}};
  }
  const auto& image = std::get<tools::mcp_content::Image>(content);
  return Json{{"type", "image"}, {"data", image.data}, {"mimeType", image.mime_type}};
}

// One live `claude` and what the session task needs of it.
struct Live {
  // The pipes, the group watch and the stderr task are still empty after construction. start has
  // to fill them in before it spawns session_task, because run uses them at once.
  Live(options::ClientOptions o, kelvo_base::ChildProcess c, kelvo_base::UnboundedSender<ClientEvent> t)
      : options(std::move(o)), child(std::move(c)), tx(std::move(t)) {}

  // sdk_server hands out pointers into this, and they are held while tool handlers run, so the
  // server map must not change during a round.
  options::ClientOptions options;
  kelvo_base::ChildProcess child;
  // A claude that exits while a process it started holds its output open
  // would leave the round reading for good: that process is ended with it.
  kelvo_base::ChildGroupWatch group_watch;
  kelvo_base::PipeWriter stdin_pipe;
  kelvo_base::PipeReader stdout_pipe;
  kelvo_base::UnboundedSender<ClientEvent> tx;
  // Shared with drain_stderr, which runs as its own task; run reads the text only after joining
  // that task.
  std::shared_ptr<std::string> stderr_tail = std::make_shared<std::string>();
  std::optional<kelvo_base::JoinHandle<void>> stderr_task;
  // Input deltas carry only the block index, so the id is noted when the block starts. A later
  // block with the same index replaces the entry.
  std::map<std::string, std::string> tool_blocks;  // content-block index -> tool-use id
  // Tells a round that finished from a process that exited too early, whatever its exit status
  // was.
  bool result_seen = false;

  // The line feed ends the message for the reader. All writes are awaited one after another within
  // the session task, so two messages cannot mix on the pipe.
  Task<void> write(Json message) {
    std::string line = kelvo_base::to_json_string(message);
    line += '\n';
    auto writing = stdin_pipe.write_all(std::move(line));
    co_await std::move(writing);
  }

  void emit(ClientEvent event) { tx.send(std::move(event)); }

  // Gives null for an unknown name and also for an external server, which this process does not
  // serve.
  const tools::SdkMcpServer* sdk_server(std::string_view name) const {
    for (const auto& [server_name, server] : options.mcp_servers) {
      if (const auto* sdk = std::get_if<tools::SdkMcpServer>(&server); sdk && server_name == name) return sdk;
    }
    return nullptr;
  }

  // Answers one JSON-RPC message for an in-process server. The message is taken by value so that
  // id, which points into it, stays valid while a tool handler is awaited; the server is a
  // reference and has to outlive the call.
  Task<Json> mcp_answer(const tools::SdkMcpServer& server, Json message) {
    const Json* id = message.is_object() ? message.find("id") : nullptr;
    const std::string method = optional_text(message, "method").value_or("");
    const Json params = member(message, "params").value_or(Json::object());
    auto reply = [&](Json result) {
      Json out{{"jsonrpc", "2.0"}, {"result", std::move(result)}};
      if (id) out["id"] = *id;
      return out;
    };
    if (method == "initialize") {
      // The protocol version asked for is echoed back, with a fixed one only when the request
      // names none.
      co_return reply(Json{{"protocolVersion", optional_text(params, "protocolVersion").value_or("2024-11-05")},
                           {"capabilities", Json{{"tools", Json::object()}}},
                           {"serverInfo", Json{{"name", server.name}, {"version", server.version}}}});
    }
    if (method == "tools/list") {
      Json listed = Json::array();
      for (const auto& tool : server.tools) {
        listed.get_array().push_back(
            Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}});
      }
      co_return reply(Json{{"tools", std::move(listed)}});
    }
    if (method == "tools/call") {
      const std::string name = optional_text(params, "name").value_or("");
      for (const auto& tool : server.tools) {
        if (tool.name != name) continue;
        // Missing or null arguments reach the handler as an empty object, so it need not test for
        // their absence.
        auto calling = tool.handler(member(params, "arguments").value_or(Json::object()));
        tools::McpToolResult result = co_await std::move(calling);
        Json content = Json::array();
        for (const auto& c : result.content) content.get_array().push_back(mcp_content_json(c));
        co_return reply(Json{{"content", std::move(content)}, {"isError", result.is_error}});
      }
      // An unknown tool is reported as a failed tool result, not as a JSON-RPC error, so the text
      // arrives where a tool's output would.
      co_return reply(Json{{"content", Json::array({Json{{"type", "text"}, {"text", "unknown tool " + name}}})},
                           {"isError", true}});
    }
    // JSON-RPC expects no reply to a notification, but the control request that carried it still
    // gets an answer, so an empty result without an id is handed back.
    if (!id) co_return reply(Json::object());  // a notification
    // -32601 is the JSON-RPC code for a method that does not exist.
    Json error{{"jsonrpc", "2.0"}, {"id", *id}, {"error", Json{{"code", -32601}, {"message", "method not found"}}}};
    co_return error;
  }

  // Writes one answer under the request's own id on each path, unsupported subtypes included, so
  // that claude is not left waiting. The read loop awaits this call, so no further output is
  // handled while a tool handler runs.
  Task<void> control_request(Json message) {
    const Json request_id = member(message, "request_id").value_or(Json());
    const Json request = member(message, "request").value_or(Json::object());
    const std::string subtype = optional_text(request, "subtype").value_or("");
    if (subtype == "can_use_tool") {
      const std::string tool = optional_text(request, "tool_name").value_or("");
      // With no callback set the tool is allowed. The callback sees the tool's name but not its
      // input.
      const options::PermissionDecision decision =
          options.can_use_tool ? options.can_use_tool(tool) : options::PermissionDecision{true, {}};
      // Built in steps: a conditional over two braced objects trips a GCC 12
      // false maybe-uninitialized warning at -O3.
      Json answer = Json::object();
      answer["behavior"] = decision.allow ? "allow" : "deny";
      if (decision.allow) {
        // Allowing a tool sends its input back unchanged, as updatedInput is what the tool is to
        // run with.
        answer["updatedInput"] = member(request, "input").value_or(Json::object());
      } else {
        answer["message"] = decision.message;
      }
      auto writing = write(control_success(request_id, std::move(answer)));
      co_await std::move(writing);
      co_return;
    }
    if (subtype == "mcp_message") {
      const std::string name = optional_text(request, "server_name").value_or("");
      const tools::SdkMcpServer* server = sdk_server(name);
      if (!server) {
        auto writing = write(control_error(request_id, "unknown MCP server " + name));
        co_await std::move(writing);
        co_return;
      }
      auto answering = mcp_answer(*server, member(request, "message").value_or(Json::object()));
      Json answer = co_await std::move(answering);
      auto writing = write(control_success(request_id, Json{{"mcp_response", std::move(answer)}}));
      co_await std::move(writing);
      co_return;
    }
    auto writing = write(control_error(request_id, "unsupported control request " + subtype));
    co_await std::move(writing);
  }

  // Turns partial output into events as it arrives; event and delta kinds not named here are
  // ignored.
  void stream_event(const Json& event) {
    const std::string type = optional_text(event, "type").value_or("");
    const Json* index_value = event.is_object() ? event.find("index") : nullptr;
    // The index is kept as its JSON text, so index 1 becomes the key "1" and a missing index the
    // empty key.
    const std::string index = index_value ? kelvo_base::to_json_string(*index_value) : std::string();
    if (type == "message_start") {
      emit(ce::MessageStart{});
    } else if (type == "content_block_start") {
      const Json block = member(event, "content_block").value_or(Json::object());
      if (optional_text(block, "type") == "tool_use") {
        const std::string id = optional_text(block, "id").value_or("");
        tool_blocks[index] = id;
        // The input is not known yet, so it goes out empty and follows in ToolInputDelta events.
        // The complete assistant message may announce the same id again with its full input.
        emit(ce::ToolUse{id, optional_text(block, "name").value_or(""), Json::object()});
      }
    } else if (type == "content_block_delta") {
      const Json delta = member(event, "delta").value_or(Json::object());
      const std::string kind = optional_text(delta, "type").value_or("");
      if (kind == "text_delta") {
        emit(ce::TextDelta{optional_text(delta, "text").value_or("")});
      } else if (kind == "thinking_delta") {
        emit(ce::ThinkingDelta{optional_text(delta, "thinking").value_or("")});
      } else if (kind == "input_json_delta") {
        // Deltas of a block that did not start as tool_use have no id to report and are dropped.
        if (auto found = tool_blocks.find(index); found != tool_blocks.end()) {
          emit(ce::ToolInputDelta{found->second, optional_text(delta, "partial_json").value_or("")});
        }
      }
    }
  }

  // Joins all text blocks into one message that is sent after the tool uses, whatever their order
  // in the content. For text "a", a tool use and text "b", the events are ToolUse, then
  // AssistantMessage with "ab". The message goes out even with no text, since it also carries
  // usage and the stop reason.
  void assistant(const Json& message) {
    const Json body = member(message, "message").value_or(Json::object());
    std::string text;
    if (const Json* content = body.find("content"); content && content->is_array()) {
      for (const Json& block : content->get_array()) {
        const std::string type = optional_text(block, "type").value_or("");
        if (type == "text") {
          text += optional_text(block, "text").value_or("");
        } else if (type == "tool_use") {
          emit(ce::ToolUse{optional_text(block, "id").value_or(""), optional_text(block, "name").value_or(""),
                           member(block, "input").value_or(Json::object())});
        }
      }
    }
    emit(ce::AssistantMessage{std::move(text), member(body, "usage"), optional_text(message, "session_id"),
                              optional_text(body, "stop_reason")});
  }

  // Claude Code reports the results of its tools as user messages. Other blocks in them, and
  // content that is a plain string, give no event.
  void user(const Json& message) {
    const Json body = member(message, "message").value_or(Json::object());
    const Json* content = body.find("content");
    if (!content || !content->is_array()) return;
    for (const Json& block : content->get_array()) {
      if (optional_text(block, "type") != "tool_result") continue;
      const Json* error = block.find("is_error");
      emit(ce::ToolResult{optional_text(block, "tool_use_id").value_or(""), error && error->as_bool() == true,
                          member(block, "content")});
    }
  }

  // A failed round sends Error first and then Result as well, so usage and the session id still
  // arrive.
  void result(const Json& message) {
    result_seen = true;
    const Json* is_error = message.find("is_error");
    if (is_error && is_error->as_bool() == true) {
      std::string text = optional_text(message, "result").value_or("");
      // With an empty result and the subtype "error_max_turns" the text reads "Claude Code ended
      // with error_max_turns".
      if (text.empty()) text = "Claude Code ended with " + optional_text(message, "subtype").value_or("an error");
      emit(ce::Error{std::move(text)});
    }
    emit(ce::Result{member(message, "usage"), optional_text(message, "session_id"), optional_text(message, "stop_reason")});
  }

  // Handles one line; false once the session is over.
  Task<bool> line(std::string_view text) {
    if (kelvo_base::trim(text).empty()) co_return true;
    Json message;
    try {
      message = kelvo_base::parse_json(text);
    } catch (const std::exception& e) {
      // A line that cannot be parsed ends the round: the exception leaves run, and session_task
      // then kills the process group.
      throw ClientError(ErrorKind::JsonDecode, std::string("Claude Code sent a line that is not JSON: ") + e.what());
    }
    if (!message.is_object()) throw ClientError(ErrorKind::MessageParse, "Claude Code sent a message that is not an object");
    const std::string type = optional_text(message, "type").value_or("");
    if (type == "control_request") {
      auto handling = control_request(message);
      co_await std::move(handling);
    } else if (type == "stream_event") {
      stream_event(member(message, "event").value_or(Json::object()));
    } else if (type == "assistant") {
      assistant(message);
    } else if (type == "user") {
      user(message);
    } else if (type == "result") {
      result(message);
      // Nothing after the result is read, even if more lines are already in the buffer.
      co_return false;
    } else if (type == "rate_limit_event") {
      emit(ce::RateLimit{member(message, "rate_limit_info").value_or(Json::object())});
    } else if (type == "system" && optional_text(message, "subtype") == "conversation_reset") {
      emit(ce::ConversationReset{optional_text(message, "new_conversation_id").value_or(""),
                                 optional_text(message, "session_id").value_or("")});
    }
    // Message types not handled above are skipped without an error, among them the reply to the
    // initialize request. Reading goes on only while somebody still receives the events.
    co_return !tx.is_closed();
  }

  // Sends both opening messages without waiting for a reply in between, then handles output until
  // the round is over and collects the child. The steps after the loop depend on their order.
  Task<void> run(continuity::Prompt prompt) {
    auto initializing = write(Json{{"type", "control_request"},
                                   {"request_id", "kelvo-init"},
                                   {"request", Json{{"subtype", "initialize"}, {"hooks", Json()}}}});
    co_await std::move(initializing);
    auto prompting = write(user_message(prompt));
    co_await std::move(prompting);

    std::string buffer;
    std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
    std::array<char, 65536> chunk{};
    bool going = true;
    // Never passes options.max_answer_bytes, because the check comes before the addition; the
    // subtraction in that check therefore cannot fall below zero. With a limit of 100 and 90
    // received, a read of 10 bytes passes and one of 11 throws.
    std::uint64_t received = 0;
    while (going) {
      auto reading = stdout_pipe.read_some(chunk);
      const std::size_t n = co_await std::move(reading);
      if (n == 0) break;
      // Each message is bounded by the buffer, the round's total here: an
      // answer without end would otherwise fill memory and the thread's files.
      if (n > options.max_answer_bytes - received) {
        throw ClientError(ErrorKind::Other, "Claude Code answer exceeded " + std::to_string(options.max_answer_bytes) +
                                                " bytes (" + options::kMaxAnswerVariable +
                                                "); the stream was dropped");
      }
      received += n;
      buffer.append(chunk.data(), n);
      // Only the bytes read since the last look are searched: a long
      // message arrives in many reads, and searching it whole after each
      // one costs time that grows with the square of its length.
      std::size_t start = 0;
      // If "ab" is left over, scanned is 2. After reading "c\nd" the search starts at 2 and finds
      // the line feed at 3, the line "abc" is handled, and "d" stays with scanned at 1.
      for (std::size_t end; going && (end = buffer.find('\n', std::max(start, scanned))) != std::string::npos;
           start = end + 1) {
        // The line is a view into buffer and is in use across the wait, so buffer may not change
        // until the loop is done; handled lines are erased together afterwards.
        auto handling = line(std::string_view(buffer).substr(start, end - start));
        going = co_await std::move(handling);
      }
      buffer.erase(0, start);
      scanned = buffer.size();
      // Whole lines are gone by now, so the limit applies to the unfinished message that is left.
      if (buffer.size() > options.max_buffer_size) {
        throw ClientError(ErrorKind::JsonDecode, "Claude Code sent a message larger than the client accepts");
      }
    }
    // Closing stdin tells claude that no more input will come. Without it the process might keep
    // waiting for another message, and the wait below would not return.
    stdin_pipe.close();
    // Output may end without a final line feed; what is left is then handled as the last line,
    // unless the round was already over.
    if (going && !buffer.empty()) {
      auto handling = line(buffer);
      co_await std::move(handling);
    }
    if (!result_seen && tx.is_closed()) {
      child.kill_group();  // the stream was dropped: nobody reads this round
    }
    group_watch = {};  // before the child is reaped, which frees its pid
    auto waiting = child.wait();
    const kelvo_base::ExitStatus status = co_await std::move(waiting);
    // The end of stderr may arrive after stdout has closed, so the tail is complete only once this
    // task has finished.
    if (stderr_task) {
      auto joining = stderr_task->join();
      co_await std::move(joining);
    }
    if (!result_seen && !tx.is_closed()) {
      std::string text = "Claude Code exited before the end of the round";
      if (status.code) text += " with status " + std::to_string(*status.code);
      if (status.signal) text += " on signal " + std::to_string(*status.signal);
      // Exit status 1 with "bad option" on stderr gives "Claude Code exited before the end of the
      // round with status 1: bad option".
      if (const std::string tail(kelvo_base::trim(*stderr_tail)); !tail.empty()) text += ": " + tail;
      emit(ce::Error{text});
      throw ClientError(ErrorKind::Process, text);
    }
  }
};

// Reads to the end although only the tail is kept: if nobody emptied the pipe, claude would block
// on writing to stderr once it was full.
Task<void> drain_stderr(kelvo_base::PipeReader pipe, std::shared_ptr<std::string> tail) {
  std::array<char, 4096> chunk{};
  for (;;) {
    auto reading = pipe.read_some(chunk);
    const std::size_t n = co_await std::move(reading);
    if (n == 0) co_return;
    tail->append(chunk.data(), n);
    // A tail of 4096 bytes that grows by 100 loses its first 100.
    if (tail->size() > kStderrTail) tail->erase(0, tail->size() - kStderrTail);
  }
}

// Holds a reference to Live for the whole round. On failure it kills the process group, so nothing
// claude started keeps running, then reports the error on the channel and also throws, so both a
// reader of events and whoever joins the task learn of it.
Task<void> session_task(std::shared_ptr<Live> live, continuity::Prompt prompt) {
  try {
    auto running = live->run(std::move(prompt));
    co_await std::move(running);
  } catch (const ClientError& e) {
    live->child.kill_group();
    live->tx.send(ce::Error{e.what()});
    // Rethrown as it is, which keeps the error kind chosen where it was first thrown.
    throw;
  } catch (const std::exception& e) {
    live->child.kill_group();
    const std::string text = std::string("Claude Code session failed: ") + e.what();
    live->tx.send(ce::Error{text});
    // Failures from pipes, tool handlers and the like have no kind of their own here and are all
    // reported as Io.
    throw ClientError(ErrorKind::Io, text);
  }
}

}  // namespace

// An option that is not set adds no argument, which leaves the choice to claude's own default.
std::vector<std::string> claude_arguments(const options::ClientOptions& options) {
  // JSON lines in both directions are what Live::run reads and writes. The stdio permission tool
  // makes claude ask over the same pipes, which arrives as can_use_tool requests.
  std::vector<std::string> args{"--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
                                "--permission-prompt-tool", "stdio"};
  if (!options.model.empty()) args.insert(args.end(), {"--model", options.model});
  if (options.include_partial_messages) args.push_back("--include-partial-messages");
  if (options.strict_mcp_config) args.push_back("--strict-mcp-config");
  // Name and value form one argument, so an id that starts with a dash cannot be read as another
  // flag.
  if (options.resume) args.push_back("--resume=" + *options.resume);
  if (options.system_prompt) args.insert(args.end(), {"--system-prompt", *options.system_prompt});
  if (options.permission_mode) args.insert(args.end(), {"--permission-mode", std::string(wire_name(*options.permission_mode))});
  // A list that is set but empty still passes the flag, with nothing after the equals sign, which
  // differs from leaving it out.
  if (options.setting_sources) {
    std::vector<std::string> names;
    for (auto s : *options.setting_sources) names.emplace_back(wire_name(s));
    args.push_back("--setting-sources=" + join(names, ","));
  }
  if (options.effort) args.insert(args.end(), {"--effort", std::string(wire_name(*options.effort))});
  if (options.max_thinking_tokens) args.insert(args.end(), {"--max-thinking-tokens", std::to_string(*options.max_thinking_tokens)});
  if (!options.mcp_servers.empty()) args.insert(args.end(), {"--mcp-config", kelvo_base::to_json_string(mcp_config(options))});
  if (options.tools) args.insert(args.end(), {"--tools", join(*options.tools, ",")});
  if (options.allowed_tools) args.insert(args.end(), {"--allowedTools", join(*options.allowed_tools, ",")});
  return args;
}

// A configured path is used without a check, so a wrong one only shows when the process is
// spawned. Otherwise the first match on PATH wins.
std::string claude_program(const options::ClientOptions& options) {
  if (options.cli_path) return *options.cli_path;
  const char* path = std::getenv("PATH");
  for (std::string_view dir : kelvo_base::split(path ? path : "", ":")) {
    // An empty PATH entry stands for the current directory, as it does in a shell.
    const fs::path candidate = fs::path(dir.empty() ? std::string(".") : std::string(dir)) / "claude";
    std::error_code ec;
    // With the error code overload, a directory that cannot be read counts as no match instead of
    // throwing and ending the search.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw ClientError(ErrorKind::CliNotFound, "Claude Code CLI not found: install claude or set its cli_path");
}

// A text prompt is sent as a plain string, a prompt of blocks as an array in the same order, with
// images either inline as base64 or by URL.
Json user_message(const continuity::Prompt& prompt) {
  Json content;
  if (const auto* text = std::get_if<std::string>(&prompt)) {
    content = Json(*text);
  } else {
    content = Json::array();
    for (const auto& b : std::get<std::vector<continuity::block::Block>>(prompt)) {
      if (const auto* t = std::get_if<continuity::block::Text>(&b)) {
        content.get_array().push_back(Json{{"type", "text"}, {"text", t->text}});
      } else if (const auto* image = std::get_if<continuity::block::Base64Image>(&b)) {
        content.get_array().push_back(Json{
            {"type", "image"},
            {"source", Json{{"type", "base64"}, {"media_type", image->media_type}, {"data", image->data}}}});
      } else {
        // The last kind of block is not tested for: std::get throws if it is not an ImageUrl, so a
        // new kind needs its own branch before this one.
        content.get_array().push_back(Json{
            {"type", "image"}, {"source", Json{{"type", "url"}, {"url", std::get<continuity::block::ImageUrl>(b).url}}}});
      }
    }
  }
  return Json{{"type", "user"},
              {"session_id", ""},
              {"message", Json{{"role", "user"}, {"content", std::move(content)}}},
              {"parent_tool_use_id", Json()}};
}

// A missing program or a failed spawn throws from here, before there is a Session. Later failures
// come through the event channel and the task.
Session start(const kelvo_base::Executor& executor, options::ClientOptions options, continuity::Prompt prompt) {
  kelvo_base::ProcessOptions process;
  process.program = claude_program(options);
  process.args = claude_arguments(options);
  if (options.cwd) process.cwd = fs::path(*options.cwd);
  process.env = options.env;
  process.pipe_stdin = true;
  // The call in place lets child be initialized directly from spawn while errors are still
  // translated.
  kelvo_base::ChildProcess child = [&] {
    try {
      return kelvo_base::ChildProcess::spawn(executor, process);
    } catch (const kelvo_base::Error& e) {
      // With a configured path the failure is put down to the process; without one it counts as
      // claude not being found.
      throw ClientError(options.cli_path ? ErrorKind::Process : ErrorKind::CliNotFound, e.what());
    }
  }();
  auto [tx, rx] = kelvo_base::unbounded_channel<ClientEvent>();
  // options is moved away here, so everything that reads it, the error handling of the spawn
  // included, has to come before.
  auto live = std::make_shared<Live>(std::move(options), std::move(child), std::move(tx));
  live->group_watch = kelvo_base::ChildGroupWatch::start(executor, live->child);
  live->stdin_pipe = live->child.take_stdin();
  live->stdout_pipe = live->child.take_stdout();
  // Runs as a separate task so that stderr is emptied while the session task waits on stdout.
  live->stderr_task = kelvo_base::spawn(executor, drain_stderr(live->child.take_stderr(), live->stderr_tail));
  auto task = kelvo_base::spawn(executor, session_task(live, std::move(prompt)));
  // The kill function holds only a weak reference, so a Session that is kept around does not keep
  // the child and its pipes alive. Once Live is gone, calling it does nothing.
  std::weak_ptr<Live> weak = live;
  return Session{std::move(rx), std::move(task), [weak] {
                   if (auto held = weak.lock()) held->child.kill_group();
                 }};
}

}  // namespace kelvo_ext_claude_code::client
