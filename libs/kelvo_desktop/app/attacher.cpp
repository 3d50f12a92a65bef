/*
 * Joins the window's tabs to sessions that run as coroutines on a runtime of their own. Attaching
 * a tab creates a surface, starts run_tab on the runtime and returns the window's end. From then
 * on two pumps convert the session's states and thread lists and post them to the UI executor,
 * while inputs go the other way through native_input. The tasks of a tab hold its Attachment and
 * the common Shared by shared pointer, so both outlive the window's end. Closing runs in the same
 * direction: the window drops its end, the session finishes, run_tab reports it, and the
 * attacher's destructor waits for that.
 */
#include "kelvo_desktop/app/attacher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <utility>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_cli/desktop_daemon/recording.hpp"
#include "kelvo_desktop/conversation/records.hpp"
#include "kelvo_desktop/model/shutdown.hpp"
#include "kelvo_desktop/tab/attach.hpp"

namespace kelvo_desktop_app {

namespace model = kelvo_desktop::model;
namespace tui = kelvo_tui::app;
namespace dd = kelvo::desktop_daemon;
namespace dt = kelvo_desktop::tab;

namespace {

// The two enums are separate types with partly different names (SurfaceFocus is WindowFocus here),
// so they are matched case by case and not cast. The switch has no default, which lets a compiler
// warn about an owner added later; until it is mapped, such a key goes to the session.
model::KeyOwner key_owner(tui::ComposerKeyOwner owner) {
  using O = tui::ComposerKeyOwner;
  using K = model::KeyOwner;
  switch (owner) {
    case O::Dictation: return K::Dictation;
    case O::Mentions: return K::Mentions;
    case O::InlineCompletions: return K::Completions;
    case O::CommandMenu: return K::CommandMenu;
    case O::WorkflowTrigger: return K::WorkflowTrigger;
    case O::QueueNext: return K::QueueNext;
    case O::QueueEdit: return K::QueueEdit;
    case O::QueueDraft: return K::QueueDraft;
    case O::FocusTimeline: return K::FocusTimeline;
    case O::SurfaceFocus: return K::WindowFocus;
    case O::Timeline: return K::Timeline;
    case O::AskToStop: return K::AskToStop;
    case O::AskToQuit: return K::AskToQuit;
    case O::Draft: return K::Draft;
  }
  return K::Session;
}

// The three owners are in the order Return, Tab, Escape. They mean something only while the
// composer has the keys, so in another layer all three go to the session, whatever the state still
// says about them.
model::ComposerKeys composer_keys(const tui::NativeViewState& s) {
  if (s.key_layer != tui::KeyLayer::Composer) return {model::KeyOwner::Session, model::KeyOwner::Session,
                                                       model::KeyOwner::Session};
  return {key_owner(s.return_owner), key_owner(s.tab_owner), key_owner(s.escape_owner)};
}

// Matched by name because the numbers behind the two enums need not agree. Down only answers a
// value outside the enum.
tui::native_input::PanelDirection panel_direction(model::tab_input::PanelDirection direction) {
  using In = model::tab_input::PanelDirection;
  using Out = tui::native_input::PanelDirection;
  switch (direction) {
    case In::Up: return Out::Up;
    case In::Down: return Out::Down;
    case In::Left: return Out::Left;
    case In::Right: return Out::Right;
    case In::PageUp: return Out::PageUp;
    case In::PageDown: return Out::PageDown;
    case In::Home: return Out::Home;
    case In::End: return Out::End;
    case In::Next: return Out::Next;
    case In::Previous: return Out::Previous;
  }
  return Out::Down;
}

// The same matching by name for shortcuts, with the event log as the answer for a value outside
// the enum.
kelvo_session::SessionShortcut session_shortcut(model::SessionShortcut shortcut) {
  using In = model::SessionShortcut;
  using Out = kelvo_session::SessionShortcut;
  switch (shortcut) {
    case In::ProviderPopup: return Out::ProviderPopup;
    case In::EventLog: return Out::EventLog;
    case In::AskToQuit: return Out::AskToQuit;
  }
  return Out::EventLog;
}

// One wording for the failures caught here: a frame that could not be recorded, a tab that ended
// with an error and a thread action that failed.
std::string describe(const std::exception& e) { return kelvo_base::error_chain_text(e); }

// A roadmap without a path stays without one, which is different from a roadmap with an empty
// path. Whatever is neither team nor roadmap becomes the thread location, so a new kind of
// location needs its own branch here and in native_location.
model::TabLocation location_of(const tui::NativeTabLocation& location) {
  if (const auto* team = std::get_if<tui::native_tab_location::Team>(&location)) {
    return model::tab_location::Team{team->team_id, team->member_id};
  }
  if (const auto* roadmap = std::get_if<tui::native_tab_location::Roadmap>(&location)) {
    model::tab_location::Roadmap out;
    if (roadmap->path) out.path = roadmap->path->string();
    return out;
  }
  return model::tab_location::Thread{};
}

// The way back from location_of, used when a saved tab is attached again. The two must stay in
// step, or a tab would reopen somewhere other than where it was.
tui::NativeTabLocation native_location(const model::TabLocation& location) {
  if (const auto* team = std::get_if<model::tab_location::Team>(&location)) {
    return tui::native_tab_location::Team{team->team_id, team->member_id};
  }
  if (const auto* roadmap = std::get_if<model::tab_location::Roadmap>(&location)) {
    tui::native_tab_location::Roadmap out;
    if (roadmap->path) out.path = *roadmap->path;
    return out;
  }
  return tui::native_tab_location::Thread{};
}

kelvo_term::KeyEvent terminal_key(const model::TerminalKey& key) { return model::session_key_event(key); }

// Entry is filled by position, and several of its fields are texts: two swapped ones would still
// compile, so keep this order in step with the type.
model::palette::View palette_of(const tui::NativePalette& p) {
  model::palette::View out;
  out.query = p.query;
  out.source_filter = p.source;
  out.page = p.picker;
  out.selected = p.selected;
  out.empty_text = p.empty_text;
  out.sources = p.sources;
  out.entries.reserve(p.rows.size());
  for (const tui::NativePaletteRow& row : p.rows) {
    out.entries.push_back(model::palette::Entry{row.source, row.id, row.title, row.detail, row.source_title, row.active});
  }
  return out;
}

// The panel as the window draws it: a builder's note above its body, and
// no highlight as an index past the options.
model::Panel panel_of(const tui::NativePanel& p) {
  model::Panel out;
  out.title = p.title;
  // Subtitle and body share the description with one line feed between them. Subtitle "A" and body
  // "B" give "A\nB"; a body alone gives "B", with no empty line in front.
  if (p.subtitle && !p.subtitle->empty()) out.description = *p.subtitle;
  if (!p.body.empty()) {
    if (!out.description.empty()) out.description += '\n';
    out.description += p.body;
  }
  out.options.reserve(p.options.size());
  for (const tui::NativePanelOption& o : p.options) out.options.push_back({o.label, o.enabled, o.detail.value_or("")});
  out.request = p.request_id;
  if (p.input) out.input = model::PanelInput{p.input->first, p.input->second};
  out.selected = p.selected.value_or(static_cast<std::size_t>(-1));
  out.progress = p.progress;
  out.confirm = p.confirmation;
  out.hint = p.hint.value_or("");
  out.monospace = p.monospace_body;
  return out;
}

// Attention stays unset for a thread that needs none. Where there is one, it is an approval or
// else a question, so a third kind would show as a question.
model::HistoryThread history_thread(const tui::NativeThread& t) {
  model::HistoryThread out;
  out.id = t.id;
  out.title = t.title;
  out.backend = t.backend;
  out.updated = t.updated_at;
  out.busy = t.running;
  if (t.attention) {
    out.attention = *t.attention == tui::NativeThreadAttention::Approval ? model::ThreadAttention::Approval
                                                                          : model::ThreadAttention::Question;
  }
  return out;
}

// Three answers must stay apart: no value yet, a text in place of the list, and the list itself.
// The outer optional carries the first, the variant inside it the other two.
model::Workspace::HistoryValue history_value(const tui::ThreadHistoryValue& value) {
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*value)) return std::variant<model::HistoryList, std::string>(*text);
  const auto& list = std::get<tui::NativeThreadList>(*value);
  auto threads = std::make_shared<std::vector<model::HistoryThread>>();
  // A missing list still gives an empty vector and not a null pointer, so the receiver can walk it
  // without a test.
  if (list) {
    for (const auto& t : *list) threads->push_back(history_thread(t));
  }
  return std::variant<model::HistoryList, std::string>(model::HistoryList(std::move(threads)));
}

// Fork is called Branch on the session's side. The last line expects a Move: an operation added
// without a branch above would make std::get throw std::bad_variant_access.
tui::NativeThreadAction thread_action(const model::ThreadOperation& op) {
  if (const auto* rename = std::get_if<model::thread_op::Rename>(&op)) return tui::native_thread_action::Rename{rename->name};
  if (std::holds_alternative<model::thread_op::Fork>(op)) return tui::native_thread_action::Branch{};
  if (std::holds_alternative<model::thread_op::Archive>(op)) return tui::native_thread_action::Archive{};
  if (std::holds_alternative<model::thread_op::Delete>(op)) return tui::native_thread_action::Delete{};
  return tui::native_thread_action::Move{std::get<model::thread_op::Move>(op).destination};
}

// Only a rename and a branch carry something back. Any other outcome is told as Gone, so one that
// leaves the thread in place needs its own case.
model::ThreadOutcome thread_outcome(const tui::NativeThreadOutcome& outcome) {
  if (const auto* renamed = std::get_if<tui::native_thread_outcome::Renamed>(&outcome)) {
    return model::thread_outcome::Renamed{renamed->name};
  }
  if (const auto* branched = std::get_if<tui::native_thread_outcome::Branched>(&outcome)) {
    return model::thread_outcome::Forked{history_thread(branched->thread)};
  }
  return model::thread_outcome::Gone{};
}

// What one tab's attachment shares between its tasks: the surface the
// session runs on and the window's ends of its channels.
struct Attachment {
  // Takes the ends apart by moving them. The history is still unset afterwards, and attach fills
  // it before anything reads it.
  Attachment(std::uint64_t id, tui::NativeSurface::Ends ends)
      : tab(id), surface(std::move(ends.surface)), views(std::move(ends.view)), input(std::move(ends.input)) {}
  std::uint64_t tab;
  // The session gets a plain pointer to this surface, so the attachment must live until the
  // session has ended; run_tab's shared pointer sees to that.
  tui::NativeSurface surface;
  kelvo_base::WatchReceiver<tui::SharedViewState> views;
  // Optional so that DaemonSurface can take the sender out and leave nothing behind. The session
  // ends when its input closes, and a sender left here would be held by the very task that waits
  // for that end.
  std::optional<kelvo_base::UnboundedSender<tui::NativeInput>> input;
  // Read without a test by the DaemonSurface constructor and by pump_history, so it has to be set
  // before either exists.
  std::optional<tui::ThreadHistory::Handles> history;
};

// What the tabs of one attacher have in common. The executor, the events and the recording are
// written only in the attacher's constructor, before a task can exist, and the tasks on the worker
// threads only read them.
struct Shared {
  // Weak: posted reports that never run must not keep the executor alive.
  std::weak_ptr<kelvo_ui::UiExecutor> executor;
  // Drops the task when the executor is gone. The tasks call the window only through this, so its
  // callbacks run on the executor and not on a worker thread.
  void post(std::function<void()> task) const {
    if (auto ex = executor.lock()) ex->post(std::move(task));
  }
  // A callback may be left empty, so each posted task tests the one it calls.
  TabEvents events;
  // The session's recording (--record-api-transcript, --record-ui-frames);
  // none without one. Every tab records into it.
  std::shared_ptr<dd::DesktopRecording> recording;
  // The attachments still running, so that the attacher outlives them.
  model::shutdown::Controllers running;
};

// Turns each new session state into a view and posts it. The loop has no way out of its own:
// run_tab aborts it, or an exception from the closed channel ends it. The last view and its state
// are kept as a pair, because tab_view compares the new state with both.
kelvo_base::Task<void> pump_views(std::shared_ptr<Shared> shared, std::shared_ptr<Attachment> a) {
  std::shared_ptr<const model::TabView> previous;
  // The state `previous` was made from; it keeps the rows it shares alive.
  tui::SharedViewState previous_state;
  for (;;) {
    auto waiting = a->views.changed();
    co_await std::move(waiting);
    auto latest = a->views.borrow_and_update();
    // There may be no value, or a value that is a null pointer; neither is a state to show.
    if (!latest || !*latest) continue;
    if (shared->recording && shared->recording->frames_folder()) {
      // A frame that cannot be recorded costs only that frame. The error goes to standard error
      // and the view is still published below.
      try {
        shared->recording->capture(a->tab, **latest);
      } catch (const std::exception& error) {
        std::cerr << "Could not record a frame of tab " << a->tab << ": " << describe(error) << "\n";
      }
    }
    // The order matters: tab_view reads the old view and the old state, so the state may be
    // replaced only after the call. Replaced earlier, the new state would be compared with itself
    // and the old rows could be freed while the old view still shares them.
    previous = tab_view(**latest, previous.get(), previous_state.get());
    previous_state = *latest;
    // The task holds its own pointer to this view, so the next round of the loop can replace
    // `previous` before the UI has run it.
    shared->post([shared, tab = a->tab, view = previous] {
      if (shared->events.published) shared->events.published(tab, view);
    });
  }
}

// Forwards the thread list and its changes. Like pump_views it runs until run_tab aborts it or its
// channel closes.
kelvo_base::Task<void> pump_history(std::shared_ptr<Shared> shared, std::shared_ptr<Attachment> a) {
  tui::ThreadHistorySubscription threads = a->history->threads;
  for (;;) {
    // Read before the first wait, so a value that is already there when the tab starts is posted
    // without waiting for a change.
    auto value = threads.borrow_and_update();
    if (value) {
      // Converted while the capture is made, on the worker thread; the UI thread only passes the
      // finished value on.
      shared->post([shared, tab = a->tab, converted = history_value(*value)] {
        if (shared->events.history) shared->events.history(tab, converted);
      });
    }
    auto waiting = threads.changed();
    co_await std::move(waiting);
  }
}

// The tab's whole life, then its report; the view pumps stop with it.
kelvo_base::Task<void> run_tab(std::shared_ptr<Shared> shared, std::shared_ptr<Attachment> a, dt::DesktopTab tab) {
  // Both pumps start before the session does, so they are there for its first states. They share
  // the attachment with this task.
  auto views = kelvo_base::spawn(pump_views(shared, a));
  auto history = kelvo_base::spawn(pump_history(shared, a));
  std::optional<std::string> error;
  try {
    auto attaching = dt::attach_desktop_tab(std::move(tab));
    co_await std::move(attaching);
  } catch (const std::exception& e) {
    // Stays unset when the session ended normally, which is how the receiver of the report tells a
    // plain end from a failure.
    error = describe(e);
  }
  // Aborting only asks a pump to stop; joining waits until it has. After this loop no pump can
  // post another view or thread list, so the end report below is the last thing posted by these
  // three tasks.
  for (auto* handle : {&views, &history}) {
    handle->abort();
    auto joining = handle->join();
    try {
      co_await std::move(joining);
    } catch (const std::exception&) {
      // Aborted or closed: either way the pump is done.
    }
  }
  shared->post([shared, id = a->tab, error = std::move(error)] {
    if (shared->events.ended) shared->events.ended(id, error);
  });
  // Comes last, after the report is posted: the attacher's destructor waits for this count and
  // then stops the runtime. Counted down earlier, the runtime could be stopped before the report
  // was on its way.
  shared->running.disconnect();
}

// Runs one thread action and hands its outcome to `done`. The parameters are taken by value
// because the coroutine goes on after the caller has returned, and references would dangle at the
// first suspension.
kelvo_base::Task<void> perform_action(std::shared_ptr<Shared> shared, tui::NativeThreadRefresh refresh,
                                      tui::NativeThreadAction action, std::string thread, std::string backend,
                                      std::function<void(model::ThreadOutcome)> done) {
  // The text alternative stands for a failure. The value set here is replaced on both paths below,
  // by the converted outcome or by the error's text.
  model::ThreadOutcome outcome = std::string();
  try {
    auto performing = refresh.perform(std::move(action), std::move(thread), std::move(backend));
    outcome = thread_outcome(co_await std::move(performing));
  } catch (const std::exception& e) {
    outcome = describe(e);
  }
  // `done` belongs to the window and is posted for success and failure alike, so that it runs on
  // the executor. The lambda is mutable because the outcome is moved out of it.
  shared->post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

// The window's side of one running session. Dropping it closes the
// session's input, which ends the session and then the attachment.
class DaemonSurface final : public model::TabSurface {
 public:
  // Takes the input sender out of the attachment, which must still hold it and must already have
  // its history. One attachment can therefore serve only one surface.
  DaemonSurface(std::shared_ptr<Shared> shared, kelvo_base::Runtime& runtime, std::shared_ptr<Attachment> a)
      : shared_(std::move(shared)), runtime_(runtime), input_(std::move(*a->input)), history_(a->history->refresh) {
    // A moved-from optional still counts as filled; the reset empties it, so that this surface has
    // the session's input to itself.
    a->input.reset();
  }
  void send(model::TabInput input) override {
    // Counts what the window has sent. The session's count of inputs it has read comes back in the
    // view as inputs_read.
    ++sent_;
    input_.send(native_input(std::move(input)));
  }
  std::uint64_t inputs_sent() const override { return sent_; }
  void request_history() override { history_.request(); }
  // The operation is only read while the thread, the backend and the callback are moved from
  // places of their own, so the order in which the arguments are evaluated does not matter.
  void perform(model::ThreadRequest request, std::function<void(model::ThreadOutcome)> done) override {
    auto task = perform_action(shared_, history_, thread_action(request.operation), std::move(request.thread),
                               std::move(request.backend), std::move(done));
    // Called from the window and not from inside a task, so the runtime is named here; run_tab,
    // already running on it, spawns its pumps without naming one.
    kelvo_base::spawn(runtime_, std::move(task));
  }

 private:
  std::shared_ptr<Shared> shared_;
  // Owned by the attacher, so a surface must be dropped before the attacher is. The destructor of
  // DaemonAttacher counts on the same order.
  kelvo_base::Runtime& runtime_;
  kelvo_base::UnboundedSender<tui::NativeInput> input_;
  tui::NativeThreadRefresh history_;
  std::uint64_t sent_ = 0;  // on the UI thread, as send is
};

class DaemonAttacher final : public model::TabAttacher {
 public:
  // Fills Shared completely before the first attach can hand it to a task; nothing writes these
  // three fields later, so the tasks read them without a lock.
  DaemonAttacher(std::shared_ptr<kelvo_ui::UiExecutor> executor, TabEvents events, std::vector<std::string> args,
                 std::shared_ptr<dd::DesktopRecording> recording)
      : shared_(std::make_shared<Shared>()), args_(std::move(args)) {
    shared_->executor = std::move(executor);
    shared_->events = std::move(events);
    shared_->recording = std::move(recording);
  }

  // The window has dropped every tab by now; their sessions end as their
  // input closes. A session that does not end in time is cut off, with one
  // line saying so.
  ~DaemonAttacher() override {
    // The wait must come before the stop: stopping first would cut off sessions that are still
    // closing in good order and lose their end reports.
    shared_->running.wait(model::shutdown::kControllerWait, std::cerr);
    runtime_.stop();
  }

  // Builds everything the session needs, then starts it. The steps depend on each other: the
  // history is subscribed first, the surface takes the input next, and only then is the tab
  // counted and run_tab started, because from that moment a worker thread uses the attachment too.
  std::unique_ptr<model::TabSurface> attach(const model::AttachRequest& request) override {
    auto a = std::make_shared<Attachment>(request.tab, tui::NativeSurface::create());
    // Subscribed before the session starts, so that its history service runs.
    a->history = a->surface.thread_history();
    dt::DesktopTab tab;
    tab.args = args_;
    tab.recording = shared_->recording;
    tab.tab_number = request.tab;
    // A plain pointer into the attachment. It stays valid because run_tab is given the shared
    // pointer and keeps it until the session has ended.
    tab.surface = &a->surface;
    // Only a local target has a project folder. It is told both to the tab and to the surface,
    // before the session starts; for another target the project stays unset.
    if (const auto* local = std::get_if<model::target::Local>(&request.target)) {
      tab.project = local->path;
      a->surface.set_local_project(local->path);
    }
    tab.remote_target = request.remote;
    // The session asks from its own side, so the question is posted to the window together with
    // the function that takes the answer. The id and the remote are copied into the lambda because
    // the request is only a reference and may be gone when the question comes.
    tab.ask_trust = [shared = shared_, id = request.tab, remote = request.remote.value_or("")](
                        std::string folder, std::string hooks_file, std::string problem,
                        std::function<void(bool)> answer) {
      model::TrustQuestion question{std::move(folder), std::move(hooks_file), std::move(problem), remote};
      shared->post([shared, id, question = std::move(question), answer = std::move(answer)]() mutable {
        if (shared->events.trust) shared->events.trust(id, std::move(question), std::move(answer));
      });
    };
    // An empty saved backend or thread is treated as none and leaves the tab's own default in
    // place. The location is taken over in any case.
    if (request.saved) {
      if (!request.saved->backend.empty()) tab.backend = request.saved->backend;
      if (!request.saved->thread.empty()) tab.thread = request.saved->thread;
      tab.location = native_location(request.saved->location);
    }
    // Made before run_tab starts, since its constructor moves the input out of the attachment,
    // which the task would otherwise share at that moment.
    auto surface = std::make_unique<DaemonSurface>(shared_, runtime_, a);
    // Counted before the task starts: a session that ends at once would otherwise count itself out
    // before it was counted in. run_tab makes the matching call as its last step.
    shared_->running.connect();
    kelvo_base::spawn(runtime_, run_tab(shared_, a, std::move(tab)));
    return surface;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<std::string> args_;
  // Four worker threads serve all tabs together. Declared last, so it is destroyed first, while
  // the members above still exist.
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 4}};
};

}  // namespace

// Builds a complete view from one session state; nothing is carried over except message rows,
// which may be shared with the previous view. The previous view and state belong together and must
// describe the same moment. Both are null for a tab's first view.
model::SharedTabView tab_view(const tui::NativeViewState& s, const model::TabView* previous,
                              const tui::NativeViewState* previous_state) {
  auto v = std::make_shared<model::TabView>();
  v->thread_id = s.thread_id;
  v->backend = s.backend;
  // The history's thread and backend are the session's own here, so the window can treat them as
  // separate values although they start out equal.
  v->history_thread_id = s.thread_id;
  v->history_backend = s.backend;
  v->title = s.title;
  v->location = location_of(s.location);
  v->composer = s.composer;
  v->working = s.working;
  v->busy = s.busy;
  v->pending = s.attention == tui::NativeAttention::Approval   ? model::PendingInteraction::Approval
               : s.attention == tui::NativeAttention::Question ? model::PendingInteraction::Question
                                                               : model::PendingInteraction::None;
  v->completion = s.last_completed_turn_id;
  v->picker_open = s.palette.has_value();
  if (s.palette) v->palette = palette_of(*s.palette);
  // An open palette does not always have the keys: another layer may hold them while it is still
  // shown, so the layer is tested too.
  v->palette_takes_keys = s.palette && s.key_layer == tui::KeyLayer::Palette;
  v->inputs_read = s.inputs_read;
  v->theme_name = s.theme_name;
  if (s.panel) v->panel = panel_of(*s.panel);
  v->items = s.messages.size();
  // The activity is filled only while the session works, but the status further down is copied in
  // any case. An idle session thus has a status and no activity.
  if (s.working) v->activity = s.status;
  v->queued = s.queued_prompts.size();
  v->queue.reserve(s.queued_prompts.size());
  for (const tui::NativeQueuedRow& row : s.queued_prompts) {
    // The picture is looked up by the row's id and not by its position, so rows may move in the
    // queue. A row without a thumbnail keeps an empty image.
    model::QueuedRow out{row.id, row.display, std::nullopt};
    if (auto image = s.queued_thumbnails.find(row.id); image != s.queued_thumbnails.end()) out.image = image->second;
    v->queue.push_back(std::move(out));
  }
  v->queue_edit = s.editing_queued;
  v->composer_keys = composer_keys(s);
  v->command_keys = s.command_keys;
  v->palette_key_acts = s.palette_key_acts;
  v->mode_key_acts = s.mode_key_acts;
  for (const tui::NativeMentionRow& row : s.mentions) v->mentions.emplace_back(row.insert_text, row.label);
  v->mention_selected = s.mention_selected;
  for (const tui::NativeAttachment& attachment : s.attachments) v->attachments.push_back({attachment.label, attachment.path});
  v->queue_pause_pending = s.pause_unconfirmed;
  v->active_turn = s.active_turn_id;
  v->composer_cursor = s.cursor;
  v->status = s.status;
  v->policy = s.policy_mode;
  v->model = s.model;
  v->model_label = s.model_details.model;
  v->effort = s.model_details.effort;
  v->effort_levels = s.model_details.efforts;
  v->branch = s.branch;
  // Passed as a bare number, so the reader of the view must agree with the session's enum on the
  // values; reordering that enum changes their meaning without a compile error.
  v->dictation = static_cast<std::uint8_t>(s.dictation);
  v->backend_lines = s.backend_lines;
  if (s.copy_request) v->copy_request = std::make_pair(s.copy_request->id, s.copy_request->text);
  v->event_log = s.status_messages;
  v->slash_matches = s.commands;
  v->selected_completion = s.command_selected;
  v->plan_steps = s.plan_steps;
  v->plan_step_count = s.plan_step_count;
  v->has_older_history = s.history_more;
  v->loading_older = s.history_loading;
  v->history_error = s.history_note;
  v->history_cursor = s.history_value;
  v->older_loaded = s.prepended_rows;
  // Must come after the status and the activity are set above, because it replaces both, and it
  // fills the activity even when the session is not working.
  if (s.switching_model) {
    // Shown on the activity line while the chosen model is applied.
    v->status = "Switching model";
    v->activity = v->status;
  }
  // Rows that older history put in front move the previous rows down.
  std::size_t shift = 0;
  // Counts only rows added since the previous state: from 40 to 90 prepended rows the shift is 50,
  // and the old row 0 is looked for at row 50. When the count is equal or has gone down, as a
  // fresh start would make it, the shift stays 0 and no difference below zero is converted to an
  // unsigned size.
  if (previous_state && s.prepended_rows > previous_state->prepended_rows) {
    shift = static_cast<std::size_t>(s.prepended_rows - previous_state->prepended_rows);
  }
  // Takes the first message whose role is exactly "You" and stops there. With none, the view keeps
  // its default.
  for (const tui::NativeMessage& m : s.messages) {
    if (m.role == "You") {
      v->first_user_message = m.text;
      break;
    }
  }
  // Gets the old records, the old messages and the shift together, so that an old row can be
  // matched with its new place. A shift that does not fit the two states would pair the wrong
  // rows.
  v->messages = kelvo_desktop::conversation::records(s.messages, previous ? &previous->messages : nullptr,
                                                     previous_state ? &previous_state->messages : nullptr, shift);
  return v;
}

// Turns a window input into the session's matching one, chosen at compile time by its type. The
// input is taken by value so that its texts and paths can be moved on and not copied. A new kind
// of input needs a branch of its own before the last else.
tui::NativeInput native_input(model::TabInput input) {
  return std::visit(
      [](auto&& in) -> tui::NativeInput {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, model::tab_input::RestoreDraft>) {
          tui::native_input::RestoreDraft out;
          out.thread_id = std::move(in.thread_id);
          out.text = std::move(in.text);
          for (auto& image : in.images) out.attachments.emplace_back(std::move(image));
          return out;
        } else if constexpr (std::is_same_v<T, model::tab_input::DismissPopup>) {
          return tui::native_input::DismissPopup{};
        } else if constexpr (std::is_same_v<T, model::tab_input::BrowseThreads>) {
          return tui::native_input::OpenThreads{};
        } else if constexpr (std::is_same_v<T, model::tab_input::Key>) {
          // Keys and pasted text both reach the session as terminal events, the form a terminal
          // would deliver them in. A shortcut instead carries its meaning along with the key.
          return tui::native_input::Event{terminal_key(in.key)};
        } else if constexpr (std::is_same_v<T, model::tab_input::Shortcut>) {
          return tui::native_input::Shortcut{session_shortcut(in.shortcut), terminal_key(in.key)};
        } else if constexpr (std::is_same_v<T, model::tab_input::QueueAction>) {
          tui::NativeQueueAction action;
          using Kind = model::tab_input::QueueAction::Kind;
          // Whatever is not an edit, a delete or a steer is sent as a reorder. The target and the
          // position after it are copied for all kinds, whether or not the kind has a use for
          // them.
          action.kind = in.kind == Kind::Edit     ? tui::NativeQueueActionKind::Edit
                        : in.kind == Kind::Delete ? tui::NativeQueueActionKind::Remove
                        : in.kind == Kind::Steer  ? tui::NativeQueueActionKind::Steer
                                                  : tui::NativeQueueActionKind::Reorder;
          action.target = in.target;
          action.after = in.after;
          return tui::native_input::QueueAction{in.id, action};
        } else if constexpr (std::is_same_v<T, model::tab_input::FinishQueueEdit>) {
          return tui::native_input::FinishQueueEdit{in.id, in.save};
        } else if constexpr (std::is_same_v<T, model::tab_input::OpenToolDetail>) {
          return tui::native_input::OpenToolDetail{std::move(in.call_id)};
        } else if constexpr (std::is_same_v<T, model::tab_input::AcceptMention>) {
          return tui::native_input::AcceptMention{std::move(in.label)};
        } else if constexpr (std::is_same_v<T, model::tab_input::RemoveAttachment>) {
          return tui::native_input::RemoveAttachment{std::move(in.path), in.index};
        } else if constexpr (std::is_same_v<T, model::tab_input::AttachPaths>) {
          tui::native_input::AttachFiles out;
          for (auto& path : in.paths) out.paths.emplace_back(std::move(path));
          return out;
        } else if constexpr (std::is_same_v<T, model::tab_input::Paste>) {
          return tui::native_input::Event{kelvo_term::PasteEvent{std::move(in.text)}};
        } else if constexpr (std::is_same_v<T, model::tab_input::PanelOption>) {
          return tui::native_input::PanelOption{std::move(in.title), std::move(in.label), std::move(in.request),
                                                in.index};
        } else if constexpr (std::is_same_v<T, model::tab_input::QuestionStep>) {
          return tui::native_input::QuestionStep{std::move(in.request), in.skip};
        } else if constexpr (std::is_same_v<T, model::tab_input::OpenPermissions>) {
          return tui::native_input::OpenPermissions{};
        } else if constexpr (std::is_same_v<T, model::tab_input::OpenModelPicker>) {
          return tui::native_input::OpenModelPicker{};
        } else if constexpr (std::is_same_v<T, model::tab_input::OpenEffort>) {
          return tui::native_input::OpenEffortPicker{};
        } else if constexpr (std::is_same_v<T, model::tab_input::ToggleDictation>) {
          return tui::native_input::ToggleDictation{};
        } else if constexpr (std::is_same_v<T, model::tab_input::CancelDictation>) {
          return tui::native_input::CancelDictation{};
        } else if constexpr (std::is_same_v<T, model::tab_input::SteerTurn>) {
          return tui::native_input::SteerNow{std::move(in.turn_id)};
        } else if constexpr (std::is_same_v<T, model::tab_input::QueueOrStart>) {
          // The names differ on the two sides: the window's QueueOrStart is the session's Submit,
          // while Send further down has a separate input of its own.
          return tui::native_input::Submit{};
        } else if constexpr (std::is_same_v<T, model::tab_input::OpenPalette>) {
          return tui::native_input::OpenPalette{};
        } else if constexpr (std::is_same_v<T, model::tab_input::SetPaletteSource>) {
          return tui::native_input::SetPaletteSource{std::move(in.source)};
        } else if constexpr (std::is_same_v<T, model::tab_input::ChoosePaletteEntry>) {
          return tui::native_input::ChoosePaletteEntry{std::move(in.source), std::move(in.entry)};
        } else if constexpr (std::is_same_v<T, model::tab_input::ApplyTheme>) {
          return tui::native_input::ApplyTheme{std::move(in.name)};
        } else if constexpr (std::is_same_v<T, model::tab_input::PreviewTheme>) {
          return tui::native_input::PreviewTheme{std::move(in.name)};
        } else if constexpr (std::is_same_v<T, model::tab_input::LoadOlder>) {
          return tui::native_input::LoadOlderHistory{std::move(in.thread_id)};
        } else if constexpr (std::is_same_v<T, model::tab_input::CopyFinished>) {
          // Carries an id, as the copy request in the view does, and the error text if there is
          // one.
          return tui::native_input::CopyFinished{in.id, std::move(in.error)};
        } else if constexpr (std::is_same_v<T, model::tab_input::Send>) {
          return tui::native_input::Send{};
        } else if constexpr (std::is_same_v<T, model::tab_input::Interrupt>) {
          return tui::native_input::Interrupt{};
        } else if constexpr (std::is_same_v<T, model::tab_input::ToggleEventLog>) {
          return tui::native_input::ToggleEventLog{};
        } else if constexpr (std::is_same_v<T, model::tab_input::CyclePolicyMode>) {
          return tui::native_input::CyclePolicyMode{};
        } else if constexpr (std::is_same_v<T, model::tab_input::TogglePlan>) {
          return tui::native_input::TogglePlan{};
        } else if constexpr (std::is_same_v<T, model::tab_input::ClosePalette>) {
          return tui::native_input::ClosePalette{};
        } else if constexpr (std::is_same_v<T, model::tab_input::PanelBack>) {
          return tui::native_input::PanelBack{};
        } else if constexpr (std::is_same_v<T, model::tab_input::ChooseConfirmation>) {
          // The request and the title go along with the index, here and in the other panel inputs,
          // so the session can tell which panel the window was showing when the choice was made.
          return tui::native_input::ChooseNamedConfirmation{std::move(in.title), std::move(in.request), in.index,
                                                            in.answer};
        } else if constexpr (std::is_same_v<T, model::tab_input::ClearDraft>) {
          return tui::native_input::ClearDraft{std::move(in.text)};
        } else if constexpr (std::is_same_v<T, model::tab_input::CompleteCommand>) {
          return tui::native_input::CompleteCommand{std::move(in.name)};
        } else if constexpr (std::is_same_v<T, model::tab_input::AnswerWorkflowSuggestion>) {
          return tui::native_input::AnswerWorkflowSuggestion{std::move(in.text), in.plan};
        } else if constexpr (std::is_same_v<T, model::tab_input::ClosePanel>) {
          return tui::native_input::ClosePanel{std::move(in.title), std::move(in.request)};
        } else if constexpr (std::is_same_v<T, model::tab_input::MovePanelSelection>) {
          return tui::native_input::MovePanelSelection{std::move(in.title), std::move(in.request),
                                                       panel_direction(in.direction)};
        } else if constexpr (std::is_same_v<T, model::tab_input::AcceptPanelOption>) {
          return tui::native_input::AcceptPanelOption{std::move(in.title), std::move(in.request), in.index,
                                                      std::move(in.label)};
        } else if constexpr (std::is_same_v<T, model::tab_input::MovePaletteSelection>) {
          return tui::native_input::MovePaletteSelection{std::move(in.page), in.down};
        } else if constexpr (std::is_same_v<T, model::tab_input::AcceptPaletteSelection>) {
          return tui::native_input::AcceptPaletteSelection{std::move(in.page)};
        } else if constexpr (std::is_same_v<T, model::tab_input::AcceptPanelSelection>) {
          return tui::native_input::AcceptPanelSelection{std::move(in.title), std::move(in.request)};
        } else if constexpr (std::is_same_v<T, model::tab_input::PanelKey>) {
          return tui::native_input::PanelKey{std::move(in.title), std::move(in.request), terminal_key(in.key)};
        } else if constexpr (std::is_same_v<T, model::tab_input::EditText>) {
          return tui::native_input::EditText{std::move(in.edit)};
        } else if constexpr (std::is_same_v<T, model::tab_input::MoveComposerCursor>) {
          // The position is sent as row and column together with the thread's id, and the extend
          // flag goes through unchanged.
          return tui::native_input::ComposerClick{std::move(in.thread_id), in.row, in.column, in.extend};
        } else if constexpr (std::is_same_v<T, model::tab_input::ChooseSlashCommand>) {
          return tui::native_input::InsertCommand{std::move(in.name)};
        } else {
          // The last branch takes whatever is left, which is the thread title input. Another type
          // that lands here fails to compile unless it also has a backend, a thread id and a
          // title.
          return tui::native_input::SetThreadTitle{std::move(in.backend), std::move(in.thread_id),
                                                   std::move(in.title)};
        }
      },
      std::move(input));
}

// The class itself stays hidden in the unnamed namespace, so callers hold only the TabAttacher
// interface. The arguments are kept and copied into each tab attached later. A null recording
// means that no frames are captured.
std::unique_ptr<model::TabAttacher> make_attacher(std::shared_ptr<kelvo_ui::UiExecutor> executor, TabEvents events,
                                                  std::vector<std::string> args,
                                                  std::shared_ptr<dd::DesktopRecording> recording) {
  return std::make_unique<DaemonAttacher>(std::move(executor), std::move(events), std::move(args),
                                          std::move(recording));
}

}  // namespace kelvo_desktop_app
