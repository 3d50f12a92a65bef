/*
 * Turns Codex's loosely typed JSON into the backend's own records: a thread becomes a snapshot of
 * turns and items, a live tool item becomes a started or completed event, and an approval request
 * becomes text for a person to read. The small lookup helpers at the top carry the leniency,
 * giving null, nothing or an empty array where a member is absent or of the wrong kind, so the
 * mappers above them need no checks of their own. No state is kept between calls.
 */
#include "kelvo_ext_codex_backend/mapping.hpp"

namespace kelvo_ext_codex_backend::mapping {

namespace be = kelvo_api::backend;
namespace ev = kelvo_api::backend::backend_event;
namespace hi = kelvo_api::backend::history_item;
using kelvo_base::Json;

namespace {

// Gives a pointer into the value itself, so it is good only while that value lives and stays
// unchanged.
const std::string* text(const Json& value, std::string_view key) {
  const Json* member = value.is_object() ? value.find(key) : nullptr;
  return member ? member->if_string() : nullptr;
}

std::optional<std::string> optional_text(const Json& value, std::string_view key) {
  const std::string* t = text(value, key);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

std::optional<std::int64_t> integer(const Json& value, std::string_view key) {
  const Json* member = value.is_object() ? value.find(key) : nullptr;
  return member ? member->as_i64() : std::nullopt;
}

// The shared empty array lets this return a reference in every case, so callers can loop over the
// result directly and simply run zero times.
const kelvo_base::JsonArray& array(const Json& value, std::string_view key) {
  static const kelvo_base::JsonArray kEmpty;
  const Json* member = value.is_object() ? value.find(key) : nullptr;
  const kelvo_base::JsonArray* items = member ? member->if_array() : nullptr;
  return items ? *items : kEmpty;
}

// The same five types are named in tool_event; a type added to one list only would show live but
// not in history, or the reverse.
bool is_history_tool(std::string_view type) {
  return type == "commandExecution" || type == "fileChange" || type == "mcpToolCall" || type == "webSearch" ||
         type == "collabAgentToolCall";
}

}  // namespace

std::string string_at(const Json& value, std::string_view member) {
  const std::string* t = text(value, member);
  return t ? *t : std::string();
}

be::BackendThreadSnapshot snapshot_from_thread(const Json& thread) {
  be::BackendThreadSnapshot snapshot;
  snapshot.preview = string_at(thread, "preview");
  snapshot.workspace = string_at(thread, "cwd");
  for (const Json& element : array(thread, "turns")) {
    const std::string* id = text(element, "id");
    // Without an id a turn could not be steered, interrupted or matched later, so it is left out
    // with all its items.
    if (!id) continue;
    be::BackendHistoryTurn turn;
    turn.id = *id;
    turn.status = string_at(element, "status");
    turn.started_at = integer(element, "startedAt");
    turn.completed_at = integer(element, "completedAt");
    for (const Json& item : array(element, "items")) {
      if (auto mapped = history_item(item)) turn.items.push_back(std::move(*mapped));
    }
    snapshot.turns.push_back(std::move(turn));
  }
  snapshot.name = optional_text(thread, "name");
  snapshot.parent_thread_id = optional_text(thread, "parentThreadId");
  // Thread times fall back to 0, while the turn times above stay empty when unknown.
  snapshot.created_at = integer(thread, "createdAt").value_or(0);
  snapshot.updated_at = integer(thread, "updatedAt").value_or(0);
  return snapshot;
}

std::optional<be::BackendHistoryItem> history_item(const Json& item) {
  const std::string* id = text(item, "id");
  const std::string* type = text(item, "type");
  if (!id || !type) return std::nullopt;
  if (*type == "userMessage") {
    std::string joined;
    // A flag and not joined.empty() decides on the separator, so an empty first part still counts:
    // "" and "b" give "\nb". Parts without text, such as images, add neither text nor a line
    // break.
    bool first = true;
    for (const Json& part : array(item, "content")) {
      const std::string* t = text(part, "text");
      if (!t) continue;
      if (!first) joined += '\n';
      joined += *t;
      first = false;
    }
    return hi::User{*id, std::move(joined), {}};
  }
  if (*type == "agentMessage") return hi::Agent{*id, string_at(item, "text")};
  if (is_history_tool(*type)) {
    hi::Tool tool;
    tool.id = *id;
    const std::string* command = text(item, "command");
    // The name is the command if there is one, else the tool, else the item's type, so a web
    // search with neither is called "webSearch".
    const std::string* name = command ? command : text(item, "tool");
    tool.name = name ? *name : *type;
    tool.status = string_at(item, "status");
    tool.output = optional_text(item, "aggregatedOutput");
    // Only a missing aggregatedOutput leads to the second member; an empty string there counts as
    // output and is kept.
    if (!tool.output) tool.output = optional_text(item, "output");
    return tool;
  }
  // Types not mapped above keep their whole JSON, so nothing of them is lost to the reader of the
  // history.
  return hi::Other{*id, item};
}

std::optional<be::BackendEvent> tool_event(const Json& item, bool completed) {
  const std::string* type = text(item, "type");
  if (!type) return std::nullopt;
  std::string name;
  if (*type == "commandExecution") {
    const std::string* command = text(item, "command");
    name = command ? *command : "Command";
  } else if (*type == "fileChange") {
    name = "File changes";
  } else if (*type == "mcpToolCall") {
    const std::string* tool = text(item, "tool");
    name = tool ? *tool : "MCP tool";
  } else if (*type == "webSearch") {
    name = "Web search";
  } else if (*type == "collabAgentToolCall") {
    name = "Agent";
  } else {
    return std::nullopt;
  }
  // Unlike history_item, a missing id does not drop the item here; the event carries an empty id.
  std::string id = string_at(item, "id");
  if (!completed) return ev::ToolStarted{std::move(id), std::move(name), std::nullopt};
  const std::string* status_text = text(item, "status");
  // A command "ls" without a status gives the summary "ls: done". Only the exact status "failed"
  // marks the event as failed.
  const std::string status = status_text ? *status_text : "done";
  std::string summary = name + ": " + status;
  return ev::ToolCompleted{std::move(id), std::move(name), std::move(summary), status == "failed"};
}

std::string approval_description(std::string_view method, const Json& params) {
  std::string out;
  if (method == "item/commandExecution/requestApproval") {
    out = "Codex requests command approval:";
  } else if (method == "item/permissions/requestApproval") {
    out = "Codex requests additional permissions:";
  } else {
    out = "Codex requests file-change approval:";
  }
  if (const Json* network = params.is_object() ? params.find("networkApprovalContext") : nullptr) {
    const std::string* protocol = text(*network, "protocol");
    const std::string* host = text(*network, "host");
    // Missing parts get placeholders: a context with only the host "example" reads "Network:
    // network example".
    out += "\nNetwork: " + (protocol ? *protocol : std::string("network")) + " " +
           (host ? *host : std::string("unknown host"));
  }
  // The array fixes the order of the lines, and each key doubles as its label. Members that are
  // absent or not text add no line.
  for (const char* key : {"command", "cwd", "reason", "grantRoot"}) {
    if (const std::string* t = text(params, key)) out += "\n" + std::string(key) + ": " + *t;
  }
  if (const Json* permissions = params.is_object() ? params.find("permissions") : nullptr) {
    // Permissions are structured, so they are shown as raw JSON; whoever approves sees just what
    // record_request would grant.
    out += "\npermissions: " + kelvo_base::to_json_string(*permissions);
  }
  return out;
}

}  // namespace kelvo_ext_codex_backend::mapping
