/*
 * Turns one Pi child's RPC traffic into a session with turns, queued events and dialogs. connect()
 * reads Pi's state and builds the object; after that, calls such as send_message() write commands,
 * while next_event() takes messages off the channel and passes them to handle_message(), which
 * updates the state and appends to `events_`. A turn exists while `turn_` is set: sending a prompt
 * sets it, and it is cleared only from the pump, so next_event() must keep being called for a turn
 * to end. Many settings and history calls refuse to run during a turn.
 */
#include "kelvo_ext_pi_backend/session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <utility>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_ext_pi_backend/commands.hpp"
#include "kelvo_ext_pi_backend/export.hpp"
#include "kelvo_ext_pi_backend/json_member.hpp"
#include "kelvo_ext_pi_backend/models.hpp"
#include "kelvo_ext_pi_backend/queue.hpp"
#include "kelvo_ext_pi_backend/session_entries.hpp"

namespace kelvo_ext_pi_backend {

namespace ev = be::backend_event;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

Json command(const char* type) { return Json{{"type", type}}; }

// Pi's "thinkingLevel", with "off" standing in when the member is missing or is not a string.
std::string thinking_level_of(const Json& state) {
  const std::string* level = string_member(state, "thinkingLevel");
  return level ? *level : std::string("off");
}

// A name that is not blank, kept untrimmed.
std::optional<std::string> name_of(const Json& value, std::string_view key) {
  // A missing, non-string or blank name gives nullopt, so "no name" has a single form when names
  // are compared with the snapshot's. Blankness is judged on a trimmed view, but the returned text
  // keeps its outer spaces.
  const std::string* name = string_member(value, key);
  if (!name || kelvo_base::trim(*name).empty()) return std::nullopt;
  return *name;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(unix_time()); }

}  // namespace

// Whole seconds since the Unix epoch. A system clock set before 1970 would give a negative count,
// which would wrap to a huge unsigned value; it is reported as 0 instead.
std::uint64_t unix_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Takes ownership of the channel: if a request or a check in from_state() throws, `rpc` is
// destroyed on the way out, and that kills the child. `saved` is the stored snapshot of a reopened
// session, or empty for a new one.
Task<std::unique_ptr<Session>> Session::connect(std::unique_ptr<Rpc> rpc, be::BackendStart start,
                                                std::optional<be::BackendThreadSnapshot> saved) {
  auto reading = rpc->request(command("get_state"));
  Json state = co_await std::move(reading);
  if (start.model) {
    std::optional<std::string> hint;
    // The provider active now is given to the parser as a hint along with the requested model
    // text.
    if (const std::string* provider = string_member(member(state, "model"), "provider")) hint = *provider;
    auto [provider, model_id] = parse_model_spec(*start.model, hint);
    auto setting = rpc->request(Json{{"type", "set_model"}, {"provider", provider}, {"modelId", model_id}});
    co_await std::move(setting);
    // The first reading describes the model from before the switch, so the state is read again.
    // from_state() then records what Pi says is active, not what was asked for.
    auto rereading = rpc->request(command("get_state"));
    state = co_await std::move(rereading);
  }
  co_return from_state(std::move(rpc), start, std::move(saved), state);
}

// Checks the state before building anything: there must be a usable model, a session ID and, if
// the caller named a thread, that same ID. Only then is the channel moved into the new session.
std::unique_ptr<Session> Session::from_state(std::unique_ptr<Rpc> rpc, const be::BackendStart& start,
                                             std::optional<be::BackendThreadSnapshot> saved, const Json& state) {
  std::string model;
  try {
    model = model_id(member(state, "model"));
  } catch (const Error&) {
    // Reported below with the fix for the user.
  }
  // Three cases end in the same message: model_id() threw and left `model` empty, it returned an
  // empty string, or it returned the placeholder "unknown/unknown".
  if (model.empty() || model == "unknown/unknown") {
    throw Error("Pi has no active model; open `pi` and use /login or configure a provider");
  }
  const std::string* session_id = string_member(state, "sessionId");
  if (!session_id) throw Error("Pi did not report a session ID");
  if (start.thread_id && *start.thread_id != *session_id) throw Error("Pi did not reopen the requested session");

  std::unique_ptr<Session> session(new Session());
  session->rpc_ = std::move(rpc);
  session->session_id_ = *session_id;
  session->model_ = std::move(model);
  session->thinking_level_ = thinking_level_of(state);
  session->policy_mode_ = start.policy_mode;
  // A saved snapshot is taken over whole, so its workspace, name and times win over what Pi's
  // state says. Without one, the creation and update times both start at the same reading of the
  // clock.
  if (saved) {
    session->snapshot_ = std::move(*saved);
  } else {
    const std::int64_t now = now_seconds();
    session->snapshot_.workspace = kelvo_base::from_utf8_lossy(start.workspace);
    session->snapshot_.name = name_of(state, "sessionName");
    session->snapshot_.created_at = now;
    session->snapshot_.updated_at = now;
  }
  return session;
}

// Guards against applying an answer that belongs to another session. A missing "sessionId" counts
// as a mismatch too, and `mismatch` is the error text for the caller's situation.
const std::string& Session::checked_session(const Json& state, const char* mismatch) const {
  const std::string* id = string_member(state, "sessionId");
  if (!id || *id != session_id_) throw Error(mismatch);
  return *id;
}

// `what` finishes the sentence: "exporting" gives "wait for the active Pi turn before exporting".
void Session::require_idle(const char* what) const {
  if (turn_) throw Error(std::string("wait for the active Pi turn before ") + what);
}

// Applies the model first, then the thinking level, then reads both back from Pi. With neither
// argument given it sends nothing, which is the usual path for a prompt without overrides.
Task<void> Session::configure(std::optional<std::string> model, std::optional<std::string> thinking_level) {
  if (model) {
    std::optional<std::string> hint;
    // The provider is the text before the first slash, so a current model "p1/m/x" gives the hint
    // "p1".
    if (std::size_t slash = model_.find('/'); slash != std::string::npos) hint = model_.substr(0, slash);
    auto [provider, id] = parse_model_spec(*model, hint);
    std::string target = provider + "/" + id;
    // Naming the model already in use sends no "set_model"; the read-back below still happens.
    if (target != model_) {
      auto [target_provider, target_id] = parse_model_spec(target, provider);
      auto setting = rpc_->request_with_timeout(
          Json{{"type", "set_model"}, {"provider", target_provider}, {"modelId", target_id}}, kPiRequestTimeout);
      co_await std::move(setting);
      // Recorded before the thinking level is sent, so `model_` already matches the switch if the
      // next request fails.
      model_ = std::move(target);
    }
  }
  // An empty level sends no command, but as the argument is present it still causes the refresh
  // below.
  if (thinking_level && !thinking_level->empty()) {
    auto setting =
        rpc_->request_with_timeout(Json{{"type", "set_thinking_level"}, {"level", *thinking_level}}, kPiRequestTimeout);
    co_await std::move(setting);
  }
  if (model || thinking_level) {
    auto refreshing = refresh_model_selection();
    co_await std::move(refreshing);
  }
}

// The thinking level is kept in its own field, so the stored snapshot's `reasoning` may be out of
// date. It is filled in on the copy handed out.
be::BackendThreadSnapshot Session::snapshot() const {
  be::BackendThreadSnapshot copy = snapshot_;
  copy.reasoning = thinking_level_;
  return copy;
}

Task<void> Session::refresh_model_selection() {
  auto reading = rpc_->request(command("get_state"));
  Json state = co_await std::move(reading);
  checked_session(state, "Pi reported model settings for a different session");
  // model_id() may throw, so it goes into a local first: on failure both the model and the
  // thinking level keep their old values.
  std::string model = model_id(member(state, "model"));
  model_ = std::move(model);
  thinking_level_ = thinking_level_of(state);
}

Task<void> Session::select_model(std::optional<std::string> model, std::optional<std::string> reasoning) {
  require_idle("changing model settings");
  auto configuring = configure(std::move(model), std::move(reasoning));
  co_await std::move(configuring);
}

// ---------------------------------------------------------------------------
// Prompts

Task<std::string> Session::send(std::string text, std::optional<be::PolicyMode> policy_mode,
                                std::optional<std::string> model, std::optional<std::string> reasoning) {
  auto sending = send_message(be::UserMessage{std::move(text), {}}, policy_mode, std::move(model), std::move(reasoning));
  co_return co_await std::move(sending);
}

// Starts a turn and returns its new ID once the prompt is written, without waiting for Pi's
// response. That response reaches handle_message() later and is recognised by
// `prompt_request_id_`.
Task<std::string> Session::send_message(be::UserMessage message, std::optional<be::PolicyMode> policy_mode,
                                        std::optional<std::string> model, std::optional<std::string> reasoning) {
  if (policy_mode.value_or(policy_mode_) != be::PolicyMode::Bypass) {
    throw Error(
        "Pi tools run with your account's permissions and do not support Kelvo approval modes; select Bypass mode "
        "or use --yolo to run a Pi turn");
  }
  if (turn_) throw Error("a Pi turn is already active; steer or interrupt it");
  // Built before configure(), so anything thrown while encoding the message comes before Pi's
  // model settings are touched.
  Json prompt = commands::message_request("prompt", message);
  auto configuring = configure(std::move(model), std::move(reasoning));
  co_await std::move(configuring);
  // request() would number the command itself but also wait for the response. The ID is taken by
  // hand here so that the pump can match the response while the turn runs.
  std::string id = rpc_->next_id();
  prompt["id"] = Json(id);
  auto writing = rpc_->write_within(std::move(prompt), "timed out writing Pi RPC command");
  co_await std::move(writing);

  // The turn state changes only after the write succeeded. If the write throws, there is no turn,
  // no TurnStarted event, and the session can take another prompt.
  prompt_request_id_ = id;
  agent_started_ = false;
  // Makes list_commands() ask Pi again once this turn is over; until then it serves the cached
  // list.
  command_cache_stale_ = true;
  std::string turn_id = kelvo_base::new_uuid_v4();
  // Only a session with no preview yet gets one, so the first prompt's opening 80 characters stay
  // in place for later turns.
  if (snapshot_.preview.empty()) snapshot_.preview = std::string(kelvo_base::truncate_chars(message.text, 80));
  snapshot_.updated_at = now_seconds();
  events_.push_back(ev::TurnStarted{turn_id});
  turn_.emplace(turn_id);
  co_return turn_id;
}

Task<std::string> Session::steer(std::string text) {
  auto steering = steer_message(be::UserMessage{std::move(text), {}});
  co_return co_await std::move(steering);
}

Task<std::string> Session::steer_message(be::UserMessage message) {
  if (!turn_) throw Error("no active turn to steer");
  Json steer = commands::message_request("steer", message);
  auto sending = rpc_->request_with_timeout(std::move(steer), kPiRequestTimeout);
  co_await std::move(sending);
  // The request suspended this coroutine, so the turn is checked again before `turn_->id` is read;
  // reading through an empty optional would be undefined.
  if (!turn_) throw Error("no active turn to steer");
  co_return turn_->id;
}

// Hands Pi a message for after the current work and reports whether Pi queued it or handled it at
// once. Any other disposition, or none, is an error.
Task<be::QueuedInputDisposition> Session::follow_up_message(be::UserMessage message) {
  if (!turn_) throw Error("no active Pi turn for a follow-up");
  if (!dialogs_.empty()) throw Error("finish the Pi extension dialog before sending a follow-up");
  Json follow_up = commands::message_request("follow_up", message);
  // `turn_` can still be set although Pi has finished, because the closing events may be waiting
  // unread in the backlog. Pi's own "isStreaming" therefore decides; a missing or non-boolean
  // value counts as not streaming.
  auto reading = rpc_->request_with_timeout(command("get_state"), kPiRequestTimeout);
  Json state = co_await std::move(reading);
  const Json& streaming = member(state, "isStreaming");
  if (!streaming.is_bool() || !streaming.get_bool()) throw Error("Pi is not streaming an active turn for a follow-up");
  auto sending = rpc_->request_with_timeout(std::move(follow_up), kPiRequestTimeout);
  Json data = co_await std::move(sending);
  const std::string* disposition = string_member(data, "disposition");
  if (disposition && *disposition == "queued") co_return be::QueuedInputDisposition::Queued;
  if (disposition && *disposition == "handled") co_return be::QueuedInputDisposition::Handled;
  throw Error("Pi returned an unknown follow-up disposition");
}

Task<void> Session::interrupt() {
  auto interrupting = interrupt_with_queue();
  co_await std::move(interrupting);
}

// Resets what belongs to a turn besides `turn_` itself. The zero counts are announced only if the
// last known counts were not already zero.
void Session::end_turn_state() {
  if (queued_steering_ != 0 || queued_follow_ups_ != 0) {
    queued_steering_ = 0;
    queued_follow_ups_ = 0;
    events_.push_back(ev::QueueCounts{{0, 0}});
  }
  dialogs_.clear();
}

// Ends a turn on the strength of the prompt's response; turns that end through agent events are
// closed in handle_message(). It does nothing without a turn, so a late response cannot complete
// one twice. The ID is moved out before the reset destroys it, and any zeroed queue counts are
// queued ahead of TurnCompleted.
void Session::finish_prompt(std::string status) {
  if (!turn_) return;
  std::string turn_id = std::move(turn_->id);
  turn_.reset();
  end_turn_state();
  snapshot_.updated_at = now_seconds();
  events_.push_back(ev::TurnCompleted{std::move(turn_id), std::move(status)});
}

// Repeated updates with unchanged counts add no event: after (1, 0), another (1, 0) is dropped,
// while (1, 1) is announced.
void Session::record_queue_counts(std::uint64_t steering, std::uint64_t follow_ups) {
  if (steering == queued_steering_ && follow_ups == queued_follow_ups_) return;
  queued_steering_ = steering;
  queued_follow_ups_ = follow_ups;
  events_.push_back(ev::QueueCounts{{steering, follow_ups}});
}

// ---------------------------------------------------------------------------
// Queue control

Task<be::BackendQueuedText> Session::clear_queue() {
  auto clearing = rpc_->request(command("clear_queue"));
  Json data = co_await std::move(clearing);
  try {
    co_return kelvo_base::from_json<be::BackendQueuedText>(data);
  } catch (const std::exception&) {
    kelvo_base::rethrow_with_context("Pi did not return valid cleared queue text");
  }
}

// Takes back the queued texts, answers the open dialogs, then aborts, and returns the texts so the
// caller can restore them. `turn_` stays set here: the turn ends when the pump reads Pi's closing
// messages. Without a turn it sends nothing and returns empty text.
Task<be::BackendQueuedText> Session::interrupt_with_queue() {
  if (!turn_) co_return be::BackendQueuedText{};
  std::optional<be::BackendQueuedText> cleared;
  std::string clear_failure;
  try {
    auto clearing = clear_queue();
    cleared = co_await std::move(clearing);
  } catch (const Error& e) {
    // Failing to clear the queues must not prevent the abort. The failure is kept as text because
    // C++ does not allow co_await inside a catch handler, so the abort has to follow outside it.
    clear_failure = e.format_chain();
  }
  // Pi waits on these dialogs, so each gets an answer without text before the abort. A dialog is
  // removed only after its answer was written, so a failed write leaves it and the ones behind it
  // in place.
  while (!dialogs_.empty()) {
    Json answer = dialogs_.front().response(std::nullopt);
    auto answering = rpc_->dialog_response(std::move(answer));
    co_await std::move(answering);
    dialogs_.pop_front();
  }
  auto aborting = rpc_->request(command("abort"));
  co_await std::move(aborting);
  if (!cleared) {
    // The turn was stopped, which is what the user asked for; the queued
    // texts could not be taken back.
    std::cerr << "warning: could not clear Pi's queues while interrupting: " << clear_failure << "\n";
    co_return be::BackendQueuedText{};
  }
  co_return std::move(*cleared);
}

Task<void> Session::abort_retry() {
  if (!turn_ || !turn_->retrying) throw Error("there is no active Pi provider retry");
  auto aborting = rpc_->request(command("abort_retry"));
  co_await std::move(aborting);
  // The flag lives inside the turn, so the turn is checked again after the wait.
  if (turn_) turn_->retrying = false;
}

Task<be::BackendQueueModes> Session::queue_modes() {
  require_idle("reading queue modes");
  auto reading = queue::modes(*rpc_, session_id_);
  co_return co_await std::move(reading);
}

Task<be::BackendQueueModes> Session::set_queue_modes(be::BackendQueueModesUpdate update) {
  require_idle("changing queue modes");
  auto setting = queue::set_modes(*rpc_, session_id_, update);
  co_return co_await std::move(setting);
}

// ---------------------------------------------------------------------------
// Settings and statistics

Task<std::vector<be::BackendCommand>> Session::list_commands() {
  // During a turn the cached list is returned even when it is stale, so no request is sent.
  // Outside a turn a fresh cache is used as it is.
  if (turn_ || !command_cache_stale_) co_return command_cache_;
  auto reading = rpc_->request(command("get_commands"));
  Json data = co_await std::move(reading);
  const Json& list = member(data, "commands");
  if (!list.is_array()) throw Error("Pi did not return a command list");
  std::vector<be::BackendCommand> commands;
  for (const Json& item : list.get_array()) {
    const std::string* name = string_member(item, "name");
    // Unusable entries are skipped without failing the whole list: a name that is empty, starts
    // with "/" or contains whitespace, so "review" stays and "fix tests" goes. The same holds for
    // a source other than the three accepted below.
    if (!name || name->empty() || name->starts_with("/")) continue;
    bool blank = false;
    for (std::size_t i = 0; i < name->size() && !blank;) {
      auto c = kelvo_base::decode_utf8(*name, i);
      // Names are decoded as UTF-8 and tested by code point, so whitespace outside ASCII is found
      // as well.
      blank = kelvo_base::is_whitespace(c.value);
      i += c.length;
    }
    if (blank) continue;
    const std::string* source = string_member(item, "source");
    if (!source || (*source != "skill" && *source != "prompt" && *source != "extension")) continue;
    const std::string* description = string_member(item, "description");
    commands.push_back({*name, *source, description ? *description : std::string()});
  }
  command_cache_ = commands;
  command_cache_stale_ = false;
  co_return commands;
}

Task<be::BackendSessionStats> Session::session_stats() {
  require_idle("reading session statistics");
  auto reading = rpc_->request(command("get_session_stats"));
  Json data = co_await std::move(reading);
  checked_session(data, "Pi statistics belong to a different session");
  try {
    co_return kelvo_base::from_json<be::BackendSessionStats>(data);
  } catch (const std::exception&) {
    kelvo_base::rethrow_with_context("invalid Pi session statistics");
  }
}

// Applies the settings that are present in `update`, then reads back both. An empty update is
// therefore a plain read.
Task<be::BackendAutomation> Session::automation(be::BackendAutomationUpdate update) {
  require_idle("accessing automation settings");
  if (update.auto_compaction_enabled) {
    auto setting = rpc_->request(Json{{"type", "set_auto_compaction"}, {"enabled", *update.auto_compaction_enabled}});
    co_await std::move(setting);
  }
  if (update.auto_retry_enabled) {
    auto setting = rpc_->request(Json{{"type", "set_auto_retry"}, {"enabled", *update.auto_retry_enabled}});
    co_await std::move(setting);
    // Remembered only after Pi accepted it, as the fallback for a state that does not report the
    // retry setting.
    auto_retry_setting_ = *update.auto_retry_enabled;
  }
  auto reading = rpc_->request(command("get_state"));
  Json state = co_await std::move(reading);
  checked_session(state, "Pi reported settings for a different session");
  const Json& compaction = member(state, "autoCompactionEnabled");
  if (!compaction.is_bool()) throw Error("Pi did not report its automatic compaction setting");
  be::BackendAutomation result;
  result.auto_compaction_enabled = compaction.get_bool();
  const Json& retry = member(state, "autoRetryEnabled");
  // Pi's own value wins when it is a boolean; otherwise the remembered setting is given. The
  // compaction setting has no such fallback, and its absence is an error above.
  result.auto_retry_enabled = retry.is_bool() ? std::optional<bool>(retry.get_bool()) : auto_retry_setting_;
  co_return result;
}

// ---------------------------------------------------------------------------
// Export, rename and compaction

Task<std::string> Session::export_html() {
  require_idle("exporting");
  auto exporting = export_page(*rpc_);
  co_return co_await std::move(exporting);
}

Task<be::BackendSessionEntries> Session::session_entries(std::optional<std::string> since, std::size_t limit) {
  require_idle("reading session entries");
  // This local hides the command() helper for the rest of the function, so the object is built in
  // place. "since" is sent only when the caller gave one.
  Json command{{"type", "get_entries"}};
  if (since) command["since"] = *since;
  auto reading = rpc_->request(std::move(command));
  const Json data = co_await std::move(reading);
  co_return session_entries::project(data, limit);
}

Task<std::vector<be::BackendBranchPoint>> Session::branch_points() {
  require_idle("listing branch points");
  auto reading = rpc_->request(Json{{"type", "get_fork_messages"}});
  const Json data = co_await std::move(reading);
  co_return session_entries::branch_points(data);
}

// Sends the trimmed name, then stores the name Pi reports rather than the one requested. No
// NameChanged event is queued here, and a later "session_info_changed" with the same name finds
// the snapshot equal and adds none either.
Task<void> Session::rename(std::string name) {
  require_idle("renaming");
  const std::string trimmed(kelvo_base::trim(name));
  if (trimmed.empty()) throw Error("Pi session name cannot be empty");
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto c = kelvo_base::decode_utf8(trimmed, i);
    // Refuses the code points 0 to 0x1F and 0x7F to 0x9F. A tab inside the name (0x09) is
    // rejected, while "é" (0xE9) passes because the test is on code points, not on UTF-8 bytes.
    if (c.value <= 0x1F || (c.value >= 0x7F && c.value <= 0x9F)) {
      throw Error("Pi session name cannot contain control characters");
    }
    i += c.length;
  }
  // An unnamed session never compares equal here, as an empty optional differs from every string.
  if (snapshot_.name == trimmed) co_return;
  auto setting = rpc_->request(Json{{"type", "set_session_name"}, {"name", trimmed}});
  co_await std::move(setting);
  auto reading = rpc_->request(command("get_state"));
  Json state = co_await std::move(reading);
  std::optional<std::string> reported = name_of(state, "sessionName");
  if (!reported) throw Error("Pi did not report the renamed session");
  snapshot_.name = std::move(reported);
  snapshot_.updated_at = now_seconds();
}

Task<be::BackendCompaction> Session::compact(std::optional<std::string> custom_instructions,
                                             std::optional<be::PolicyMode> policy_mode) {
  be::BackendCompaction result;
  // An active turn is reported as a result with a reason, not as an error, and this comes before
  // the policy check. A caller can thus tell "not now" from a refusal.
  if (turn_) {
    result.reason = "turn_active";
    co_return result;
  }
  if (policy_mode.value_or(policy_mode_) != be::PolicyMode::Bypass) {
    throw Error("select Bypass mode or use --yolo to compact a Pi session");
  }
  Json request = command("compact");
  if (custom_instructions) request["customInstructions"] = Json(*custom_instructions);
  // Uses the 300-second compaction limit in place of the 30 seconds given to ordinary requests.
  auto compacting = rpc_->request_with_timeout(std::move(request), kPiCompactionTimeout);
  Json data = co_await std::move(compacting);
  if (!data.is_object()) throw Error("Pi did not return a compaction result");
  snapshot_.updated_at = now_seconds();
  // Token counts are clamped to 32 bits instead of wrapping: 5000000000 becomes 4294967295. A
  // value that cannot be read as an unsigned number becomes 0.
  auto count = [&](const char* key) {
    auto value = member(data, key).as_u64();
    return value ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, 4294967295u)) : 0u;
  };
  result.compacted = true;
  result.tokens_before = count("tokensBefore");
  result.tokens_after = count("estimatedTokensAfter");
  co_return result;
}

// ---------------------------------------------------------------------------
// Lifecycle, approvals and dialogs

Task<void> Session::shutdown() {
  auto stopping = rpc_->shutdown();
  co_await std::move(stopping);
}

Task<void> Session::archive() {
  auto stopping = rpc_->shutdown();
  co_await std::move(stopping);
}

Task<void> Session::approve(std::string, bool) {
  throw Error("Pi does not expose tool approval requests");
  // Never reached, but it makes this function a coroutine, so the error travels through the
  // returned Task like those of the other methods.
  co_return;
}

Task<void> Session::answer(std::string request_id, std::vector<std::string> answers) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Only the first answer is used. An empty list leaves out the "answer" pair, and the overload
  // below then replies without text.
  if (!answers.empty()) pairs.emplace_back("answer", std::move(answers.front()));
  auto answering = answer(std::move(request_id), std::move(pairs));
  co_await std::move(answering);
}

Task<void> Session::answer(std::string request_id, std::vector<std::pair<std::string, std::string>> answers) {
  // Runs first so that an answer arriving after the deadline is refused rather than sent. Only the
  // front dialog can match, as it is the one that has been shown.
  expire_dialog();
  if (dialogs_.empty() || dialogs_.front().id != request_id) throw Error("no matching open Pi extension dialog");
  std::optional<std::string> text;
  for (auto& [question, given] : answers) {
    if (question != "answer") continue;
    text = std::move(given);
    break;
  }
  Json response = dialogs_.front().response(text);
  auto sending = rpc_->dialog_response(std::move(response));
  co_await std::move(sending);
  // Removed only once the answer is written: if the write throws, the dialog stays at the front
  // and can be answered again.
  dialogs_.pop_front();
  show_next_dialog();
}

// Drops the front dialog if its time is up, tells the user interface, and brings up the next one.
// RequestExpired is queued before the next dialog's event, so the old one closes first.
void Session::expire_dialog() {
  if (dialogs_.empty() || !dialogs_.front().expired(now())) return;
  std::string id = std::move(dialogs_.front().id);
  dialogs_.pop_front();
  events_.push_back(ev::RequestExpired{std::move(id)});
  show_next_dialog();
}

void Session::show_next_dialog() {
  const auto instant = now();
  while (!dialogs_.empty()) {
    if (dialogs_.front().expired(instant)) {
      // Dialogs that ran out while waiting behind another were never announced, so they go without
      // a RequestExpired event.
      dialogs_.pop_front();
      continue;
    }
    events_.push_back(dialogs_.front().event());
    return;
  }
}

// Sorts a request into three kinds: a UI action becomes an event at once, one that needs no answer
// is ignored, and one that Pi waits on joins the dialog queue. Only the front dialog is shown at
// any time.
void Session::handle_ui_request(const Json& message) {
  if (auto action = ui_action(message)) {
    events_.push_back(ev::UiAction{std::move(*action)});
    return;
  }
  if (!requires_dialog_response(message)) return;
  // An expired front dialog would otherwise keep the new one hidden behind it.
  expire_dialog();
  Dialog dialog = Dialog::parse(message, now());
  // Read before the push: a new dialog is shown now only if nothing was ahead of it. Otherwise
  // answer() or expire_dialog() shows it in its turn.
  const bool was_empty = dialogs_.empty();
  dialogs_.push_back(std::move(dialog));
  if (was_empty) show_next_dialog();
}

// ---------------------------------------------------------------------------
// The event pump

void Session::handle_message(Json message) {
  const std::string* type_text = string_member(message, "type");
  const std::string type = type_text ? *type_text : std::string();
  if (type == "response") {
    const std::string* id = string_member(message, "id");
    const bool ours = prompt_request_id_ && id && *id == *prompt_request_id_;
    // Responses to other commands may still arrive here, for example after their caller gave up;
    // only the prompt's response affects the turn.
    if (!ours) return;
    prompt_request_id_.reset();
    try {
      const Json& data = response_data(message, "prompt");
      const std::string* disposition = string_member(data, "disposition");
      // "handled" without an "agent_start" means that no agent run will follow to end the turn, so
      // it is completed here. If the agent did start, its own messages end the turn through
      // ingest().
      if (disposition && *disposition == "handled" && !agent_started_) finish_prompt("completed");
    } catch (const Error& e) {
      // response_data() throws for an error response, and its redacted text becomes the turn's
      // final status.
      finish_prompt(redacted(e.what()));
    }
    return;
  }
  if (type == "extension_ui_request") {
    handle_ui_request(message);
    return;
  }
  if (type == "session_info_changed") {
    std::optional<std::string> name = name_of(message, "name");
    // Handled with or without a turn. A blank name arrives here as nullopt, so it clears the
    // stored name and is announced as a change.
    if (name != snapshot_.name) {
      snapshot_.name = name;
      snapshot_.updated_at = now_seconds();
      events_.push_back(ev::NameChanged{std::move(name)});
    }
    return;
  }
  if (type == "agent_start") agent_started_ = true;
  if (!turn_) return;
  // The counts are zeroed before the message reaches ingest(), so the zero counts come ahead of
  // whatever events the turn adds for it.
  if (type == "agent_settled" && (queued_steering_ != 0 || queued_follow_ups_ != 0)) {
    queued_steering_ = 0;
    queued_follow_ups_ = 0;
    events_.push_back(ev::QueueCounts{{0, 0}});
  }
  if (type == "queue_update") {
    const Json& steering = member(message, "steering");
    const Json& follow_up = member(message, "followUp");
    if (steering.is_array() && follow_up.is_array()) record_queue_counts(steering.size(), follow_up.size());
    return;
  }
  // ingest() appends the turn's events itself and returns true when the turn is over. Dialogs
  // still open then are dropped without being answered.
  if (turn_->ingest(message, events_)) {
    turn_.reset();
    dialogs_.clear();
    snapshot_.updated_at = now_seconds();
  }
}

// Returns the oldest queued event, reading messages until there is one. A message may add several
// events or none, hence the loop: several are handed out over the following calls, and none means
// reading on.
Task<std::optional<be::BackendEvent>> Session::next_event() {
  for (;;) {
    if (!events_.empty()) {
      be::BackendEvent event = std::move(events_.front());
      events_.pop_front();
      co_return event;
    }
    expire_dialog();
    // An expiry may just have queued events; they are delivered before anything waits for Pi.
    if (!events_.empty()) continue;
    if (!rpc_->message_ready()) {
      // Only the front dialog's deadline matters, as it is the one on show. With no dialog, or one
      // without a deadline, the wait is for a line alone.
      if (!dialogs_.empty() && dialogs_.front().deadline) {
        // Waiting for a line takes nothing, so losing this race loses no
        // message. The timer loses to every line: cancelled, it raises
        // nothing.
        auto left = *dialogs_.front().deadline - now();
        auto filling = rpc_->fill_message();
        kelvo_base::QuietWait sleeping(kelvo_base::sleep_or_cancelled(left));
        auto first = co_await kelvo_base::select(std::move(filling), std::move(sleeping));
        // Index 1 means the timer won. With 5 seconds left and no line from Pi, the loop restarts
        // after 5 seconds, expire_dialog() drops the dialog, and RequestExpired is returned.
        if (first.index() == 1) continue;
      } else {
        auto filling = rpc_->fill_message();
        co_await std::move(filling);
      }
    }
    // Reached only with a message in the backlog or a line already filled, which is what lets
    // take_message() give one without waiting.
    Json message = rpc_->take_message();
    handle_message(std::move(message));
  }
}

}  // namespace kelvo_ext_pi_backend
