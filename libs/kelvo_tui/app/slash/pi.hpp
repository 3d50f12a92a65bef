// The Pi backend's own slash commands: their catalogue rows, the argument
// parsers and texts of /queue-mode, /pi-automation and /stats, the branch
// picker's palette entries, the export file, and the operations the
// dispatcher, the palette and the interrupt key run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_api/backend/automation.hpp"
#include "kelvo_api/backend/queue.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_tui/app/palette/entries.hpp"
#include "kelvo_tui/app/slash/commands.hpp"

namespace kelvo_tui::app {
class Session;
class TuiApp;
}

namespace kelvo_tui::app::commands {

// branch, export, pi-automation, queue-clear, queue-mode, rename, stats.
bool is_pi_command_name(std::string_view name);

// Replaces every entry of the seven names by Pi's built-in rows and sorts the
// catalogue by name (stable, bytewise). A server command other than Pi's own
// that is dropped for one is named in `shadowed`, as with_local_commands
// does; calling it again changes nothing.
void add_pi_commands(std::vector<kelvo_protocol::CommandDescriptor>& catalog,
                     std::vector<std::string>* shadowed = nullptr);

}  // namespace kelvo_tui::app::commands

namespace kelvo_tui::app::thread_queue {

// "steering|follow-up all|one-at-a-time": exactly two words, case-sensitive;
// the update sets only the named queue's mode.
std::optional<kelvo_api::backend::queue::BackendQueueModesUpdate> parse_update(std::string_view text);

}  // namespace kelvo_tui::app::thread_queue

namespace kelvo_tui::app::thread_automation {

// "compaction|retry on|off": exactly two words, case-sensitive.
std::optional<kelvo_api::backend::automation::BackendAutomationUpdate> parse_update(std::string_view text);
// "Pi automation: compaction on; retry not reported." and so on.
std::string settings_text(bool compaction, std::optional<bool> retry);

}  // namespace kelvo_tui::app::thread_automation

namespace kelvo_tui::app::thread_stats {

// Four lines: messages, tokens, cost (four decimals), context.
std::string format_pi_stats(const kelvo_api::backend::BackendSessionStats& stats);

}  // namespace kelvo_tui::app::thread_stats

namespace kelvo_tui::app::thread_export {

// Creates `path` new (mode 0600; anything already there, a symbolic link or
// a folder included, is refused) and writes `html` to it on the blocking
// pool. Throws kelvo_base::Error with the system's error text; a file it
// created but could not fill is removed again.
kelvo_base::Task<void> save_export(std::string path, std::string html);
// Whether the path's extension is "html" in any ASCII case (".html" alone
// has none).
bool has_html_extension(std::string_view path);

}  // namespace kelvo_tui::app::thread_export

namespace kelvo_tui::app::forks {

// The clone entry, then one entry per branch point in order. Each action is
// a BranchPiThread whose `entry_id` carries the Pi thread the entry was made
// for and whose `mode` carries the saved prompt to branch before (none: a
// clone); the item's detail repeats that prompt id.
std::vector<palette::PaletteEntry> pi_branch_entries(const std::string& thread_id,
                                                     const std::vector<kelvo_api::backend::BackendBranchPoint>& points);

}  // namespace kelvo_tui::app::forks

namespace kelvo_tui::app::slash {

// One of the seven Pi commands (the dispatcher asks only while Pi is the
// backend): its requests, timeline lines and errors.
kelvo_base::Task<Outcome> run_pi_command(Session& app, std::string name, std::string args);
// Branches (or, without `entry_id`, clones) the Pi thread and moves the UI
// to the new thread; refused when the UI has left that thread or backend.
kelvo_base::Task<void> branch_pi_thread(Session& app, std::string thread_id, std::optional<std::string> entry_id);
// Texts taken out of Pi's queues go back to the end of the composer.
void restore_pi_queue(Session& app, const kelvo_api::backend::queue::BackendQueuedText& queued);

}  // namespace kelvo_tui::app::slash
