/*
 * Plays an agent backend in memory for tests. The backend holds what a test programs (scripts,
 * failures, holds, saved threads) and the list of calls; each session it opens keeps its events,
 * model and snapshot in a state object that the backend also files by thread id, so a test can
 * reach it. Most session calls first pass through step, which records the call and may throw a
 * programmed failure, and only then take effect. Sending a message puts a whole scripted turn on
 * the state's channel, and next_event hands it out item by item. Backend and state each have their
 * own non-recursive mutex, so helpers that lock must be called with that mutex free.
 */
#include "kelvo_app_server/testing/fake_agent_backend.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "kelvo_base/error.hpp"

namespace kelvo_app_server::testing {

namespace be = kelvo_api::backend;
using kelvo_base::Task;

namespace {

// An absent value is written as "-", so a recorded call has the same fields whether or not an
// argument was given.
std::string or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

std::string mode_text(const std::optional<kelvo_api::policy_mode::PolicyMode>& mode) {
  if (!mode) return "-";
  // The mode's JSON form must be a string, since get_string reads it as one; the recorded text is
  // thus the protocol's spelling.
  return kelvo_base::to_json(*mode).get_string();
}

}  // namespace

// ---------------------------------------------------------------------------
// FakeSessionState

void FakeSessionState::push_event(be::BackendEvent event) {
  // Takes the state's mutex itself, so session methods must call it before they lock the state.
  std::lock_guard lock(mutex_);
  if (tx_) tx_->send(Item{std::move(event), std::nullopt});
}

void FakeSessionState::fail_events(std::string message) {
  std::lock_guard lock(mutex_);
  // The failure is an item like any other and waits behind the events already queued. An item
  // without an event and with a message makes next_event throw.
  if (tx_) tx_->send(Item{std::nullopt, std::move(message)});
}

void FakeSessionState::end_events() {
  std::lock_guard lock(mutex_);
  // An item with neither event nor message is the end marker that next_event turns into none.
  if (tx_) tx_->send(Item{std::nullopt, std::nullopt});
}

bool FakeSessionState::shut_down() const {
  std::lock_guard lock(mutex_);
  // Set only after a held shutdown has been released, so a test can tell a shutdown that was
  // requested from one that finished.
  return shut_down_;
}

bool FakeSessionState::archived() const {
  std::lock_guard lock(mutex_);
  return archived_;
}

// ---------------------------------------------------------------------------
// FakeAgentSession

class FakeAgentSession final : public be::AgentBackendSession {
 public:
  FakeAgentSession(std::shared_ptr<const FakeAgentBackend> backend, std::shared_ptr<FakeSessionState> state)
      : backend_(std::move(backend)), state_(std::move(state)) {}

  // Needs no lock: the id is set when the state is built and not changed afterwards.
  std::string thread_id() const override { return state_->thread_id_; }
  std::string model() const override {
    std::lock_guard lock(state_->mutex_);
    return state_->model_;
  }
  std::optional<std::string> reasoning() const override {
    std::lock_guard lock(state_->mutex_);
    return state_->reasoning_;
  }
  be::BackendThreadSnapshot snapshot() const override {
    std::lock_guard lock(state_->mutex_);
    return state_->snapshot_;
  }

  Task<void> select_model(std::optional<std::string> model, std::optional<std::string> reasoning) override {
    // step comes before the lock and may throw, so a programmed failure leaves model and reasoning
    // as they were. An argument that is none keeps the current value; there is no way to clear the
    // reasoning here.
    step("select_model model=" + or_dash(model) + " reasoning=" + or_dash(reasoning));
    std::lock_guard lock(state_->mutex_);
    if (model) state_->model_ = *model;
    if (reasoning) state_->reasoning_ = *reasoning;
    co_return;
  }

  // Shares start_turn with send_message, so it is recorded as "send_message" with images=0, and
  // fail_next must name "send_message" to make it fail.
  Task<std::string> send(std::string text, std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode,
                         std::optional<std::string> model, std::optional<std::string> reasoning) override {
    be::UserMessage message;
    message.text = std::move(text);
    co_return start_turn(std::move(message), policy_mode, std::move(model), std::move(reasoning));
  }
  Task<std::string> send_message(be::UserMessage message, std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode,
                                 std::optional<std::string> model, std::optional<std::string> reasoning) override {
    co_await boost::asio::this_coro::executor;
    co_return start_turn(std::move(message), policy_mode, std::move(model), std::move(reasoning));
  }

  Task<std::string> steer_message(be::UserMessage message) override {
    step("steer_message text=" + message.text);
    // The id of the turn whose TurnCompleted next_event has not yet handed out, or an empty string
    // when there is none.
    co_return active_turn_;
  }
  Task<be::QueuedInputDisposition> follow_up_message(be::UserMessage message) override {
    step("follow_up_message text=" + message.text);
    co_return be::QueuedInputDisposition::Queued;
  }
  Task<void> interrupt() override {
    // Only records the call. The turn stays active until a TurnCompleted for it is read, which a
    // test can push itself.
    step("interrupt");
    co_return;
  }
  Task<be::BackendQueuedText> interrupt_with_queue() override {
    step("interrupt_with_queue");
    // Unlike interrupt, this queues the closing event for the active turn. active_turn_ is left
    // alone here; next_event clears it when the event is read. Without an active turn nothing is
    // queued.
    if (!active_turn_.empty()) state_->push_event(be::backend_event::TurnCompleted{active_turn_, "interrupted"});
    co_return be::BackendQueuedText{};
  }
  Task<be::BackendQueuedText> clear_queue() override {
    step("clear_queue");
    // A fixed reply that does not depend on earlier steer or follow-up messages, which are
    // recorded but not stored as a queue.
    co_return be::BackendQueuedText{{"queued steer"}, {}};
  }
  Task<void> abort_retry() override {
    step("abort_retry");
    co_return;
  }
  Task<std::vector<be::BackendBranchPoint>> branch_points() override {
    step("branch_points");
    co_return std::vector<be::BackendBranchPoint>{{"entry-1", "first prompt"}};
  }
  Task<be::BackendSessionEntries> session_entries(std::optional<std::string> since, std::size_t limit) override {
    step("session_entries since=" + or_dash(since) + " limit=" + std::to_string(limit));
    co_return be::BackendSessionEntries{};
  }
  Task<std::vector<be::BackendCommand>> list_commands() override {
    step("list_commands");
    co_return backend_->commands();
  }
  Task<void> rename(std::string name) override {
    step("rename name=" + name);
    // Comes after step, so a held rename is already in the call list and a programmed failure wins
    // over a hold. The state's lock is taken only after the wait; a rename cancelled while held
    // leaves the name unchanged.
    co_await backend_->maybe_hold("rename");
    // Like the real programs, the backend stores the name trimmed.
    const auto first = name.find_first_not_of(' ');
    // Only spaces are trimmed, not tabs. For "  My thread " first is 2 and last is 10, so
    // substr(2, 9) gives "My thread".
    const auto last = name.find_last_not_of(' ');
    std::lock_guard lock(state_->mutex_);
    // A name of spaces only has no first position; it must be caught here, because substr with
    // npos as its start would throw.
    state_->snapshot_.name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    co_return;
  }
  Task<be::BackendSessionStats> session_stats() override {
    step("session_stats");
    be::BackendSessionStats stats;
    stats.user_messages = 1;
    co_return stats;
  }
  Task<be::BackendAutomation> automation(be::BackendAutomationUpdate update) override {
    step("automation");
    // Only the fields present in the update change, and the reply is the full setting, so an empty
    // update serves as a read. The values live in the session object, not in the shared state.
    if (update.auto_compaction_enabled) automation_.auto_compaction_enabled = *update.auto_compaction_enabled;
    if (update.auto_retry_enabled) automation_.auto_retry_enabled = *update.auto_retry_enabled;
    co_return automation_;
  }
  Task<be::BackendQueueModes> queue_modes() override {
    step("queue_modes");
    co_return modes_;
  }
  Task<be::BackendQueueModes> set_queue_modes(be::BackendQueueModesUpdate update) override {
    step("set_queue_modes");
    if (update.steering_mode) modes_.steering_mode = *update.steering_mode;
    if (update.follow_up_mode) modes_.follow_up_mode = *update.follow_up_mode;
    co_return modes_;
  }
  Task<std::string> export_html() override {
    step("export_html");
    co_return std::string("<html>" + state_->thread_id_ + "</html>");
  }
  Task<be::BackendCompaction> compact(std::optional<std::string> instructions,
                                      std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode) override {
    step("compact instructions=" + or_dash(instructions) + " mode=" + mode_text(policy_mode));
    be::BackendCompaction out;
    // Fixed figures, 100 tokens before and 40 after, whatever the session has done.
    out.compacted = true;
    out.tokens_before = 100;
    out.tokens_after = 40;
    co_return out;
  }
  Task<void> archive() override {
    step("archive");
    std::lock_guard lock(state_->mutex_);
    state_->archived_ = true;
    co_return;
  }
  Task<void> approve(std::string request_id, bool approved) override {
    step("approve id=" + request_id + (approved ? " approved" : " denied"));
    co_return;
  }
  // "answer id=<request> <text>..." in question order, or, by question id,
  // "answer id=<request> <question>=<text>...".
  Task<void> answer(std::string request_id, std::vector<std::string> answers) override {
    std::string text = "answer id=" + request_id;
    for (const auto& a : answers) text += " " + a;
    step(text);
    co_return;
  }
  // Both overloads are recorded as "answer", so one fail_next("answer", ...) hits whichever is
  // called first.
  Task<void> answer(std::string request_id, std::vector<std::pair<std::string, std::string>> answers) override {
    std::string text = "answer id=" + request_id;
    for (const auto& [question, a] : answers) text += " " + question + "=" + a;
    step(text);
    co_return;
  }
  // Does not go through step: reads are not recorded, and fail_next cannot reach them. A test
  // makes them fail with fail_events instead.
  Task<std::optional<be::BackendEvent>> next_event() override {
    // The channel keeps an item whose receive is abandoned, so an abandoned
    // call loses nothing.
    auto item = co_await state_->rx_->recv();
    if (!item || !item->event) {
      // The failure is used up by this one call and no end marker is queued for it, so a later
      // call goes on with whatever follows in the channel.
      if (item && item->failure) throw kelvo_base::Error(*item->failure);
      // The stream stays ended for every later call.
      std::lock_guard lock(state_->mutex_);
      // The marker just taken is gone from the channel, so another is queued for the next call to
      // find; otherwise that call would wait.
      if (state_->tx_) state_->tx_->send(FakeSessionState::Item{});
      co_return std::nullopt;
    }
    // Must run before the event is moved out below, since done points into it. A completion for
    // another turn changes nothing: if fake-turn-2 has started when the completion of fake-turn-1
    // is read, fake-turn-2 stays active.
    if (const auto* done = std::get_if<be::backend_event::TurnCompleted>(&*item->event)) {
      if (done->turn_id == active_turn_) active_turn_.clear();
    }
    co_return std::move(item->event);
  }
  Task<be::BackendTerminalFrame> terminal_frame() override {
    step("terminal_frame");
    co_return be::BackendTerminalFrame{};
  }
  Task<void> terminal_input(be::BackendTerminalInput) override {
    step("terminal_input");
    co_return;
  }
  Task<void> terminal_resize(std::uint16_t columns, std::uint16_t rows) override {
    step("terminal_resize " + std::to_string(columns) + "x" + std::to_string(rows));
    co_return;
  }
  Task<void> shutdown() override {
    step("shutdown");
    // The call is recorded before this wait, so a test can see the request in calls() and then
    // release it. No lock is held meanwhile, and a wait that is cancelled leaves shut_down_ false.
    co_await backend_->wait_for_shutdown_release();
    std::lock_guard lock(state_->mutex_);
    state_->shut_down_ = true;
    co_return;
  }

 private:
  // Records the call and throws when it was told to fail.
  void step(std::string call) {
    // The operation is the text up to the first space: "rename name=x" gives "rename". A call
    // without a space, such as "shutdown", is taken whole, as find then returns npos. The thread
    // goes at the end of the record, as in "rename name=x thread=t1".
    std::string operation = call.substr(0, call.find(' '));
    backend_->record(call + " thread=" + state_->thread_id_);
    backend_->maybe_fail(operation);
  }

  std::string start_turn(be::UserMessage message, std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode,
                         std::optional<std::string> model, std::optional<std::string> reasoning) {
    // Runs first because it may throw: a send told to fail uses up neither a script nor a turn
    // number, and both remain for the next send.
    step("send_message text=" + message.text + " images=" + std::to_string(message.images.size()) +
         " model=" + or_dash(model) + " reasoning=" + or_dash(reasoning) + " mode=" + mode_text(policy_mode));
    // With no script left, the default one has no events and the status "completed", so the turn
    // is just TurnStarted followed by TurnCompleted.
    auto script = backend_->take_script().value_or(FakeTurnScript{});
    std::string turn_id = backend_->next_turn_id();
    active_turn_ = turn_id;
    // The whole turn is queued before the id is returned. A script with one event gives
    // TurnStarted, that event, TurnCompleted; one whose finish_status is none stops before the
    // last and leaves the turn running.
    state_->push_event(be::backend_event::TurnStarted{turn_id});
    for (auto& event : script.events) state_->push_event(std::move(event));
    if (script.finish_status) state_->push_event(be::backend_event::TurnCompleted{turn_id, *script.finish_status});
    return turn_id;
  }

  // Keeps the backend alive as long as the session. It points to const, which is why the methods
  // sessions use are const and change mutable members.
  std::shared_ptr<const FakeAgentBackend> backend_;
  std::shared_ptr<FakeSessionState> state_;
  // Empty when no turn is active. Set by start_turn, where a new turn replaces the old id, and
  // cleared by next_event.
  std::string active_turn_;
  be::BackendAutomation automation_;
  be::BackendQueueModes modes_;
};

// ---------------------------------------------------------------------------
// FakeAgentBackend

void FakeAgentBackend::script_turn(FakeTurnScript script) {
  std::lock_guard lock(mutex_);
  // Scripts form one queue for the whole backend: the next message takes the front one, whichever
  // session sends it.
  scripts_.push_back(std::move(script));
}

void FakeAgentBackend::fail_next(std::string operation, std::string message) {
  std::lock_guard lock(mutex_);
  // One entry per operation: a second call before the first failure is used replaces its message
  // and does not add a second failure.
  failures_[std::move(operation)] = std::move(message);
}

void FakeAgentBackend::hold_next(std::string operation) {
  std::lock_guard lock(mutex_);
  // A set, so holding the same operation twice before it runs still holds one call.
  holds_.insert(std::move(operation));
}

Task<void> FakeAgentBackend::maybe_hold(const std::string& operation) const {
  {
    std::lock_guard lock(mutex_);
    // Erasing the entry is also the test for it, so one hold stops one call. The block ends the
    // lock before the wait, which would otherwise shut every other user of the backend out.
    if (holds_.erase(operation) == 0) co_return;
  }
  // A receive whose sender stays open: only a cancellation ends it.
  auto [tx, rx] = kelvo_base::unbounded_channel<int>();
  (void)co_await rx.recv();
}

void FakeAgentBackend::set_models(std::vector<be::BackendModel> models) {
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

void FakeAgentBackend::add_saved_thread(be::BackendThreadSummary summary) {
  std::lock_guard lock(mutex_);
  saved_.push_back(std::move(summary));
}

void FakeAgentBackend::set_default_model(std::string model) {
  std::lock_guard lock(mutex_);
  default_model_ = std::move(model);
}

void FakeAgentBackend::set_commands(std::vector<be::BackendCommand> commands) {
  std::lock_guard lock(mutex_);
  commands_ = std::move(commands);
}

std::vector<be::BackendCommand> FakeAgentBackend::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void FakeAgentBackend::hold_shutdowns() {
  auto [tx, rx] = kelvo_base::unbounded_channel<int>();
  std::lock_guard lock(mutex_);
  // Replacing an earlier sender destroys it, which ends the wait on the gate it belonged to.
  shutdown_gate_tx_.emplace(std::move(tx));
  shutdown_gate_ = std::make_shared<kelvo_base::MpscReceiver<int>>(std::move(rx));
}

void FakeAgentBackend::release_shutdowns() {
  std::lock_guard lock(mutex_);
  // The gate itself stays in place. Shutdowns that come later find a receiver whose sender is gone
  // and pass at once, until hold_shutdowns makes a new gate.
  shutdown_gate_tx_.reset();  // the gate's receivers see the end
}

Task<void> FakeAgentBackend::wait_for_shutdown_release() const {
  std::shared_ptr<kelvo_base::MpscReceiver<int>> gate;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the receiver alive if the gate is replaced during the wait, and lets the lock
    // go first, since release_shutdowns needs the same mutex. Without a gate there is no wait.
    gate = shutdown_gate_;
  }
  if (gate) (void)co_await gate->recv();
}

std::vector<std::string> FakeAgentBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::shared_ptr<FakeSessionState> FakeAgentBackend::session(const std::string& thread_id) const {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(thread_id);
  // The newest state opened under the id, or null for an unknown one. Nothing removes entries, so
  // ended sessions can still be inspected.
  return found == sessions_.end() ? nullptr : found->second;
}

void FakeAgentBackend::record(std::string call) const {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void FakeAgentBackend::maybe_fail(const std::string& operation) const {
  std::string message;
  {
    std::lock_guard lock(mutex_);
    auto found = failures_.find(operation);
    if (found == failures_.end()) return;
    // Moved out before the entry is erased, as erasing destroys the string. The erase makes the
    // failure happen once.
    message = std::move(found->second);
    failures_.erase(found);
  }
  throw kelvo_base::Error(std::move(message));
}

std::optional<FakeTurnScript> FakeAgentBackend::take_script() const {
  std::lock_guard lock(mutex_);
  if (scripts_.empty()) return std::nullopt;
  FakeTurnScript script = std::move(scripts_.front());
  scripts_.erase(scripts_.begin());
  return script;
}

std::string FakeAgentBackend::next_turn_id() const {
  std::lock_guard lock(mutex_);
  // Counts across all sessions of the backend and increments first, so the ids run "fake-turn-1",
  // "fake-turn-2" and so on.
  return "fake-turn-" + std::to_string(++turn_counter_);
}

std::unique_ptr<be::AgentBackendSession> FakeAgentBackend::open(be::BackendStart start, bool ephemeral) const {
  // Recorded before the failure check, so a connect that fails still shows up in calls(). Both
  // helpers lock the mutex themselves and must stay ahead of the lock below.
  record(std::string(ephemeral ? "connect_ephemeral" : "connect") + " thread=" + or_dash(start.thread_id) +
         " model=" + or_dash(start.model) + " mode=" + mode_text(start.policy_mode));
  maybe_fail(ephemeral ? "connect_ephemeral" : "connect");
  std::shared_ptr<FakeSessionState> state;
  {
    std::lock_guard lock(mutex_);
    // The counter moves only when no id is given: two new threads around a resumed "t1" become
    // fake-thread-1 and fake-thread-2.
    std::string thread_id = start.thread_id ? *start.thread_id : "fake-thread-" + std::to_string(++thread_counter_);
    state = std::make_shared<FakeSessionState>(thread_id, start.model.value_or(default_model_));
    state->snapshot_.workspace = start.workspace;
    state->snapshot_.created_at = 1700000000;
    state->snapshot_.updated_at = 1700000000;
    // Resuming a saved thread fills the snapshot from its summary; an unknown id keeps the fixed
    // times and gets no history. The state's own mutex is not needed yet, as nobody else can see
    // the state before it is filed below.
    for (const auto& saved : saved_) {
      if (saved.thread_id != thread_id) continue;
      state->snapshot_.preview = saved.preview;
      state->snapshot_.turns = saved.turns;
      state->snapshot_.name = saved.name;
      state->snapshot_.created_at = saved.created_at;
      state->snapshot_.updated_at = saved.updated_at;
    }
    // Opening the same id again replaces the filed state; a session opened earlier keeps its own
    // through its pointer.
    sessions_[thread_id] = state;
  }
  return std::make_unique<FakeAgentSession>(shared_from_this(), std::move(state));
}

Task<std::optional<be::BackendThreadSummary>> FakeAgentBackend::read_saved_thread(std::filesystem::path workspace,
                                                                                  std::string thread_id) const {
  // The workspace is recorded but plays no part in the search, which returns the first saved
  // thread with the id, or none.
  record("read_saved_thread workspace=" + workspace.string() + " thread=" + thread_id);
  maybe_fail("read_saved_thread");
  std::optional<be::BackendThreadSummary> found;
  std::lock_guard lock(mutex_);
  for (const auto& saved : saved_) {
    if (saved.thread_id != thread_id) continue;
    found = saved;
    break;
  }
  co_return found;
}

Task<be::BackendBranch> FakeAgentBackend::branch_thread(std::filesystem::path workspace, std::string thread_id,
                                                        std::optional<std::string> entry_id,
                                                        std::optional<kelvo_api::policy_mode::PolicyMode>) const {
  record("branch_thread thread=" + thread_id + " entry=" + or_dash(entry_id));
  maybe_fail("branch_thread");
  be::BackendStart start;
  start.workspace = workspace.string();
  be::BackendBranch branch;
  // Goes through open, so a branch leaves two records, "branch_thread ..." and then "connect ...",
  // and a failure set for "connect" fails it too. The start names no thread, so the branch gets a
  // fresh id and none of the source's turns.
  branch.session = open(std::move(start), false);
  branch.prompt_text = "first prompt";
  co_return branch;
}

Task<std::unique_ptr<be::AgentBackendSession>> FakeAgentBackend::connect(be::BackendStart start) const {
  co_await boost::asio::this_coro::executor;
  co_return open(std::move(start), false);
}

Task<std::unique_ptr<be::AgentBackendSession>> FakeAgentBackend::connect_ephemeral(be::BackendStart start) const {
  co_await boost::asio::this_coro::executor;
  co_return open(std::move(start), true);
}

Task<std::vector<be::BackendThreadSummary>> FakeAgentBackend::list_threads(std::string,
                                                                           std::optional<std::size_t> limit) const {
  // The limit is only recorded; the reply is the full list of saved threads.
  record("list_threads limit=" + (limit ? std::to_string(*limit) : std::string("-")));
  maybe_fail("list_threads");
  std::lock_guard lock(mutex_);
  co_return saved_;
}

Task<std::vector<be::BackendModel>> FakeAgentBackend::list_models(std::string) const {
  record("list_models");
  maybe_fail("list_models");
  std::lock_guard lock(mutex_);
  co_return models_;
}

}  // namespace kelvo_app_server::testing
