// The project's hooks file: `.kelvo/hooks.json`, else `.codex/hooks.json`,
// in the workspace root. It attaches handlers to eleven hook events; each
// event holds matcher groups whose optional "matcher" (a regular
// expression searched in the event's target) selects them.
//
//   auto picked = matching_handlers(workspace_root, "PreToolUse", "shell");
//   report_matcher_problems(bus, ids, "PreToolUse", picked);
//   for (const auto& handler : picked.handlers) ... run_handler ...
//
// The file is re-read only when its size, modification time or inode
// changes. A file that does not parse turns hooks off and is reported once
// per change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_core/event_bus.hpp"

namespace kelvo_core::hooks {

namespace handler {

struct Command {
  std::string command;
  std::optional<std::string> command_windows;  // kept, not used here
  std::optional<std::uint64_t> timeout;        // seconds; 10 when absent
  std::optional<std::string> status_message;
  bool async = false;
  std::optional<std::uint64_t> additional_context_limit;  // bytes of output kept
  friend bool operator==(const Command&, const Command&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Command>) {
  using kelvo_base::field;
  return kelvo_base::record<Command>(
             "HookHandler::Command", field("command", &Command::command),
             field("commandWindows", &Command::command_windows).skip_if_absent().also_reads("command_windows"),
             field("timeout", &Command::timeout).skip_if_absent(),
             field("statusMessage", &Command::status_message).skip_if_absent(),
             field("async", &Command::async).with_default(),
             field("additionalContextLimit", &Command::additional_context_limit).skip_if_absent())
      .struct_variant()
      .objects_only();
}

struct McpTool {
  std::string server;
  std::string tool;
  kelvo_base::Json input = kelvo_base::Json::object();
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> status_message;
  friend bool operator==(const McpTool&, const McpTool&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<McpTool>) {
  using kelvo_base::field;
  return kelvo_base::record<McpTool>("HookHandler::McpTool", field("server", &McpTool::server),
                                     field("tool", &McpTool::tool), field("input", &McpTool::input).with_default(),
                                     field("timeout", &McpTool::timeout).skip_if_absent(),
                                     field("statusMessage", &McpTool::status_message).skip_if_absent())
      .struct_variant()
      .objects_only();
}

struct Prompt {
  std::optional<std::string> prompt;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Prompt>) {
  return kelvo_base::record<Prompt>("HookHandler::Prompt",
                                    kelvo_base::field("prompt", &Prompt::prompt).skip_if_absent())
      .struct_variant()
      .objects_only();
}

struct Agent {
  std::optional<std::string> prompt;
  friend bool operator==(const Agent&, const Agent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Agent>) {
  return kelvo_base::record<Agent>("HookHandler::Agent", kelvo_base::field("prompt", &Agent::prompt).skip_if_absent())
      .struct_variant()
      .objects_only();
}

// Tagged by "type": "command", "mcp_tool", "prompt", "agent". Declared in
// this namespace so that the JSON codec finds it by argument lookup.
using HookHandler = std::variant<Command, McpTool, Prompt, Agent>;
constexpr auto json_variant(kelvo_base::JsonTag<HookHandler>) {
  return kelvo_base::internally_tagged<HookHandler>("HookHandler", "type", {"command", "mcp_tool", "prompt", "agent"});
}

}  // namespace handler

using handler::HookHandler;

struct MatcherGroup {
  std::optional<std::string> matcher;
  std::vector<HookHandler> hooks;
  friend bool operator==(const MatcherGroup&, const MatcherGroup&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MatcherGroup>) {
  using kelvo_base::field;
  return kelvo_base::record<MatcherGroup>("MatcherGroup", field("matcher", &MatcherGroup::matcher).skip_if_absent(),
                                          field("hooks", &MatcherGroup::hooks).with_default())
      .deny_unknown_fields()
      .objects_only();
}

// The eleven hook events; other keys are ignored.
struct HookEvents {
  std::vector<MatcherGroup> pre_tool_use;
  std::vector<MatcherGroup> permission_request;
  std::vector<MatcherGroup> post_tool_use;
  std::vector<MatcherGroup> pre_compact;
  std::vector<MatcherGroup> post_compact;
  std::vector<MatcherGroup> session_start;
  std::vector<MatcherGroup> session_end;
  std::vector<MatcherGroup> user_prompt_submit;
  std::vector<MatcherGroup> subagent_start;
  std::vector<MatcherGroup> subagent_stop;
  std::vector<MatcherGroup> stop;
  friend bool operator==(const HookEvents&, const HookEvents&) = default;

  // The groups of an event name (exact, case-sensitive); null for another name.
  const std::vector<MatcherGroup>* groups(std::string_view event_name) const noexcept;
};
constexpr auto json_record(kelvo_base::JsonTag<HookEvents>) {
  using kelvo_base::field;
  using E = HookEvents;
  return kelvo_base::record<E>("HookEvents", field("PreToolUse", &E::pre_tool_use).with_default(),
                               field("PermissionRequest", &E::permission_request).with_default(),
                               field("PostToolUse", &E::post_tool_use).with_default(),
                               field("PreCompact", &E::pre_compact).with_default(),
                               field("PostCompact", &E::post_compact).with_default(),
                               field("SessionStart", &E::session_start).with_default(),
                               field("SessionEnd", &E::session_end).with_default(),
                               field("UserPromptSubmit", &E::user_prompt_submit).with_default(),
                               field("SubagentStart", &E::subagent_start).with_default(),
                               field("SubagentStop", &E::subagent_stop).with_default(),
                               field("Stop", &E::stop).with_default())
      .objects_only();
}

struct HooksFile {
  HookEvents hooks;
  friend bool operator==(const HooksFile&, const HooksFile&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<HooksFile>) {
  return kelvo_base::record<HooksFile>("HooksFile", kelvo_base::field("hooks", &HooksFile::hooks).with_default())
      .deny_unknown_fields()
      .objects_only();
}

// The hooks file of a workspace root and its origin ("kelvo" or "codex"):
// the first of the two places that is an existing regular file.
std::optional<std::pair<std::filesystem::path, std::string>> hooks_path(const std::filesystem::path& workspace_root);

// A read of the hooks file: the parsed file, or why it could not be used.
struct LoadedHooksFile {
  std::shared_ptr<const HooksFile> file;  // null when missing or broken
  // Set when the file does not parse, only on the first read of this
  // version of it (size, modification time, inode), so that each change is
  // reported once.
  std::optional<std::string> new_parse_error;
  // How often this path has been read and parsed in this process.
  std::uint64_t parse_count = 0;
};
// Cached per path for the whole process; re-read when the size, the
// modification time or the inode changed.
LoadedHooksFile load_hooks_file(const std::filesystem::path& path);

// The handlers one hook event runs, in order, and what kept others out.
struct HandlerSelection {
  std::vector<HookHandler> handlers;
  // "invalid matcher \"*\": <compiler message>", one per bad group.
  std::vector<std::string> matcher_problems;
  // "invalid hooks file <path>: <message>" when the file does not parse
  // (hooks are then off), reported once per change of the file.
  std::optional<std::string> file_problem;
};
HandlerSelection matching_handlers(const std::optional<std::filesystem::path>& workspace_root,
                                   std::string_view event_name, const std::optional<std::string>& matcher_target);

// Who a hook run is recorded for.
struct HookRunIds {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::string tool_name;
};

// Publishes one failed "hook.run_recorded" per problem, on the bus only:
// handler type "matcher" for a matcher, "hooks_file" for the file.
void report_matcher_problems(const event_bus::EventBus& bus, const HookRunIds& ids, std::string_view event_name,
                             const HandlerSelection& selection);

}  // namespace kelvo_core::hooks
