#include "kelvo_tui/app/composer_commands.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/completion/navigation.hpp"
#include "kelvo_tui/app/completion/slash_commands.hpp"
#include "kelvo_tui/app/key_layer.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface/desktop_queue.hpp"
#include "kelvo_tui/app/workflows/actions.hpp"

namespace kelvo_tui::app {

kelvo_base::Task<void> composer::send(Session& app) {
  using Owner = ComposerKeyOwner;
  // Only Backspace keeps an attachment marked for removal.
  app.marked_attachment.reset();
  const Owner owner = composer_key_owner(app, ComposerKey::Return);
  if (owner > Owner::CommandMenu) app.workflows.reset_ignored_trigger_if_changed(app.composer.text());
  switch (owner) {
    case Owner::Mentions: app.accept_mention(); break;
    case Owner::InlineCompletions: accept_selected_inline_completion(app); break;
    case Owner::WorkflowTrigger: {
      auto planning = workflows::answer_workflow_suggestion(app, true);
      co_await std::move(planning);
      break;
    }
    case Owner::QueueNext: {
      auto queueing = app.queue_or_start_current_prompt();
      co_await std::move(queueing);
      break;
    }
    case Owner::QueueEdit: {
      auto finishing = desktop_queue::finish_edit(app, app.desktop_queue.edit->id, true);
      co_await std::move(finishing);
      break;
    }
    case Owner::Timeline:
      // The focused item keeps Return even when it has nothing to open.
      app.timeline.open_focused();
      app.adopt_tool_detail();
      break;
    case Owner::Draft: {
      end_timeline_navigation(app);
      auto submitting = app.submit_prompt();
      co_await std::move(submitting);
      break;
    }
    // Never Return's owners: Escape's, the command menu's Tab, Tab's queue and focus.
    case Owner::Dictation:
    case Owner::CommandMenu:
    case Owner::QueueDraft:
    case Owner::FocusTimeline:
    case Owner::SurfaceFocus:
    case Owner::AskToStop:
    case Owner::AskToQuit: break;
  }
}

void composer::end_timeline_navigation(Session& app) {
  app.timeline.focus_item(std::nullopt);
  app.timeline.reset_view();
}

namespace {

bool owns(const Session& app, ComposerKey key, ComposerKeyOwner owner) {
  return key_layer(app) == KeyLayer::Composer && composer_key_owner(app, key) == owner;
}

}  // namespace

kelvo_base::Task<void> Session::send() {
  // As a key would: a tool detail the timeline asked for comes in front.
  adopt_tool_detail();
  // A layer that has come in front since holds Return: the Send was not
  // meant for it (it would answer an approval).
  if (!composer_area_takes_return(*this)) co_return;
  end_source_copy_elsewhere();
  // Over an approval still being typed over, the typing goes on.
  if (confirm_dialog) confirm_dialog->typed_at = clock->now();
  auto sending = composer::send(*this);
  co_await std::move(sending);
}

void Session::complete_command(const std::string& name) {
  if (!owns(*this, ComposerKey::Tab, ComposerKeyOwner::CommandMenu)) return;
  const auto matches = slash_command_matches();
  const auto shown = matches->begin() + static_cast<std::ptrdiff_t>(std::min(matches->size(), commands::kMaxMenuRows));
  const auto at = std::find_if(matches->begin(), shown,
                               [&](const kelvo_protocol::CommandDescriptor& c) { return c.name == name; });
  if (at == shown) return;
  slash_selection = static_cast<std::size_t>(at - matches->begin());
  complete_slash_command();
}

kelvo_base::Task<void> Session::answer_workflow_suggestion(std::string text, bool plan) {
  const ComposerKey key = plan ? ComposerKey::Return : ComposerKey::Escape;
  if (!owns(*this, key, ComposerKeyOwner::WorkflowTrigger)) co_return;
  if (kelvo_base::trim(composer.text()) != kelvo_base::trim(text)) co_return;
  auto answering = workflows::answer_workflow_suggestion(*this, plan);
  co_await std::move(answering);
}

}  // namespace kelvo_tui::app
