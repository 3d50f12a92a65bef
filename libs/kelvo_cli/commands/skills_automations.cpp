// `kelvo skills` (list the known skills, switch one on or off, change its
// exposure) and `kelvo automations` (scheduled automations; each result is
// printed as the raw JSON that the server answered).
#include "kelvo_api/skills.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/commands/commands.hpp"

namespace kelvo::commands {

using kelvo_base::Error;
using kelvo_base::Json;
namespace skills = kelvo_api::skills;

const std::string_view kAutomationsUsage =
    "usage: kelvo automations <status|list|create|enable|disable|run-now|runs|delete|cancel-run>";

const std::string_view kSkillsUsage =
    "usage: kelvo skills [list|enable <name-or-path>|disable <name-or-path>|exposure <name-or-path> "
    "<global|direct-only>]";

namespace {

// Any alternative not tested here falls through to "built-in", so a new kind of source needs its
// own test. Plugins and imports carry their id after a colon: a plugin_id of "notes" gives
// "plugin:notes".
std::string source_label(const skills::SkillSource& source) {
  if (std::holds_alternative<skills::skill_source::Workspace>(source)) return "workspace";
  if (std::holds_alternative<skills::skill_source::User>(source)) return "user";
  if (const auto* plugin = std::get_if<skills::skill_source::Plugin>(&source)) return "plugin:" + plugin->plugin_id;
  if (const auto* imported = std::get_if<skills::skill_source::Imported>(&source)) {
    return "imported:" + imported->import_id;
  }
  return "built-in";
}

// The switch has no default, which lets the compiler warn when a new state is added. Experimental
// leaves the switch for the last return, which also covers a value outside the enum.
std::string_view activation_word(skills::SkillActivationState state) {
  switch (state) {
    case skills::SkillActivationState::Enabled:
      return "enabled";
    case skills::SkillActivationState::Disabled:
      return "disabled";
    case skills::SkillActivationState::Experimental:
      break;
  }
  return "experimental";
}

// Only Global is tested, so every other value prints as direct-only.
std::string_view exposure_word(skills::SkillExposure exposure) {
  return exposure == skills::SkillExposure::Global ? "global" : "direct-only";
}

skills::SkillSelector parse_selector(const std::string& text) {
  if (text.find("://") != std::string::npos || text.ends_with("/SKILL.md")) return skills::skill_selector::Path{text};
  return skills::skill_selector::Name{text};
}

// Takes direct-only with a hyphen or an underscore, but matches case exactly: "Global" is refused.
skills::SkillExposure parse_exposure(const std::string& text) {
  if (text == "global") return skills::SkillExposure::Global;
  if (text == "direct-only" || text == "direct_only") return skills::SkillExposure::DirectOnly;
  throw Error("invalid exposure " + kelvo_base::debug_quote(text) + "; expected global or direct-only");
}

// Picks the lines to print after a change. The match is exact, on the name or the canonical path,
// so two skills with the same name are both printed.
std::string matching_or_all(const std::vector<skills::SkillDescriptor>& listed, const std::string& text) {
  auto line = [](const skills::SkillDescriptor& skill) {
    return skill.name + "\t" + std::string(activation_word(skill.activation)) + "\t" +
           std::string(exposure_word(skill.exposure)) + "\n";
  };
  std::string out;
  for (const auto& skill : listed) {
    if (skill.name == text || skill.canonical_path == text) out += line(skill);
  }
  // When the typed text equals neither field, for example a path written differently from its
  // canonical form, the whole list is printed instead of nothing.
  if (!out.empty()) return out;
  for (const auto& skill : listed) out += line(skill);
  return out;
}

std::vector<skills::SkillDescriptor> decode_skills(const Json& result) {
  std::vector<skills::SkillDescriptor> out;
  for (const Json& item : array_field(result, "skills")) out.push_back(decode<skills::SkillDescriptor>(item));
  return out;
}

// Registry diagnostics belong to no single skill, so "registry" stands in the column where
// run_skills_cli puts the skill's name.
std::string diagnostics_text(const Json& result) {
  std::string out;
  for (const Json& entry : array_field(result, "diagnostics")) {
    // A string entry is printed without JSON quotes; an entry of any other kind is printed as its
    // JSON text.
    out += "diagnostic\tregistry\t" + one_line(entry.if_string() != nullptr ? *entry.if_string() : kelvo_base::to_json_string(entry)) + "\n";
  }
  return out;
}

Json set_enabled_params(const std::string& text, bool enabled) {
  return Json{{"selector", kelvo_base::to_json(parse_selector(text))}, {"enabled", enabled}};
}
Json set_exposure_params(const std::string& text, skills::SkillExposure exposure) {
  return Json{{"selector", kelvo_base::to_json(parse_selector(text))}, {"exposure", kelvo_base::to_json(exposure)}};
}

// --- automations

Json parse_create(const Words& words) {
  // The order matters: values[i] belongs to kOptions[i], and the code below reads the four by
  // index, with 3 as the interval.
  constexpr std::string_view kOptions[] = {"--name", "--cwd", "--prompt", "--interval-seconds"};
  std::optional<std::string> values[4];
  for (std::size_t i = 0; i < 4; ++i) {
    values[i] = flag_value(words, kOptions[i]);
    // All four options are required. With several missing, the first in the order of kOptions is
    // the one reported.
    if (!values[i]) throw Error(std::string(kOptions[i]) + " requires a value");
  }
  // The limit passed is the largest 64-bit value, so no smaller ceiling on the interval is set
  // here.
  std::uint64_t interval = parse_unsigned(*values[3], UINT64_MAX);
  // No option changes the last three fields: an automation made here starts enabled, with the
  // fixed catchUp and concurrency values.
  return Json{{"name", *values[0]},
              {"project", Json{{"cwd", *values[1]}}},
              {"schedule", Json{{"interval", Json{{"seconds", interval}}}}},
              {"prompt", *values[2]},
              {"enabled", true},
              {"catchUp", "runLatestOnly"},
              {"concurrency", "allow"}};
}

// Hands the word back unchanged if it is a known state. The check is made here, so a misspelt
// state ends the command before a request is sent.
std::string parse_run_state(const std::string& text) {
  constexpr std::string_view kStates[] = {"scheduled", "queued",    "leased",    "running",
                                          "completed", "failed",    "cancelled", "skipped"};
  for (std::string_view state : kStates) {
    if (text == state) return text;
  }
  throw Error("unknown variant `" + text +
              "`, expected one of `scheduled`, `queued`, `leased`, `running`, `completed`, `failed`, `cancelled`, "
              "`skipped`");
}

// What plan_automation chose, kept apart from the sending so that the planning does no I/O.
struct AutomationRequest {
  std::string method;
  Json params;
};

// Turns the words into one method and its parameters. Bad input throws, so a returned request has
// every id its action needs.
AutomationRequest plan_automation(const Words& words) {
  const std::string* action = word(words, 0);
  const std::string* id = word(words, 1);
  if (action == nullptr) throw Error(std::string(kAutomationsUsage));
  const std::string& a = *action;
  // Returns a copy of the second word, or throws the caller's message. It is called only in the
  // branches that need an id, so status and list work without one.
  auto need_id = [&](std::string message) {
    if (id == nullptr) throw Error(std::move(message));
    return *id;
  };
  if (a == "status") return {"automations/status", Json::object()};
  if (a == "list") return {"automations/list", Json::object()};
  if (a == "create") return {"automations/create", parse_create(tail(words))};
  // Both words use the same update method; the comparison in the patch yields true for enable and
  // false for disable.
  if (a == "enable" || a == "disable") {
    std::string target = need_id("automations " + a + " requires an automation id");
    return {"automations/update", Json{{"automationId", target}, {"patch", Json{{"enabled", a == "enable"}}}}};
  }
  if (a == "run-now") {
    return {"automations/runNow", Json{{"automationId", need_id("automations run-now requires an automation id")}}};
  }
  if (a == "runs") {
    Json params{{"automationId", need_id("automations runs requires an automation id")}};
    // Without --state the parameters hold the automation id alone, and no state is sent.
    if (auto state = flag_value(words, "--state")) params["state"] = parse_run_state(*state);
    return {"automations/runs", std::move(params)};
  }
  if (a == "delete") {
    return {"automations/delete", Json{{"automationId", need_id("automations delete requires an automation id")}}};
  }
  // The second word is a run's id here, not an automation's as in the other actions that take one.
  if (a == "cancel-run") {
    return {"automations/cancelRun",
            Json{{"runId", need_id("automations cancel-run requires a run id")}, {"reason", "cancelled from CLI"}}};
  }
  throw Error(std::string(kAutomationsUsage));
}

}  // namespace

// Each action makes one request and prints once, after the whole answer is decoded, so an entry
// that fails to decode leaves no partial output.
kelvo_base::Task<void> run_skills_cli(Command command, Words words) {
  auto client = co_await command.client();
  const std::string* action = word(words, 0);
  if (action == nullptr || *action == "list") {
    Json result = co_await call(*client, "skills/list", Json::object());
    std::string text;
    for (const Json& item : array_field(result, "skills")) {
      auto skill = decode<skills::SkillDescriptor>(item);
      // Six columns split by tabs: name, source, activation, exposure, canonical path,
      // description. Scripts that cut the output by column depend on this order.
      text += skill.name + "\t" + source_label(skill.source) + "\t" + std::string(activation_word(skill.activation)) +
              "\t" + std::string(exposure_word(skill.exposure)) + "\t" + skill.canonical_path + "\t" +
              one_line(skill.description) + "\n";
      // A skill's own diagnostics follow its line directly; those of the registry come after all
      // skills.
      for (const std::string& diagnostic : skill.diagnostics) {
        text += "diagnostic\t" + skill.name + "\t" + one_line(diagnostic) + "\n";
      }
    }
    command.io.out(text + diagnostics_text(result));
    co_return;
  }
  if (*action == "enable" || *action == "disable") {
    const std::string* target = word(words, 1);
    if (target == nullptr) throw Error("usage: kelvo skills enable|disable <name-or-path>");
    Json result = co_await call(*client, "skills/setEnabled", set_enabled_params(*target, *action == "enable"));
    // The answer is read as a list of skills, from which the changed one is picked out by the text
    // the user typed.
    command.io.out(matching_or_all(decode_skills(result), *target));
    co_return;
  }
  if (*action == "exposure") {
    const std::string* target = word(words, 1);
    const std::string* exposure = word(words, 2);
    if (target == nullptr || exposure == nullptr) {
      throw Error("usage: kelvo skills exposure <name-or-path> <global|direct-only>");
    }
    // The arguments are evaluated before the call starts, so an invalid exposure throws without a
    // request being sent.
    Json result = co_await call(*client, "skills/setExposure", set_exposure_params(*target, parse_exposure(*exposure)));
    command.io.out(matching_or_all(decode_skills(result), *target));
    co_return;
  }
  throw Error(std::string(kSkillsUsage));
}

kelvo_base::Task<void> run_automations_cli(Command command, Words words) {
  auto client = co_await command.client();
  // Planning comes before the request is built, so a wrong action or a missing id sends nothing.
  AutomationRequest planned = plan_automation(words);
  kelvo_protocol::JsonRpcRequest request;
  request.id = Json(1);
  request.method = planned.method;
  // Only the parameters are moved out. The method was copied, because the message for a missing
  // result still needs it.
  request.params = std::move(planned.params);
  kelvo_protocol::JsonRpcResponse response = co_await client->send_request(std::move(request));
  // The error is tested first, so an answer that carries an error is never printed as a result.
  if (response.error) throw Error(std::to_string(response.error->code) + ": " + response.error->message);
  if (!response.result) throw Error("missing result for " + planned.method);
  command.io.out(kelvo_base::to_json_pretty(*response.result) + "\n");
}

}  // namespace kelvo::commands
