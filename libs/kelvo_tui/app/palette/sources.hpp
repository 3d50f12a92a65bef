// The palette sources built from what the UI already holds: slash
// commands, threads, agents, files, policy modes, models, runners, themes
// and skills. Each is a pure function of its input (the theme source reads
// the theme files for their swatches, the file source lists the project
// through git or a walk); none sends a request.
//
// Texts that come from the server (thread names and messages, provider
// and model names, descriptions) are shown with control characters removed
// and runs of white space folded to one blank, so no row can move the
// cursor or paint the terminal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_protocol/extensions.hpp"
#include "kelvo_protocol/marketplaces.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/processes.hpp"
#include "kelvo_protocol/settings.hpp"
#include "kelvo_protocol/speech.hpp"
#include "kelvo_protocol/teams.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_term/style.hpp"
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

// "threads": grouped by working folder (folders in first-seen order),
// each with its folder, age or "Running", message count and latest message.
StaticPaletteSource thread_source(const std::vector<kelvo_protocol::Thread>& threads, std::int64_t now_unix_seconds);
// The thread's newest message text that is neither blank, the title nor
// "Untitled thread", else its preview under the same rule; trimmed.
std::optional<std::string_view> thread_subtitle(const kelvo_protocol::Thread& thread, std::string_view title);
// "agents": one row per sub-agent type, inserting "Use the <type> subagent to ".
StaticPaletteSource agent_source(const std::vector<kelvo_protocol::AgentDescriptor>& agents);
// "files": at most 500 project paths, sorted, each inserting its mention.
StaticPaletteSource file_source(const std::filesystem::path& project);
// The paths of the project as git lists them (tracked and untracked, not
// ignored), or by a walk when git gives nothing; at most `limit`, sorted,
// names holding control characters left out.
std::vector<std::string> project_file_paths(const std::filesystem::path& project, std::size_t limit);
// The last component of a path ("a/b/" and "a/./b" give "b"); the whole
// text for an empty path, a root, a path ending in "..", or a component
// that is not valid UTF-8.
std::string file_name_keyword(std::string_view path);

// "models": the routing options, then every model (and each of its
// reasoning efforts) of the providers a user can pick.
StaticPaletteSource model_source(const kelvo_protocol::ProvidersListResult& list);
// The providers whose models are offered: no sign-in needed, signed in, or
// the active one; every provider when none qualifies.
std::vector<const kelvo_protocol::ProviderDescriptor*> picker_providers(const kelvo_protocol::ProvidersListResult& list);
// "runners": one row per runner provider, the active one marked.
StaticPaletteSource runner_source(const kelvo_protocol::RunnersListResult& list);
// "commands, files, ports, snapshots" as advertised, or "No advertised capabilities".
std::string runner_capabilities_summary(const kelvo_protocol::RunnerProviderDescriptor& runner);

// Feature shortcuts, fixed rows each: media (plus one image row per
// built-in image provider), the browser extension, remote control,
// roadmaps, memories and knowledge.
StaticPaletteSource media_source();
StaticPaletteSource chrome_source();
StaticPaletteSource remote_source();
StaticPaletteSource roadmap_source();
StaticPaletteSource memories_source();
StaticPaletteSource knowledge_source();

// "settings": instant regex search, hosted and external web search, shells,
// voice models (when the speech answer is at hand), automations status and
// the skills manager, the values in force marked.
StaticPaletteSource settings_source(const kelvo_protocol::WebSearchSettings& web_search,
                                    const kelvo_protocol::SearchIndexSettings& search_index,
                                    const kelvo_protocol::ShellSettings& shell,
                                    const std::optional<kelvo_protocol::SpeechProvidersListResult>& speech,
                                    const std::optional<std::string>& voice_provider,
                                    const std::optional<std::string>& voice_model);
// "not authenticated" and the model's (else the provider's) description,
// joined by " - "; none when neither applies.
std::optional<std::string> voice_model_subtitle(const kelvo_protocol::SpeechProviderDescriptor& provider,
                                                const kelvo_api::speech::SpeechModelDescriptor& model);

// "marketplaces": fourteen fixed rows (install defaults, add, browse,
// search, remove, plugin commands), then one refresh row per marketplace.
StaticPaletteSource marketplace_source(const std::vector<kelvo_api::marketplace::MarketplaceDescriptor>& marketplaces);
// "workflow-imports": four prepared prompts about importing other agents'
// settings.
StaticPaletteSource workflow_import_source();
// "packages": four fixed rows, then per package a summary, a toggle and
// (for unapproved process extensions) an approval row, then diagnostics.
StaticPaletteSource packages_source(const std::vector<kelvo_protocol::PackageDescriptor>& packages,
                                    const std::vector<std::string>& diagnostics);
// "processes": the process list and stop-all rows, then per process a
// detail row and, while it can still be stopped, a stop row.
StaticPaletteSource process_source(const std::vector<kelvo_api::processes::ProcessDescriptor>& processes);

// A colour as a swatch shows it: "reset", "#rrggbb", "ansiN" or the name.
std::string swatch_hint(const kelvo_term::Color& color);
// Server text made safe to draw on one line: controls dropped, white space
// runs folded to one blank, the ends trimmed.
std::string display_text(std::string_view text);

// Up to three colours of a theme stylesheet as "[#61afef #e06c75 #98c379]";
// none when the file cannot be read or parsed or names none of them.
std::optional<std::string> theme_preview_swatch(const std::filesystem::path& stylesheet);

}  // namespace kelvo_tui::app::palette
