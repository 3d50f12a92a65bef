// The prompts queued for the focused thread, and taking one back: editing
// restores what was typed and attached, never the prepared text.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "prompt_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_tui::app::PendingPrompt;
using kelvo_tui::app::PromptAttachment;

// Makes a prompt whose three texts are the same. display is copied twice and moved last; moving it
// earlier would leave the later fields empty. Each prompt gets its own id, as the desktop queue
// actions find prompts by id.
PendingPrompt queued(std::string display, std::optional<std::string> thread) {
  PendingPrompt prompt;
  prompt.display = display;
  prompt.text = display;
  prompt.typed = std::move(display);
  prompt.thread_id = std::move(thread);
  prompt.id = kelvo_tui::app::next_prompt_id();
  return prompt;
}

// Lists the whole queue in order, prompts of other threads included, unlike
// visible_queued_prompts.
std::vector<std::string> displays(const kelvo_tui::app::TuiApp& app) {
  std::vector<std::string> out;
  for (const auto& p : app.prompt_queue.prompts) out.push_back(p.display);
  return out;
}

// The prompt kept for /retry comes back as it went, whichever of its texts
// it held once.
TEST(KeptPrompt, GivesBackThePromptAsItWasKept) {
  const auto make = [](std::string display, std::string text, std::string typed) {
    PendingPrompt p;
    p.display = std::move(display);
    p.text = std::move(text);
    p.typed = std::move(typed);
    p.thread_id = "thread-main";
    p.id = 7;
    return p;
  };
  // A large paste is the case where all three texts are equal and long.
  const std::string paste(100000, 'x');
  // The rows vary which texts are equal and which are empty. An empty text must come back empty
  // and not as a copy of another: with sent, sent and "", typed has to stay "".
  for (const PendingPrompt& p : {make(paste, paste, paste), make("shown", "sent", "typed"), make("", "sent", ""),
                                 make("sent", "sent", ""), make("", "", ""), make("a", "", "a")}) {
    const kelvo_tui::app::KeptPrompt kept(p);
    // Compares the whole prompt, so a field lost in keeping, such as the thread, fails here too.
    EXPECT_EQ(kept.prompt(), p) << p.display << " / " << p.text << " / " << p.typed;
    EXPECT_EQ(kept.id(), 7u);
  }
}

TEST(QueuedPromptView, TheFocusedThreadSeesItsOwnAndUnboundPrompts) {
  auto client = kelvo_tui::testing::prompt_client();
  auto app = kelvo_tui::testing::start_app(client);
  auto& a = *app;
  a.prompt_queue.push(queued("A1", a.thread_id));
  a.prompt_queue.push(queued("B1", std::string("thread-b")));
  a.prompt_queue.push(queued("any", std::nullopt));
  a.prompt_queue.push(queued("A2", a.thread_id));
  std::vector<std::size_t> positions;
  // Positions count in the full queue, not in the filtered list: B1 at 1 is skipped, which leaves
  // 0, 2 and 3. The calls that edit or delete by index need these numbers.
  for (const auto& [position, prompt] : a.visible_queued_prompts()) positions.push_back(position);
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 2, 3}));
  // A desktop tab lists the same prompts, with each one's first image.
  a.prompt_queue.prompts[2].image_paths = {"/p/first.png", "/p/second.png"};
  auto ends = kelvo_tui::app::NativeSurface::create();
  const kelvo_tui::app::NativeViewState view = kelvo_tui::app::native_view_state(a, ends.surface);
  std::vector<std::string> rows;
  for (const auto& row : view.queued_prompts) rows.push_back(row.display);
  EXPECT_EQ(rows, (std::vector<std::string>{"A1", "any", "A2"}));
  // The map is keyed by prompt id and has an entry just for prompts with an image, so A1 and A2
  // are absent and second.png is not used.
  EXPECT_EQ(view.queued_thumbnails,
            (std::map<std::uint64_t, std::string>{{a.prompt_queue.prompts[2].id, "/p/first.png"}}));
  EXPECT_FALSE(a.show_welcome());
  // Another thread's prompts alone keep the welcome screen.
  a.prompt_queue.prompts.erase(a.prompt_queue.prompts.begin());
  // After A1 is gone the queue is B1, any, A2; this erases from the second on and leaves B1.
  a.prompt_queue.prompts.erase(a.prompt_queue.prompts.begin() + 1, a.prompt_queue.prompts.end());
  EXPECT_EQ(displays(a), (std::vector<std::string>{"B1"}));
  EXPECT_TRUE(a.visible_queued_prompts().empty());
  EXPECT_TRUE(a.show_welcome());
}

// A desktop tab's status line: what the thread waits for, then the work in
// progress, the first rule that applies.
TEST(NativeViewStatus, FirstRuleThatApplies) {
  using kelvo_tui::app::NativeAttention;
  using kelvo_tui::app::TerminalProgress;
  using kelvo_tui::app::TuiApp;
  // One row: set changes a fresh app, and the rest is what the view must then show. busy and
  // working are separate, since a turn that waits for an answer or reconnects is still working but
  // not busy.
  struct Case {
    const char* name;
    std::function<void(TuiApp&)> set;
    const char* status;
    bool busy, working;
    NativeAttention attention;
  };
  const Case cases[] = {
      {"idle", [](TuiApp&) {}, "Ready", false, false, NativeAttention::Nothing},
      {"running", [](TuiApp& a) { a.active_turn_id = "turn-1"; }, "Thinking", true, true, NativeAttention::Nothing},
      {"heading",
       [](TuiApp& a) {
         a.active_turn_id = "turn-1";
         a.working_status.reasoning_heading = "Planning";
       },
       "Planning", true, true, NativeAttention::Nothing},
      {"summary before heading",
       [](TuiApp& a) {
         a.active_turn_id = "turn-1";
         // The heading replaces the plain "Thinking" that a running turn shows without one.
         a.working_status.reasoning_heading = "Planning";
         // Both are set, so the row proves the order: the summary wins over the heading.
         a.working_status.reasoning_summary = "Reading files";
       },
       "Reading files", true, true, NativeAttention::Nothing},
      {"claude code first",
       [](TuiApp& a) {
         a.active_turn_id = "turn-1";
         a.working_status.reasoning_summary = "Reading files";
         // Stands above the reasoning summary, which is set as well.
         a.working_status.claude_code_status = "Editing";
       },
       "Editing", true, true, NativeAttention::Nothing},
      {"compacting",
       [](TuiApp& a) {
         a.active_turn_id = "turn-1";
         a.compaction_note_open = true;
       },
       "Compacting context", true, true, NativeAttention::Nothing},
      {"recovery note",
       [](TuiApp& a) {
         a.active_turn_id = "turn-1";
         a.compaction_note_open = true;
         // Wins over the open compaction note, and it is what turns busy off: the row above has
         // the same note open and is busy.
         a.working_status.recovery_note = "Reconnecting";
       },
       "Reconnecting", false, true, NativeAttention::Nothing},
      {"failed", [](TuiApp& a) { a.progress.current = TerminalProgress::Failed; }, "Turn failed", false, false,
       NativeAttention::Nothing},
      {"accepted start",
       [](TuiApp& a) { a.prompt_admission.record_accepted(a.thread_id, {"turn-2"}); },
       "Starting", true, true, NativeAttention::Nothing},
      {"another thread's start",
       [](TuiApp& a) { a.prompt_admission.record_accepted("thread-b", {"turn-2"}); },
       "Ready", false, false, NativeAttention::Nothing},
      {"progress waits for approval",
       [](TuiApp& a) {
         a.active_turn_id = "turn-1";
         // The progress state alone changes the status text but leaves attention at Nothing; the
         // rows with a dialog are the ones that raise it.
         a.progress.current = TerminalProgress::Approval;
       },
       "Awaiting approval", false, true, NativeAttention::Nothing},
      {"progress waits for an answer",
       [](TuiApp& a) {
         a.active_turn_id = "turn-1";
         a.progress.current = TerminalProgress::Question;
       },
       "Awaiting answer", false, true, NativeAttention::Nothing},
      {"confirmation",
       [](TuiApp& a) {
         a.active_turn_id = "turn-1";
         kelvo_tui::app::ConfirmDialogState approval;
         // Marks the dialog as an approval that a turn waits for. The interrupt dialog in the next
         // row raises no attention and leaves the status at "Thinking".
         approval.approval_id = "ap-1";
         a.confirm_dialog = approval;
       },
       "Awaiting approval", false, true, NativeAttention::Approval},
      // The user's own question (Escape during a turn) waits for nobody else.
      {"interrupt question",
       [](TuiApp& a) {
         a.active_turn_id = "turn-1";
         a.confirm_dialog = kelvo_tui::app::ConfirmDialogState::confirmation(
             kelvo_tui::app::ConfirmDialogState::Kind::Interrupt);
       },
       "Thinking", true, true, NativeAttention::Nothing},
      {"plan exit", [](TuiApp& a) { a.plan_exit.emplace(); }, "Awaiting approval", false, false,
       NativeAttention::Approval},
      {"question over a confirmation",
       [](TuiApp& a) {
         a.plan_exit.emplace();
         // Both are open, and the question decides the status and the attention. No turn is
         // active, so attention does not depend on working.
         a.user_input_dialog.emplace();
       },
       "Awaiting answer", false, false, NativeAttention::Question},
  };
  auto client = kelvo_tui::testing::prompt_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each row, so that nothing set by one row is left for the next; the client is
    // shared.
    auto app = kelvo_tui::testing::start_app(client);
    c.set(*app);
    auto ends = kelvo_tui::app::NativeSurface::create();
    const kelvo_tui::app::NativeViewState view = kelvo_tui::app::native_view_state(*app, ends.surface);
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.busy, c.busy);
    EXPECT_EQ(view.working, c.working);
    EXPECT_EQ(view.attention, c.attention);
  }
}

// The rest of what a tab shows beside its rows: history paging (for the
// main thread only), goal, plan, attachments, commands and theme.
TEST(NativeViewStatus, HistoryGoalPlanAttachmentsAndCommands) {
  auto client = kelvo_tui::testing::prompt_client();
  auto app = kelvo_tui::testing::start_app(client);
  auto& a = *app;
  auto ends = kelvo_tui::app::NativeSurface::create();
  // Builds the view anew at each call; v is a snapshot and does not follow later changes to the
  // app.
  const auto view = [&] { return kelvo_tui::app::native_view_state(a, ends.surface); };

  // The state before anything is set, so the values checked further down must come from the fields
  // assigned below.
  auto v = view();
  EXPECT_FALSE(v.history_more);
  EXPECT_FALSE(v.goal);
  EXPECT_TRUE(v.plan_steps.empty());
  EXPECT_TRUE(v.attachments.empty());
  EXPECT_TRUE(v.commands.empty());

  // These fields reach the view as follows: the cursor means there is more to load, shown_count
  // becomes history_count, load_error becomes history_note and generation becomes history_value.
  a.resume_history.cursor = "older-page";
  a.resume_history.shown_count = 40;
  a.resume_history.load_error = "could not load older saved items: gone";
  a.resume_history.generation = 7;
  // The view turns the goal into one line, status first, then the objective and the tokens used.
  kelvo_api::goals::ThreadGoal goal;
  goal.objective = "ship it";
  goal.status = kelvo_api::goals::ThreadGoalStatus::Paused;
  goal.tokens_used = 1200;
  a.goal = goal;
  a.plan_panel.items = {{"read the code", kelvo_tui::app::PlanItemStatus::Completed},
                        {"write the fix", kelvo_tui::app::PlanItemStatus::Pending}};
  // Hiding the panel empties the step list in the view, while plan_step_count still says 2.
  a.plan_panel.visible = false;
  a.attachments = {PromptAttachment::file("/p/notes.md"), PromptAttachment::image("data:image/png;base64,AAAA")};
  a.active_theme_id = "neon";
  v = view();
  EXPECT_TRUE(v.history_more);
  EXPECT_FALSE(v.history_loading);
  EXPECT_EQ(v.history_count, 40u);
  EXPECT_EQ(v.history_note, "could not load older saved items: gone");
  EXPECT_EQ(v.history_value, 7u);
  EXPECT_EQ(v.goal, "Paused goal · ship it · 1200 tokens used");
  EXPECT_TRUE(v.plan_steps.empty());  // hidden, but counted
  EXPECT_EQ(v.plan_step_count, 2u);
  ASSERT_EQ(v.attachments.size(), 2u);
  EXPECT_EQ(v.attachments[0], (kelvo_tui::app::NativeAttachment{"notes.md", "/p/notes.md", false}));
  // A data URL has no path to give, so the second field is empty; the last field tells images from
  // other files.
  EXPECT_EQ(v.attachments[1], (kelvo_tui::app::NativeAttachment{"Saved image", std::nullopt, true}));
  EXPECT_EQ(v.theme_name, "neon");
  a.plan_panel.visible = true;
  EXPECT_EQ(view().plan_steps, a.plan_panel.native_steps());
  EXPECT_EQ(view().plan_steps.size(), 2u);

  // Another thread shown: its paging is not the main thread's.
  a.team.members = {kelvo_tui::app::TeamUiMember{}, kelvo_tui::app::TeamUiMember{}};
  // The lead has the app's own thread, the mate a different one. The view follows the focused
  // member's thread, which is how it leaves the main thread.
  a.team.members[0].id = "lead";
  a.team.members[0].thread_id = a.thread_id;
  a.team.members[1].id = "mate";
  a.team.members[1].is_mate = true;
  a.team.members[1].thread_id = "thread-mate";
  // An index into members, so 1 is the mate.
  a.team.focused = 1;
  v = view();
  EXPECT_EQ(v.thread_id, "thread-mate");
  // The cursor, count and error set above are still in the app; they are held back because they
  // describe the main thread.
  EXPECT_FALSE(v.history_more);
  EXPECT_EQ(v.history_count, 0u);
  EXPECT_FALSE(v.history_note);
  // The generation is the one paging value that does not depend on which thread is shown.
  EXPECT_EQ(v.history_value, 7u);
  ASSERT_EQ(v.team_members.size(), 2u);
  EXPECT_FALSE(v.team_members[0].focused);
  EXPECT_TRUE(v.team_members[1].focused);
}

TEST(QueuedPromptView, EditingRestoresTheTypedTextAndAttachments) {
  kelvo_base::testing::TempDir dir;
  std::ofstream(dir.path() / "notes.md") << "# notes";
  auto client = kelvo_tui::testing::prompt_client();
  auto app = kelvo_tui::testing::start_app(client);
  auto& a = *app;
  a.active_turn_id = "turn-1";  // the thread is busy: Tab queues
  a.composer.insert_text("summarise");
  a.attachments = {PromptAttachment::file(dir.path() / "notes.md")};
  // The input handler is asynchronous; block_on runs it to its end, so the queue can be checked on
  // the next line.
  kelvo_base::Runtime runtime;
  runtime.block_on(a.handle_input_event(kelvo_tui::testing::key_of(kelvo_term::KeyCode::Kind::Tab)));
  ASSERT_EQ(a.prompt_queue.prompts.size(), 1u);
  EXPECT_EQ(a.recent_events.back(), "queued 1 prompt");
  // Queueing takes the prompt out of the composer, and the empty composer is also what lets Up
  // edit it again.
  EXPECT_TRUE(a.composer.is_empty() && a.attachments.empty());
  // The queued text already has the file's content in it. Were this text put back on edit, the
  // user would see the JSON in the composer.
  EXPECT_NE(a.prompt_queue.prompts[0].text.find("Attached files (JSON):"), std::string::npos);

  // Up in the empty composer takes it back as typed.
  runtime.block_on(a.handle_input_event(kelvo_tui::testing::key_of(kelvo_term::KeyCode::Kind::Up)));
  EXPECT_EQ(a.composer.text(), "summarise");
  // The attachment is the original path, not a stored copy like the ones file_context::edit makes
  // from sent text.
  EXPECT_EQ(a.attachments, (std::vector<PromptAttachment>{PromptAttachment::file(dir.path() / "notes.md")}));
  EXPECT_TRUE(a.prompt_queue.empty());
  EXPECT_EQ(a.recent_events.back(), "queued 0 prompts");
  // Prepared again, the file context is there once.
  std::optional<PendingPrompt> again = a.prepare_prompt();
  ASSERT_TRUE(again);
  // Were the prepared text restored instead of the typed text, this second preparation would add
  // the file again and the JSON would be there twice.
  EXPECT_EQ(again->text, "summarise\n\nAttached files (JSON):\n"
                         "[{\"name\":\"notes.md\",\"encoding\":\"utf8\",\"content\":\"# notes\"}]");

  // Up with text in the composer does not edit.
  a.prompt_queue.push(queued("later", a.thread_id));
  // The composer still holds "summarise", and taking a prompt back would overwrite it.
  EXPECT_FALSE(a.can_edit_queued_prompt());
}

TEST(QueuedPromptView, ImagePromptsStayQueuedAndEditsActByPosition) {
  auto client = kelvo_tui::testing::prompt_client();
  auto app = kelvo_tui::testing::start_app(client);
  auto& a = *app;
  PendingPrompt image = queued("with image", std::nullopt);
  // An entry in images is enough to make this an image prompt; it has no image_paths.
  image.images.push_back({"data:image/png;base64,AA=="});
  a.prompt_queue.push(queued("one", a.thread_id));
  a.prompt_queue.push(image);
  // The refusal has to come before the prompt is taken from the queue, which is why the order is
  // checked again afterwards. The reason is shown in the timeline and, with "error: " in front, in
  // the events.
  EXPECT_FALSE(a.edit_queued_prompt_by_index(1));
  EXPECT_EQ(a.timeline.items().back().text(), "queued image prompts cannot be edited in place yet.");
  EXPECT_EQ(a.recent_events.back(), "error: queued image prompts cannot be edited in place yet.");
  EXPECT_EQ(displays(a), (std::vector<std::string>{"one", "with image"}));
  // A position past the end gives false and changes nothing, for a list on screen can be older
  // than the queue.
  EXPECT_FALSE(a.edit_queued_prompt_by_index(7));
  EXPECT_FALSE(a.delete_queued_prompt(7));
  // No running turn: a steer keeps the prompt.
  EXPECT_FALSE(a.steer_queued_prompt(0));
  // Neither the refused edit, the bad positions nor the steer without a turn has removed a prompt.
  EXPECT_EQ(a.prompt_queue.prompts.size(), 2u);
  EXPECT_TRUE(a.delete_queued_prompt(0));
  // The event gives the number of prompts left, here the image prompt.
  EXPECT_EQ(a.recent_events.back(), "queued 1 prompt");
}

TEST(QueuedPromptView, DesktopMovesPlaceBeforeOrAfterTheTarget) {
  auto client = kelvo_tui::testing::prompt_client();
  auto app = kelvo_tui::testing::start_app(client);
  auto& a = *app;
  using Kind = kelvo_tui::app::NativeQueueActionKind;
  // Fills the queue afresh before each move, so every expected order starts from p0, p1, p2. The
  // prompts get new ids each time.
  const auto reset = [&] {
    a.prompt_queue.prompts.clear();
    for (const char* name : {"p0", "p1", "p2"}) a.prompt_queue.push(queued(name, a.thread_id));
  };
  // Looks the id up at the moment of the call; an id kept from before a reset would no longer be
  // in the queue.
  const auto id = [&](std::size_t i) { return a.prompt_queue.prompts[i].id; };
  reset();
  // The last field chooses the side of the target: true puts p0 after p2, giving p1, p2, p0.
  EXPECT_TRUE(a.change_local_queue(id(0), {Kind::Reorder, id(2), true}));
  EXPECT_EQ(displays(a), (std::vector<std::string>{"p1", "p2", "p0"}));
  reset();
  // With false p2 goes before p0, giving p2, p0, p1.
  EXPECT_TRUE(a.change_local_queue(id(2), {Kind::Reorder, id(0), false}));
  EXPECT_EQ(displays(a), (std::vector<std::string>{"p2", "p0", "p1"}));
  reset();
  // A prompt cannot be its own target; the move is refused and the queue stays as it is.
  EXPECT_FALSE(a.change_local_queue(id(1), {Kind::Reorder, id(1), true}));
  // An id that is not in the queue gives false, as happens when a tab acts on a prompt that has
  // already been sent.
  EXPECT_FALSE(a.change_local_queue(999999, {Kind::Remove, 0, false}));
  // Remove needs no target, so 0 and false just fill the fields.
  EXPECT_TRUE(a.change_local_queue(id(1), {Kind::Remove, 0, false}));
  EXPECT_EQ(displays(a), (std::vector<std::string>{"p0", "p2"}));
  // Another thread's prompt cannot be reached from here.
  a.prompt_queue.push(queued("other", std::string("thread-b")));
  // The id exists, but it belongs to thread-b while this app shows its own thread, so it is
  // refused like an unknown one.
  EXPECT_FALSE(a.change_local_queue(a.prompt_queue.prompts.back().id, {Kind::Remove, 0, false}));
}

}  // namespace
