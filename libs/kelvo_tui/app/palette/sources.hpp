// The palette sources built from what the UI already holds: slash
// commands, policy modes, themes and skills. Each is a pure function of
// its input (the theme source also reads the theme files for their
// swatches); none sends a request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/skills.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_tui/app/palette/entries.hpp"
#include "kelvo_tui/theme/discovery.hpp"

namespace kelvo_tui::app::palette {

// "commands": one row per command, carrying RunCommand.
StaticPaletteSource command_source(const std::vector<kelvo_protocol::CommandDescriptor>& commands);
// "modes": the four policy modes, the current one marked " (active)".
StaticPaletteSource mode_source(kelvo_api::policy_mode::PolicyMode current);
// "themes": one row per theme, the active one marked, carrying ApplyTheme.
StaticPaletteSource theme_source(const std::vector<theme::ThemeEntry>& themes,
                                 const std::optional<std::string>& active_theme_id);
// "skills": a mention, an enable/disable and an exposure row per skill.
StaticPaletteSource skill_source(const std::vector<kelvo_api::skills::SkillDescriptor>& skills);

// Up to three colours of a theme stylesheet as "[#61afef #e06c75 #98c379]";
// none when the file cannot be read or parsed or names none of them.
std::optional<std::string> theme_preview_swatch(const std::filesystem::path& stylesheet);

}  // namespace kelvo_tui::app::palette
