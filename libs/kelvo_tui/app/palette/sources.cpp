#include "kelvo_tui/app/palette/sources.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::palette {

namespace {

using kelvo_api::policy_mode::PolicyMode;
namespace skills = kelvo_api::skills;

constexpr std::string_view kActive = " (active)";

std::string hex2(std::uint8_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[v >> 4], kDigits[v & 0xF]};
}

std::string swatch_hint(const kelvo_term::Color& color) {
  static constexpr std::string_view kNamed[] = {"black",    "red",        "green",       "yellow",
                                                "blue",     "magenta",    "cyan",        "gray",
                                                "darkgray", "lightred",   "lightgreen",  "lightyellow",
                                                "lightblue", "lightmagenta", "lightcyan", "white"};
  switch (color.kind) {
    case kelvo_term::Color::Kind::Reset: return "reset";
    case kelvo_term::Color::Kind::Rgb: return "#" + hex2(color.r) + hex2(color.g) + hex2(color.b);
    case kelvo_term::Color::Kind::Indexed: break;
  }
  if (color.index < 16) return std::string(kNamed[color.index]);
  return "ansi" + std::to_string(color.index);
}

std::string source_label(const skills::SkillSource& source) {
  if (std::holds_alternative<skills::skill_source::Workspace>(source)) return "workspace";
  if (std::holds_alternative<skills::skill_source::User>(source)) return "user";
  if (const auto* p = std::get_if<skills::skill_source::Plugin>(&source)) return "plugin:" + p->plugin_id;
  if (const auto* i = std::get_if<skills::skill_source::Imported>(&source)) return "imported:" + i->import_id;
  return "built-in";
}

std::string_view activation_label(skills::SkillActivationState state) {
  switch (state) {
    case skills::SkillActivationState::Enabled: return "enabled";
    case skills::SkillActivationState::Disabled: return "disabled";
    case skills::SkillActivationState::Experimental: return "experimental";
  }
  return "enabled";
}

std::string_view exposure_label(skills::SkillExposure exposure) {
  return exposure == skills::SkillExposure::Global ? "global" : "direct-only";
}

// Runs of white space folded to one blank, the ends trimmed.
std::string fold_whitespace(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

StaticPaletteSource command_source(const std::vector<kelvo_protocol::CommandDescriptor>& commands) {
  StaticPaletteSource source{"commands", "Commands", {}};
  for (const auto& command : commands) {
    PaletteItem item;
    item.id = command.name;
    item.title = "/" + command.name;
    if (command.description) {
      item.detail = *command.description;
    } else if (command.argument_hint) {
      item.detail = "Arguments: " + *command.argument_hint;
    }
    item.keywords.push_back(command.source);
    if (command.model) item.keywords.push_back(*command.model);
    if (command.agent) item.keywords.push_back(*command.agent);
    item.icon = U'/';
    source.items.emplace_back(std::move(item), palette_action::RunCommand{command.name});
  }
  return source;
}

StaticPaletteSource mode_source(PolicyMode current) {
  struct Row {
    PolicyMode mode;
    std::string_view id;
    std::string_view detail;
  };
  static constexpr Row kRows[] = {
      {PolicyMode::Default, "default", "Ask before risky actions"},
      {PolicyMode::AcceptAll, "accept_all", "Accept all tool approvals without prompting"},
      {PolicyMode::Plan, "plan", "Plan-only mode"},
      {PolicyMode::Bypass, "bypass", "Bypass policy gates"},
  };
  StaticPaletteSource source{"modes", "Modes", {}};
  for (const Row& row : kRows) {
    PaletteItem item;
    item.id = std::string(row.id);
    item.title = std::string(row.id) + " mode";
    if (row.mode == current) item.title += kActive;
    item.keywords = {"policy", "mode"};
    item.detail = std::string(row.detail);
    item.icon = U'>';
    source.items.emplace_back(std::move(item), palette_action::SetPolicyMode{row.mode});
  }
  return source;
}

std::optional<std::string> theme_preview_swatch(const std::filesystem::path& stylesheet) {
  const std::optional<theme::ThemeOverrides> overrides = theme::load_overrides(stylesheet);
  if (!overrides) return std::nullopt;
  auto first_of = [&](std::initializer_list<std::string_view> names) -> std::optional<kelvo_term::Color> {
    for (std::string_view name : names) {
      if (auto color = overrides->color(name)) return color;
    }
    return std::nullopt;
  };
  std::vector<std::string> hints;
  for (const auto& color : {first_of({"accent", "text", "border"}), first_of({"error", "mode-bypass"}),
                            first_of({"diff-added", "tool"})}) {
    if (color) hints.push_back(swatch_hint(*color));
  }
  if (hints.empty()) return std::nullopt;
  return "[" + kelvo_base::join(hints, " ") + "]";
}

StaticPaletteSource theme_source(const std::vector<theme::ThemeEntry>& themes,
                                 const std::optional<std::string>& active_theme_id) {
  StaticPaletteSource source{"themes", "Themes", {}};
  for (const theme::ThemeEntry& entry : themes) {
    PaletteItem item;
    item.id = entry.id;
    item.title = "Theme: " + entry.name;
    if (active_theme_id && *active_theme_id == entry.id) item.title += kActive;
    item.keywords = {"theme", "css", "color", entry.id};
    const std::string path = kelvo_base::from_utf8_lossy(entry.path.string());
    const std::optional<std::string> swatch = theme_preview_swatch(entry.path);
    item.detail = swatch ? *swatch + "  " + path : path;
    item.icon = U'~';
    source.items.emplace_back(std::move(item), palette_action::ApplyTheme{entry.id});
  }
  return source;
}

StaticPaletteSource skill_source(const std::vector<skills::SkillDescriptor>& list) {
  StaticPaletteSource source{"skills", "Skills", {}};
  for (const skills::SkillDescriptor& skill : list) {
    const std::string origin = source_label(skill.source);
    const std::string activation(activation_label(skill.activation));
    const std::string exposure(exposure_label(skill.exposure));

    PaletteItem mention;
    mention.id = "skill-" + skill.canonical_path;
    mention.title = "Skill: " + skill.name;
    mention.detail = origin + " | " + activation + " | " + exposure + " | " + skill.canonical_path;
    mention.keywords = {"skills", "manager", skill.name, origin, activation, exposure, skill.canonical_path};
    if (skill.short_description) mention.keywords.push_back(*skill.short_description);
    mention.icon = U'$';
    source.items.emplace_back(std::move(mention), palette_action::InsertText{"$" + skill.name + " "});

    const bool enable = skill.activation == skills::SkillActivationState::Disabled;
    PaletteItem toggle;
    toggle.id = "skill-toggle-" + skill.canonical_path;
    toggle.title = std::string(enable ? "Enable" : "Disable") + " skill: " + skill.name;
    toggle.detail = fold_whitespace(skill.description);
    toggle.keywords = {"skills", "manager", skill.name, enable ? "enable" : "disable"};
    toggle.icon = enable ? U'+' : U'-';
    source.items.emplace_back(std::move(toggle), palette_action::SetSkillEnabled{
                                                     skills::skill_selector::Path{skill.canonical_path}, enable});

    const skills::SkillExposure target = skill.exposure == skills::SkillExposure::Global
                                             ? skills::SkillExposure::DirectOnly
                                             : skills::SkillExposure::Global;
    PaletteItem expose;
    expose.id = "skill-exposure-" + skill.canonical_path;
    expose.title = "Set " + skill.name + " skill exposure: " + std::string(exposure_label(target));
    expose.detail = "Toggle global index visibility for this skill";
    expose.keywords = {"skills", "manager", "exposure", skill.name};
    expose.icon = U'$';
    source.items.emplace_back(std::move(expose), palette_action::SetSkillExposure{
                                                     skills::skill_selector::Path{skill.canonical_path}, target});
  }
  return source;
}

}  // namespace kelvo_tui::app::palette
