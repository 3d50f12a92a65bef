/*
 * Decides who gets a key by reading the session's state, without changing it. key_layer ranks the
 * open views, and composer_key_owner ranks the claimants around the draft, ending in
 * composer_key_owner_below_timeline. composer_area_takes_return builds on key_layer to tell
 * whether Return belongs to the composer area. The order of the tests is the priority, so moving
 * one changes who wins when two apply.
 */
#include "kelvo_tui/app/key_layer.hpp"

#include <variant>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/completion/slash_commands.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

KeyLayer key_layer(const Session& app) {
  if (app.tool_detail) return KeyLayer::ToolDetail;
  if (app.user_input_dialog) return KeyLayer::Question;
  if (app.confirm_dialog) return KeyLayer::Confirmation;
  if (app.claude_code_menu) return KeyLayer::ClaudeMenu;
  if (app.chrome_panel) return KeyLayer::ChromePanel;
  if (app.plugin_browser) return KeyLayer::PluginBrowser;
  if (app.review_panel) return KeyLayer::ReviewPanel;
  if (app.source_copy_active()) return KeyLayer::SourceCopy;
  if (app.agent_activity.visible) return KeyLayer::AgentActivity;
  if (app.shortcuts_open) return KeyLayer::Shortcuts;
  // The palette opens over the provider popup and takes the keys first.
  if (app.palette_open) return KeyLayer::Palette;
  if (app.provider_menu_open) return KeyLayer::ProviderPopup;
  if (app.workflows.takes_keys()) return KeyLayer::Workflow;
  if (app.roadmap) return KeyLayer::Roadmap;
  return KeyLayer::Composer;
}

ComposerKeyOwner composer_key_owner(const Session& app, ComposerKey key) {
  using Owner = ComposerKeyOwner;
  if (key == ComposerKey::Escape && (app.voice.recording || app.voice.transcribing)) return Owner::Dictation;
  // Unlike the lists below, the mention result is not tested for being empty before it takes the
  // key.
  if (app.mention_matches()) return Owner::Mentions;
  // Escape closes an open list before it asks to stop or quit.
  if (key == ComposerKey::Escape) {
    if (const auto matches = app.slash_command_matches(); matches && !matches->empty()) return Owner::CommandMenu;
    if (app.features.inline_completions) {
      if (const auto matches = app.inline_completion_matches(); matches && !matches->empty()) {
        return Owner::InlineCompletions;
      }
    }
  }
  // With both lists open, Tab goes to the inline completions, as this test precedes the command
  // menu's, while Escape above goes to the command menu.
  if (key != ComposerKey::Escape && app.features.inline_completions) {
    const auto matches = app.inline_completion_matches();
    if (matches && !matches->empty()) return Owner::InlineCompletions;
  }
  if (key == ComposerKey::Tab) {
    const auto matches = app.slash_command_matches();
    if (matches && !matches->empty()) return Owner::CommandMenu;
  }
  if (key != ComposerKey::Tab && app.workflows.trigger_active(app.composer.text())) return Owner::WorkflowTrigger;
  // A slash command still runs during a turn; a prompt waits for the next.
  if (key == ComposerKey::Return && app.features.enter_queues_during_turn && !app.desktop_queue.edit &&
      (app.active_turn_id || app.prompt_admission.accepted(app.focused_thread_id()) != nullptr) &&
      !(app.attachments.empty() &&
        commands::command_invocation(composer::composer_text(app.composer), app.command_catalog))) {
    // An accepted prompt counts like a running turn. A catalog command without attachments does
    // not get here, but the same text with an attachment is queued as a prompt.
    return Owner::QueueNext;
  }
  // Ahead of the Tab and timeline tests, so a queued prompt being edited keeps the keys that would
  // otherwise move the focus.
  if (app.desktop_queue.edit) return Owner::QueueEdit;
  if (key == ComposerKey::Tab) {
    if (app.has_prepared_prompt()) return Owner::QueueDraft;
    return app.features.timeline_takes_focus ? Owner::FocusTimeline : Owner::SurfaceFocus;
  }
  if (app.timeline.focus_follows()) return Owner::Timeline;
  return composer_key_owner_below_timeline(app, key);
}

bool composer_area_takes_return(const Session& app) {
  switch (key_layer(app)) {
    case KeyLayer::Composer: return true;
    case KeyLayer::Confirmation: return app.confirm_dialog->still_typing(app.clock->now());
    case KeyLayer::Workflow: {
      // An approval leaves a draft the keys until Tab gives them to it; its
      // pages and the roadmap keep Return.
      const auto& pending = app.workflows.pending_approval;
      // The roadmap is tested here because key_layer ranks Workflow above it, so one may be open
      // underneath. A draft of spaces alone does not claim Return.
      return pending && !pending->focused && std::holds_alternative<workflows::panel::Hidden>(app.workflows.panel) &&
             !app.roadmap && !kelvo_base::trim(app.composer.text()).empty();
    }
    default: return false;
  }
}

ComposerKeyOwner composer_key_owner_below_timeline(const Session& app, ComposerKey key) {
  // Keys other than Escape go to the draft; Escape asks to stop while a turn runs and to quit
  // otherwise.
  if (key != ComposerKey::Escape) return ComposerKeyOwner::Draft;
  return app.active_turn_id ? ComposerKeyOwner::AskToStop : ComposerKeyOwner::AskToQuit;
}

}  // namespace kelvo_tui::app
