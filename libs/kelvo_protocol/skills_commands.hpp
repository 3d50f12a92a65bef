// Params and results of the skill methods (camelCase keys) and the
// slash-command methods (snake_case keys). Skill records and context blocks
// are embedded whole; a command's source is its display form ("built-in",
// "user", "workspace", "extension:<id>", "package:<id>").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_api/skills.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// ---------------------------------------------------------------------------
// Skills

struct SkillsListParams {
  // Three separate optional hints. The record accepts any combination, including none, and sets no
  // precedence between them.
  std::optional<std::string> workspace_id;
  std::optional<std::string> root_id;
  std::optional<std::string> cwd;
  friend bool operator==(const SkillsListParams&, const SkillsListParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillsListParams>) {
  using kelvo_base::field;
  using P = SkillsListParams;
  // Each key is left out when its member is empty, so params without any value are written as {}.
  // Note the camelCase spelling, workspaceId for workspace_id, which the command records further
  // down do not use.
  return kelvo_base::record<P>("SkillsListParams", field("workspaceId", &P::workspace_id).skip_if_absent(),
                               field("rootId", &P::root_id).skip_if_absent(), field("cwd", &P::cwd).skip_if_absent());
}

// "skills/list", and "skills/setEnabled" and "skills/setExposure" (the list after the change).
struct SkillsListResult {
  std::vector<kelvo_api::skills::SkillDescriptor> skills;
  std::vector<std::string> diagnostics;  // from loading the skills
  friend bool operator==(const SkillsListResult&, const SkillsListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillsListResult>) {
  using kelvo_base::field;
  // Both keys are written even when their lists are empty, so no diagnostics reads as [], whereas
  // CommandsListResult drops its key. SkillsUpdateResult is an alias of this type, not a new one:
  // it shares this function and the record name "SkillsListResult", and a second json_record for
  // it would be a redefinition.
  return kelvo_base::record<SkillsListResult>("SkillsListResult", field("skills", &SkillsListResult::skills),
                                              field("diagnostics", &SkillsListResult::diagnostics));
}
using SkillsUpdateResult = SkillsListResult;

struct SkillsReadResult {
  std::optional<kelvo_api::skills::Skill> skill;  // null: no such skill
  friend bool operator==(const SkillsReadResult&, const SkillsReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillsReadResult>) {
  // The key stays in the answer when the skill was not found, with null as its value, so a caller
  // tests the value and not the presence of the key.
  return kelvo_base::record<SkillsReadResult>("SkillsReadResult", kelvo_base::field("skill", &SkillsReadResult::skill));
}

// Names the wanted state instead of toggling, so sending the same request twice asks for the same
// state. A default-constructed object asks for disabling.
struct SkillsSetEnabledParams {
  kelvo_api::skills::SkillSelector selector;
  bool enabled = false;
  friend bool operator==(const SkillsSetEnabledParams&, const SkillsSetEnabledParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillsSetEnabledParams>) {
  using kelvo_base::field;
  return kelvo_base::record<SkillsSetEnabledParams>("SkillsSetEnabledParams",
                                                    field("selector", &SkillsSetEnabledParams::selector),
                                                    field("enabled", &SkillsSetEnabledParams::enabled));
}

struct SkillsSetExposureParams {
  kelvo_api::skills::SkillSelector selector;
  // Params built without choosing an exposure ask for Global, so set this member deliberately.
  kelvo_api::skills::SkillExposure exposure = kelvo_api::skills::SkillExposure::Global;
  friend bool operator==(const SkillsSetExposureParams&, const SkillsSetExposureParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillsSetExposureParams>) {
  using kelvo_base::field;
  return kelvo_base::record<SkillsSetExposureParams>("SkillsSetExposureParams",
                                                     field("selector", &SkillsSetExposureParams::selector),
                                                     field("exposure", &SkillsSetExposureParams::exposure));
}

// ---------------------------------------------------------------------------
// Slash commands

struct CommandDescriptor {
  // This record is embedded in the list, expand and run results; renaming or dropping a key here
  // changes the answers of all three.
  std::string name;
  // Absent text is kept apart from empty text: no description is written as null, an empty one as
  // "".
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  std::string source;  // display form
  std::optional<std::string> model;
  std::optional<std::string> agent;
  bool has_shell_includes = false;
  bool has_url_includes = false;
  friend bool operator==(const CommandDescriptor&, const CommandDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CommandDescriptor>) {
  using kelvo_base::field;
  using D = CommandDescriptor;
  // The optional members have no skip_if_absent, so all eight keys are written for each command,
  // with null for a missing description, hint, model or agent.
  return kelvo_base::record<D>("CommandDescriptor", field("name", &D::name), field("description", &D::description),
                               field("argument_hint", &D::argument_hint), field("source", &D::source),
                               field("model", &D::model), field("agent", &D::agent),
                               field("has_shell_includes", &D::has_shell_includes),
                               field("has_url_includes", &D::has_url_includes));
}

struct CommandsListResult {
  std::vector<CommandDescriptor> commands;
  // One line per command file left out of the list, such as one named like
  // a built-in command; absent when there is none.
  std::vector<std::string> diagnostics;
  friend bool operator==(const CommandsListResult&, const CommandsListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CommandsListResult>) {
  // The two markers on diagnostics belong together: skip_if_empty drops the key for an empty list,
  // and with_default lets a reader take the missing key as an empty list again. Without the
  // second, the writer's own output for the usual case would lack a key the reader expects. An
  // empty commands list is still written as [].
  return kelvo_base::record<CommandsListResult>(
      "CommandsListResult", kelvo_base::field("commands", &CommandsListResult::commands),
      kelvo_base::field("diagnostics", &CommandsListResult::diagnostics).skip_if_empty().with_default());
}

struct CommandsExpandParams {
  std::string name;
  std::string arguments;  // the text typed after the command; empty when missing
  std::optional<std::string> workspace;
  friend bool operator==(const CommandsExpandParams&, const CommandsExpandParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CommandsExpandParams>) {
  using kelvo_base::field;
  using P = CommandsExpandParams;
  // arguments has with_default but no skip, so an empty text is accepted as missing on input and
  // still written as "" on output. workspace has no skip either and is written as null when
  // absent.
  return kelvo_base::record<P>("CommandsExpandParams", field("name", &P::name),
                               field("arguments", &P::arguments).with_default(), field("workspace", &P::workspace));
}

struct CommandsExpandResult {
  // The descriptor is repeated whole, so the caller need not look the command up in an earlier
  // list.
  CommandDescriptor command;
  std::string message;  // the prompt after expansion
  std::vector<kelvo_api::context::ContextBlock> context_blocks;
  std::vector<std::string> allowed_tools;
  // model and agent also exist inside command. The record does not tie the two pairs together, so
  // a reader must pick the level it means: these stand for the expansion, those for the
  // descriptor.
  std::optional<std::string> model;
  std::optional<std::string> agent;
  friend bool operator==(const CommandsExpandResult&, const CommandsExpandResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CommandsExpandResult>) {
  using kelvo_base::field;
  using R = CommandsExpandResult;
  return kelvo_base::record<R>("CommandsExpandResult", field("command", &R::command), field("message", &R::message),
                               field("context_blocks", &R::context_blocks), field("allowed_tools", &R::allowed_tools),
                               field("model", &R::model), field("agent", &R::agent));
}

// Wraps the complete expand result under "expanded" instead of merging its keys, so model, for
// example, is found at expanded.model and again at expanded.command.model.
struct CommandsRunResult {
  std::string turn_id;  // the turn that runs the expanded prompt
  CommandsExpandResult expanded;
  friend bool operator==(const CommandsRunResult&, const CommandsRunResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CommandsRunResult>) {
  using kelvo_base::field;
  // The key is turn_id in snake_case, unlike turnId in TurnClearQueueResult; the two families of
  // methods keep their own spelling.
  return kelvo_base::record<CommandsRunResult>("CommandsRunResult", field("turn_id", &CommandsRunResult::turn_id),
                                               field("expanded", &CommandsRunResult::expanded));
}

}  // namespace kelvo_protocol
