/*
 * Drives one Claude Code session through State, which the commands and the observation passes
 * share. State::observe reads the screen, the session files and the hook events, and moves the
 * turn along: it pastes the waiting prompt, opens requests and finishes the turn. next_event hands
 * out queued events and, while a turn exists, starts one pass per tick. Commands that touch the
 * turn or the pane first await settle, so that a held pass has ended before they go on. Requests
 * stay in `pending` until approve, an answer or the end of the turn removes them.
 */
#include "kelvo_ext_claude_code_backend/session.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cstdio>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_ext_claude_code_backend/hooks.hpp"
#include "kelvo_ext_claude_code_backend/screen.hpp"

namespace kelvo_ext_claude_code_backend {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ev = be::backend_event;
namespace item = be::history_item;

namespace {

constexpr auto kTick = std::chrono::milliseconds(110);
constexpr auto kStartUpWindow = std::chrono::seconds(10);
constexpr const char* kExited = "Claude Code exited. Unload and resume the thread to reopen it.";
constexpr const char* kComposerUnavailable =
    "Claude Code's composer is unavailable. Complete Claude Code setup or sign in with claude auth login.";

std::string normalize_line_ends(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only when a line feed follows: "a\r\nb" becomes "a\nb". A lone one
    // stays and is refused by validate_text, which lets only tab and line feed through.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Blank text gives '\0', which lets steer refuse it in the same test as '!' and '/'.
char first_visible(std::string_view text) {
  const std::string_view trimmed = kelvo_base::trim_start(text);
  return trimmed.empty() ? '\0' : trimmed.front();
}

bool names_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty object releases a waiting hook without allowing or denying anything.
Json no_decision() { return Json::object(); }

// Sent to a question that is still open when its turn finishes.
Json withdrawal() {
  return Json{{"hookSpecificOutput", Json{{"hookEventName", "PreToolUse"},
                                          {"permissionDecision", "deny"},
                                          {"permissionDecisionReason", "The Kelvo turn ended"}}}};
}

// Failure texts of an outside program may quote credentials.
std::string redact(const std::string& text) { return kelvo_api::reliability::redact_secret_like_text(text); }

}  // namespace

std::string permission_mode(be::PolicyMode mode) {
  switch (mode) {
    case be::PolicyMode::AcceptAll: return "acceptEdits";
    case be::PolicyMode::Plan: return "plan";
    case be::PolicyMode::Bypass: return "bypassPermissions";
    case be::PolicyMode::Default: break;
  }
  return "default";
}

std::string normalize_claude_model_id(std::string_view text) {
  const std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed.empty()) return {};
  if (auto ref = kelvo_api::model_ref::ModelRef::try_parse(trimmed);
      ref && kelvo_api::model_ref::is_built_in_backend(ref->backend)) {
    if (ref->backend == "claude-code") return ref->model_id;
    throw Error("Claude Code backend cannot run model for backend " + kelvo_base::debug_quote(ref->backend));
  }
  const std::size_t slash = trimmed.find('/');
  // Only the first slash splits: "foo/a/b" gives "a/b" when foo is no built-in backend. "/x" and
  // "x/" have a blank side and are kept whole.
  if (slash != std::string_view::npos && !kelvo_base::trim(trimmed.substr(0, slash)).empty() &&
      !kelvo_base::trim(trimmed.substr(slash + 1)).empty()) {
    return std::string(kelvo_base::trim(trimmed.substr(slash + 1)));
  }
  return std::string(trimmed);
}

std::string preview(std::string_view text) {
  std::string joined;
  for (std::size_t i = 0; i < text.size();) {
    const kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(text, i);
    if (kelvo_base::is_whitespace(ch.value)) {
      // Runs of whitespace shrink to one space and leading ones vanish: " a \n b " becomes "a b"
      // once the trailing space is popped. The cut to 80 characters comes after that, so
      // whitespace does not use up the length.
      if (!joined.empty() && joined.back() != ' ') joined += ' ';
    } else {
      joined.append(text.substr(i, ch.length));
    }
    i += ch.length;
  }
  if (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return std::string(kelvo_base::truncate_chars(joined, 80));
}

Json requests::permission(bool approved) {
  // Built in steps: a conditional over two braced objects trips a GCC 12
  // false maybe-uninitialized warning at -O3.
  Json decision = Json::object();
  decision["behavior"] = approved ? "allow" : "deny";
  if (!approved) decision["message"] = "The user denied permission in Kelvo";
  return Json{{"hookSpecificOutput", Json{{"hookEventName", "PermissionRequest"}, {"decision", std::move(decision)}}}};
}

// ---------------------------------------------------------------------------

struct Session::State {
  std::shared_ptr<const store::Store> store;
  store::Record record;
  // Kept for as long as the State lives; shutdown does not give it up.
  kelvo_base::UniqueFd lock;
  fs::path program;
  be::PolicyMode mode = be::PolicyMode::Default;
  std::string thread_id;
  std::vector<be::BackendHistoryTurn> history;
  turn::EventQueue events;
  std::unique_ptr<Pane> pane;
  // Set by send and emptied by finish. Between the two it first holds the prompt that observe has
  // yet to paste.
  std::optional<turn::ActiveTurn> turn;
  std::map<std::string, requests::Request> pending;  // open requests by key
  std::optional<SteadyClock::time_point> next_tick;
  Session::Clock clock;

  // Serves the turn's timing only; the ticker, the start-up wait and the model switch read
  // SteadyClock directly.
  SteadyClock::time_point now() const { return clock ? clock() : SteadyClock::now(); }

  std::optional<fs::path> transcript() const {
    if (!record.native) return std::nullopt;
    return record.native->transcript_path;
  }

  static std::unique_ptr<Pane> launch_pane(const fs::path& program, const store::Record& record,
                                           be::PolicyMode mode) {
    PaneStart start;
    start.program = program;
    start.cwd = record.cwd;
    start.model = record.model;
    start.effort = record.effort;
    start.permission_mode = permission_mode(mode);
    // Resuming needs the transcript on disk. If the file is gone, the program starts under a fresh
    // id, and refresh_record takes over the new native session once session.json reports it.
    if (record.native && names_regular_file(record.native->transcript_path)) {
      start.session_args = {"--resume", record.native->session_id};
    } else {
      start.session_args = {"--session-id", kelvo_base::new_uuid_v4()};
    }
    start.settings = hooks::settings();
    return Pane::start(start);
  }

  void refresh_record() {
    bool changed = false;
    const fs::path& state = pane->state_dir();
    try {
      store::NativeSession native = store::native_session_from_json(store::read_json_value(state / "session.json"));
      // This runs in every pass, so the comparison keeps an unchanged file from causing a save
      // each time.
      if (!record.native || !(*record.native == native)) {
        record.native = std::move(native);
        changed = true;
      }
    } catch (const std::exception&) {
      // Not written yet, or being replaced.
    }
    if (record.preview.empty()) {
      try {
        const Json prompt = store::read_json_value(state / "prompt.json");
        const Json* text = prompt.is_object() ? prompt.find("prompt") : nullptr;
        if (text && text->is_string()) {
          record.preview = preview(text->get_string());
          changed = true;
        }
      } catch (const std::exception&) {
        // no readable prompt: the session keeps no preview
      }
    }
    if (changed) {
      record.updated_at = store::now_seconds();
      store->save(record);
    }
  }

  void answer_all_requests() {
    // The map is emptied before any reply goes out, so no request stays open if a reply throws.
    // Trust entries have no hook waiting and are simply dropped.
    auto open = std::exchange(pending, {});
    for (auto& [key, request] : open) {
      try {
        if (auto* permission = std::get_if<requests::Permission>(&request)) {
          hooks::reply(permission->reply, requests::permission(false));
        } else if (auto* question = std::get_if<requests::Question>(&request)) {
          hooks::reply(question->reply, withdrawal());
        }
      } catch (const std::exception&) {
        // The hook gives up at its own time-out.
      }
    }
  }

  // Does nothing without a turn, so commands call it without checking. The turn is moved out
  // first; then usage is read a last time, open requests are withdrawn and the turn is closed,
  // saved and added to the history. TurnCompleted is queued last, after whatever events the usage
  // reading added.
  void finish(const std::string& reason) {
    if (!turn) return;
    turn::ActiveTurn active = std::move(*turn);
    turn.reset();
    active.observe_usage(transcript(), events);
    answer_all_requests();
    active.close(reason);
    // Only the two fixed words pass as they are; other reasons may carry text from the program.
    std::string outcome = reason == "completed" || reason == "interrupted" ? reason : redact(reason);
    try {
      store->save_turn(record.id, active.turn());
    } catch (const Error& e) {
      // A failed save becomes the turn's outcome: the turn still enters the history and its
      // completion is still reported.
      outcome = redact(std::string("could not save Claude Code turn: ") + e.what());
    }
    history.push_back(active.turn());
    events.push_back(ev::TurnCompleted{active.id(), std::move(outcome)});
  }

  void observe_hooks() {
    std::vector<hooks::Observation> observations = hooks::drain(pane->state_dir());
    for (hooks::Observation& seen : observations) {
      // Until the prompt is submitted, hook events do not belong to the turn and are discarded.
      // One that waits for a reply still gets an empty decision, so the program is not held up.
      if (!turn || !turn->submitted()) {
        if (seen.reply) hooks::reply(*seen.reply, no_decision());
        continue;
      }
      if (!seen.reply) {
        turn->observe(seen.event, events);
        continue;
      }
      const std::string key = kelvo_base::new_uuid_v4();
      // Of the tool calls that wait for a reply, only AskUserQuestion is held open; the others
      // reach the last branch and get an empty decision at once.
      if (auto* pre = std::get_if<hooks::event::PreToolUse>(&seen.event); pre && pre->tool_name == "AskUserQuestion") {
        turn->start_tool(events, pre->tool_use_id, pre->tool_name, pre->tool_input);
        auto questions = hooks::questions(pre->tool_input);
        // Input that hooks::questions cannot turn into questions is left to the program's own
        // terminal dialog; the tool start has been recorded by then either way.
        if (!questions) {
          hooks::reply(*seen.reply, no_decision());
          events.push_back(ev::Error{"Claude Code opened a question that needs its native terminal controls."});
          continue;
        }
        // The event must copy the questions before the next line moves them into `pending`. Both
        // carry the same key, by which the answer later finds this request.
        events.push_back(ev::QuestionsRequested{key, *questions});
        pending.emplace(key, requests::Question{*seen.reply, pre->tool_input, std::move(*questions)});
      } else if (auto* permission = std::get_if<hooks::event::PermissionRequest>(&seen.event)) {
        pending.emplace(key, requests::Permission{*seen.reply});
        events.push_back(ev::ApprovalRequested{
            key, "Allow Claude Code to use " + permission->tool_name + "?\n\n" + turn::tool_text(permission->tool_input)});
      } else {
        hooks::reply(*seen.reply, no_decision());
      }
    }
  }

  // The trust prompt stays on screen over several passes; without this test each of them would
  // raise another approval.
  bool trust_open() const {
    return std::any_of(pending.begin(), pending.end(),
                       [](const auto& r) { return std::holds_alternative<requests::Trust>(r.second); });
  }

  // One pass, judged throughout by the frame taken at its start. The pass can wait at the paste,
  // so callers settle first to keep two passes from overlapping. The order of the branches
  // matters: a closed terminal ends the turn before anything else, a submitted turn is checked for
  // completion, and only an unsubmitted one looks for an empty composer or the trust prompt.
  Task<be::BackendTerminalFrame> observe() {
    be::BackendTerminalFrame frame = pane->frame();
    refresh_record();
    // Drained before completion is judged, so that what the hooks reported counts in the same
    // pass.
    observe_hooks();
    const screen::Composer composer = screen::Composer::from_frame(frame);
    if (turn) {
      turn->observe_usage(transcript(), events);
      if (frame.closed) {
        finish("Claude Code exited during the turn");
      } else if (turn->submitted()) {
        if (auto reason = turn->check_completion(frame, composer, events, now())) finish(*reason);
      } else if (composer.ready && composer.empty) {
        std::string prompt = *turn->take_prompt();
        // Called before the paste, with a frame that does not yet show the prompt.
        turn->admitted(frame, transcript(), now());
        std::optional<std::string> failure;
        try {
          auto pasting = pane->paste(std::move(prompt), true);
          co_await std::move(pasting);
        } catch (const Error& e) {
          // An Error from the paste ends the turn but not the pass; other exceptions leave the
          // pass and, if next_event started it, reach settle.
          failure = std::string("could not send the Claude Code prompt: ") + e.what();
        }
        if (failure) finish(*failure);
      } else if (!screen::trust_selection(frame)) {
        // Reached when the composer is not both ready and empty and no trust prompt shows; a
        // leftover draft counts too. The 20 seconds run from the creation of the turn, and an open
        // request holds the time-out off.
        if (now() - turn->created() > std::chrono::seconds(20) && pending.empty()) finish(kComposerUnavailable);
      } else if (!trust_open()) {
        const std::string key = kelvo_base::new_uuid_v4();
        pending.emplace(key, requests::Trust{});
        events.push_back(ev::ApprovalRequested{key, "Trust this workspace in Claude Code?\n\n" + record.cwd.string()});
      }
    }
    // Set after the turn was handled, so a turn finished in this very pass no longer blocks the
    // next one, while one still running keeps this false even with an empty composer.
    frame.ready_for_turn = composer.ready && composer.empty && !turn;
    co_return frame;
  }

  // Why the program is gone, in its own last words when it left any.
  std::string start_up_failure() const {
    std::string what = "Claude Code exited while starting";
    if (auto code = pane->exit_code()) what += " (exit code " + std::to_string(*code) + ")";
    const std::string said = pane->last_output_line();
    if (!said.empty()) what += ": " + said;
    return redact(what);
  }

  // Claude Code refuses some setups at once and exits (bypass permissions
  // for root, say): wait until it shows its composer or the trust prompt,
  // or has exited, so that opening the thread reports the refusal instead
  // of handing out a session that can never run a turn. A program still
  // busy when the window ends is taken as started.
  Task<void> await_start_up() {
    const SteadyClock::time_point deadline = SteadyClock::now() + kStartUpWindow;
    for (;;) {
      const be::BackendTerminalFrame frame = pane->frame();
      if (frame.closed) break;
      const screen::Composer composer = screen::Composer::from_frame(frame);
      // A composer holding a draft is enough here, since the aim is only to learn that the program
      // runs. A closed terminal was tested just before, so it is reported even after the deadline.
      if (composer.ready || screen::trust_selection(frame) || SteadyClock::now() >= deadline) co_return;
      auto pause = kelvo_base::sleep(std::chrono::milliseconds(50));
      co_await std::move(pause);
    }
    // Its last words may still be on their way through the terminal.
    const SteadyClock::time_point drained_by = SteadyClock::now() + std::chrono::seconds(1);
    while (!pane->output_ended() && SteadyClock::now() < drained_by) {
      auto pause = kelvo_base::sleep(std::chrono::milliseconds(20));
      co_await std::move(pause);
    }
    throw Error(start_up_failure());
  }

  // Waits for the ticker: at once the first time, then every 110 ms; a
  // late tick is not caught up.
  Task<void> tick() {
    const SteadyClock::time_point at = SteadyClock::now();
    if (next_tick && *next_tick > at) {
      auto waiting = kelvo_base::sleep_until(*next_tick);
      co_await std::move(waiting);
    }
    // Due at 1000 ms and woken at 1003, the next tick is due at 1110. Woken at 1300 instead, it is
    // due at 1300, that is at once, and the ticks at 1110 and 1220 are dropped.
    next_tick = std::max(next_tick.value_or(at) + kTick, SteadyClock::now());
  }
};

namespace {

// The shared pointer is taken by value, so the State outlives a pass that is still suspended when
// the Session goes away. The frame is discarded; what counts is the change to State.
Task<void> observation_pass(std::shared_ptr<Session::State> st) {
  auto observing = st->observe();
  co_await std::move(observing);
}

}  // namespace

std::unique_ptr<Session> Session::start(std::shared_ptr<const store::Store> store, store::Record record,
                                        kelvo_base::UniqueFd lock, fs::path program, be::PolicyMode mode,
                                        Clock clock) {
  auto st = std::make_shared<State>();
  // The history is read and the program launched before the record is saved, so if either fails
  // the stored record is untouched. This does not wait for the program to come up; await_start_up
  // does.
  st->history = store->history(record.id);
  st->pane = State::launch_pane(program, record, mode);
  record.updated_at = store::now_seconds();
  store->save(record);
  st->store = std::move(store);
  // Copied before the next line moves the record away.
  st->thread_id = record.id;
  st->record = std::move(record);
  st->lock = std::move(lock);
  st->program = std::move(program);
  st->mode = mode;
  st->clock = std::move(clock);
  return std::unique_ptr<Session>(new Session(std::move(st)));
}

Session::~Session() = default;  // a pass still held is cancelled

Task<void> Session::await_start_up() {
  auto waiting = st_->await_start_up();
  co_await std::move(waiting);
}

Pane& Session::pane() { return *st_->pane; }
bool Session::turn_running() const { return st_->turn.has_value(); }
std::size_t Session::open_requests() const { return st_->pending.size(); }

std::string Session::thread_id() const { return st_->thread_id; }
std::string Session::model() const { return st_->record.model; }
std::optional<std::string> Session::reasoning() const {
  // No stored effort reads as "auto", the word select_model takes for clearing it.
  return st_->record.effort ? *st_->record.effort : std::string("auto");
}
be::BackendThreadSnapshot Session::snapshot() const {
  be::BackendThreadSnapshot snapshot = st_->record.snapshot();
  snapshot.turns = st_->history;
  return snapshot;
}

Task<void> Session::settle() {
  if (!pass_.active()) co_return;
  // Abandoned here, the wait throws and the pass stays held: never swallow
  // that, or the caller would go on (and take an event) for no one.
  auto waiting = pass_.ready();
  co_await std::move(waiting);
  try {
    pass_.take();
  } catch (...) {
    // Kept rather than thrown, so that the command which happened to settle can go on; next_event
    // reports it.
    pass_error_ = std::current_exception();
  }
}

Task<std::optional<be::BackendEvent>> Session::next_event() {
  for (;;) {
    auto settling = settle();
    co_await std::move(settling);
    // Clearing the error with the exchange means it is thrown once, and ahead of any queued
    // events.
    if (pass_error_) std::rethrow_exception(std::exchange(pass_error_, nullptr));
    // Nothing is awaited between here and the hand-over.
    if (!st_->events.empty()) {
      be::BackendEvent event = std::move(st_->events.front());
      st_->events.pop_front();
      co_return event;
    }
    if (!st_->turn) {
      // Nothing can happen until a command: wait until abandoned.
      for (;;) {
        auto idle = kelvo_base::sleep(std::chrono::hours(24));
        co_await std::move(idle);
      }
    }
    auto ticking = st_->tick();
    co_await std::move(ticking);
    // On this strand: the pass never runs beside the session's other calls.
    const auto executor = co_await boost::asio::this_coro::executor;
    // The loop returns to settle, which waits for this pass before another can start. If
    // next_event is abandoned meanwhile, the pass stays in `pass_` and the next command settles
    // it.
    pass_.start(executor, observation_pass(st_));
  }
}

Task<be::BackendTerminalFrame> Session::terminal_frame() {
  auto settling = settle();
  co_await std::move(settling);
  // A full pass, not just a look: asking for the frame can submit a waiting prompt or finish the
  // turn.
  auto observing = st_->observe();
  co_return co_await std::move(observing);
}

Task<std::string> Session::send(std::string text, std::optional<be::PolicyMode> policy_mode,
                                std::optional<std::string> model, std::optional<std::string> effort) {
  auto settling = settle();
  co_await std::move(settling);
  text = normalize_line_ends(std::move(text));
  validate_text(text, true);
  if (kelvo_base::trim(text).empty()) throw Error("Claude Code prompt is empty");
  if (const char c = first_visible(text); c == '!' || c == '/') {
    throw Error("use Claude Code's native terminal for slash commands and shell mode");
  }
  // The mode is handed to the program when it is launched, and select_model relaunches with the
  // same one, so it cannot change for a single prompt.
  if (policy_mode && *policy_mode != st_->mode) throw Error("choose Claude Code permissions when opening the thread");
  if (st_->turn) throw Error("Claude Code already has an active Kelvo turn");
  auto observing = st_->observe();
  const be::BackendTerminalFrame frame = co_await std::move(observing);
  if (frame.closed) {
    const std::string said = st_->pane->last_output_line();
    throw Error(said.empty() ? std::string(kExited) : redact(std::string(kExited) + " Its last output: " + said));
  }
  // Has to come before the turn is set, because select_model refuses a real change while one is
  // active. With an unchanged model and effort it returns without a restart.
  auto selecting = select_model(std::move(model), std::move(effort));
  co_await std::move(selecting);
  turn::ActiveTurn active(kelvo_base::new_uuid_v4(), text, st_->now());
  // Saved before the turn becomes active; if this throws, no turn has begun and no event is
  // queued.
  st_->store->save_turn(st_->record.id, active.turn());
  if (st_->record.preview.empty()) {
    // The change is made on a copy, so the record in memory moves on only once the save has
    // succeeded.
    store::Record updated = st_->record;
    updated.preview = preview(text);
    st_->store->save(updated);
    st_->record = std::move(updated);
  }
  const std::string id = active.id();
  // Nothing is typed here. The prompt waits inside the turn until a pass finds the composer ready
  // and empty.
  st_->turn.emplace(std::move(active));
  st_->events.push_back(ev::TurnStarted{id});
  co_return id;
}

Task<std::string> Session::steer(std::string text) {
  auto settling = settle();
  co_await std::move(settling);
  text = normalize_line_ends(std::move(text));
  validate_text(text, true);
  if (const char c = first_visible(text); c == '\0' || c == '!' || c == '/') {
    throw Error("Claude Code steering requires a plain text correction");
  }
  auto observing = st_->observe();
  const be::BackendTerminalFrame frame = co_await std::move(observing);
  const screen::Composer composer = screen::Composer::from_frame(frame);
  // Tested after the pass, which may itself have finished the turn.
  if (!st_->turn) throw Error("no active Claude Code turn to steer");
  // Steering goes in while the program works, so here `busy` is required, unlike for a new prompt.
  // The box must be empty, or the text would be added to a draft, and no request may be open.
  if (frame.closed || !composer.busy || !composer.empty || !st_->turn->submitted() || !st_->pending.empty()) {
    throw Error("Claude Code is not accepting steering input right now");
  }
  auto pasting = st_->pane->paste(text, true);
  co_await std::move(pasting);
  auto& items = st_->turn->turn().items;
  // The number is the count of items before this one: a turn "t" with three items gets
  // "t-steer-3". The item and its event are added only after the paste has succeeded.
  items.push_back(item::User{st_->turn->id() + "-steer-" + std::to_string(items.size()), text, {}});
  st_->events.push_back(ev::UserMessageRecorded{text, {}});
  co_return st_->turn->id();
}

Task<void> Session::select_model(std::optional<std::string> model, std::optional<std::string> effort) {
  auto settling = settle();
  co_await std::move(settling);
  store::Record candidate = st_->record;
  if (model) {
    std::string id = normalize_claude_model_id(*model);
    if (id.empty()) throw Error("Claude Code model is empty");
    // The old effort does not carry over to another model: going from one model at "high" to
    // another without naming an effort ends at "auto". An effort given in the same call is applied
    // below.
    if (id != candidate.model) candidate.effort.reset();
    candidate.model = std::move(id);
  }
  if (effort) {
    static constexpr std::string_view kEfforts[] = {"low", "medium", "high", "xhigh", "max"};
    if (*effort == "auto") {
      candidate.effort.reset();
    } else if (std::find(std::begin(kEfforts), std::end(kEfforts), *effort) != std::end(kEfforts)) {
      candidate.effort = *effort;
    } else {
      throw Error("unsupported Claude Code effort " + kelvo_base::debug_quote(*effort));
    }
  }
  // Tested before the running turn, so repeating the current choice is accepted even during one.
  if (candidate.model == st_->record.model && candidate.effort == st_->record.effort) co_return;
  if (st_->turn) throw Error("finish the current Claude Code turn before changing its model or effort");

  const bool has_past = st_->record.native.has_value() || !st_->history.empty();
  const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  be::BackendTerminalFrame frame;
  screen::Composer composer;
  for (;;) {
    auto observing = st_->observe();
    frame = co_await std::move(observing);
    composer = screen::Composer::from_frame(frame);
    // A session without a past leaves after the first look. One with a past gets up to five
    // seconds for its composer, a busy hint, a request or the end of the program to show.
    if (frame.closed || composer.ready || composer.busy || !st_->pending.empty() || !has_past ||
        SteadyClock::now() >= deadline) {
      break;
    }
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(50));
    co_await std::move(pause);
  }
  const bool settled = (composer.ready && composer.empty) || frame.closed;
  // An unsettled screen is accepted only for a session with no native session, no history and no
  // composer yet, where a restart loses nothing. A draft in a ready composer is always refused.
  // The record is read again here instead of using `has_past`, because the passes above may have
  // filled in the native session.
  if (!st_->pending.empty() || composer.busy || (!settled && (st_->record.native || !st_->history.empty() ||
                                                                composer.ready))) {
    throw Error("finish the Claude Code dialog or clear its draft before changing model or effort");
  }
  // The candidate was copied before those passes; without the latest native session the relaunch
  // could not resume it.
  candidate.native = st_->record.native;
  candidate.updated_at = store::now_seconds();
  // Stopped before the launch, since the replacement may resume the same native session.
  auto stopping = st_->pane->stop();
  co_await std::move(stopping);
  std::optional<Error> failure;
  try {
    // The pane and the record are swapped only after both the launch and the save have worked. If
    // the save throws, the new pane is destroyed on the way out and the old record stays in force.
    std::unique_ptr<Pane> replacement = State::launch_pane(st_->program, candidate, st_->mode);
    st_->store->save(candidate);
    st_->pane = std::move(replacement);
    st_->record = std::move(candidate);
    co_return;
  } catch (const Error& e) {
    failure = e;
  }
  try {
    // Goes back to the old model and effort. The caller still gets the first error, even when this
    // launch works.
    st_->pane = State::launch_pane(st_->program, st_->record, st_->mode);
  } catch (const std::exception&) {
    // The stopped pane stays; the thread reports it as exited.
  }
  throw *failure;
}

Task<void> Session::interrupt() {
  auto settling = settle();
  co_await std::move(settling);
  auto pressing = st_->pane->key("Escape");
  co_await std::move(pressing);
  // Escape is sent even without a turn, and then this does nothing. If the key cannot be sent, the
  // exception leaves the turn running.
  st_->finish("interrupted");
}

Task<void> Session::terminal_input(be::BackendTerminalInput input) {
  auto settling = settle();
  co_await std::move(settling);
  auto observing = st_->observe();
  const be::BackendTerminalFrame frame = co_await std::move(observing);
  if (frame.closed) throw Error(kExited);
  const screen::Composer composer = screen::Composer::from_frame(frame);
  if (auto* command = std::get_if<be::terminal::input::Command>(&input)) {
    // This flag is false during a turn and over a draft, so a menu command is never appended to
    // text already in the box.
    if (!frame.ready_for_turn) throw Error("Claude's composer is unavailable for a menu command");
    const std::string arguments = command->arguments.value_or("");
    // Line feeds are refused here, which keeps the command on one line: Tasks with " x " types
    // "/tasks x", and Enter follows separately.
    validate_text(arguments, false);
    std::string text = command->command == be::terminal::BackendTerminalCommand::Tasks ? "/tasks" : "/workflows";
    if (const std::string_view trimmed = kelvo_base::trim(arguments); !trimmed.empty()) {
      text += ' ';
      text += trimmed;
    }
    auto typing = st_->pane->input(be::terminal::input::Text{std::move(text)});
    co_await std::move(typing);
    auto pressing = st_->pane->key("Enter");
    co_await std::move(pressing);
    co_return;
  }
  const auto* key = std::get_if<be::terminal::input::Key>(&input);
  // Worked out before the input is moved, as `key` points into it, and from the screen before the
  // key arrives, since the busy hint may be gone afterwards. Escape pressed in an idle program
  // therefore ends no turn.
  const bool interrupting = key && (key->key == "C-c" || key->key == "Escape") && composer.busy;
  auto sending = st_->pane->input(std::move(input));
  co_await std::move(sending);
  if (interrupting) st_->finish("interrupted");
}

Task<void> Session::terminal_resize(std::uint16_t columns, std::uint16_t rows) {
  auto settling = settle();
  co_await std::move(settling);
  st_->pane->resize(columns, rows);
}

Task<void> Session::shutdown() {
  auto settling = settle();
  co_await std::move(settling);
  // Comes before the stop, so that hooks still waiting get their replies while the program runs.
  st_->finish("interrupted");
  std::optional<Error> remembered;
  try {
    st_->refresh_record();
  } catch (const Error& e) {
    // Held back so that a failed save does not keep the program from being stopped; it is thrown
    // once that is done.
    remembered = e;
  }
  auto stopping = st_->pane->stop();
  co_await std::move(stopping);
  if (remembered) throw *remembered;
}

Task<void> Session::archive() {
  auto stopping = shutdown();
  co_await std::move(stopping);
  store::Record archived = st_->record;
  archived.archived = true;
  archived.updated_at = store::now_seconds();
  st_->store->save(archived);
  st_->record = std::move(archived);
}

Task<void> Session::approve(std::string request_id, bool approved) {
  auto settling = settle();
  co_await std::move(settling);
  auto found = st_->pending.find(request_id);
  // A question needs answers rather than a yes or no, so it is turned away here like an unknown
  // id.
  if (found == st_->pending.end() || std::holds_alternative<requests::Question>(found->second)) {
    throw Error("Claude Code approval expired");
  }
  if (auto* permission = std::get_if<requests::Permission>(&found->second)) {
    // The reply comes before the erase: if it throws, the request stays open and can be approved
    // again.
    hooks::reply(permission->reply, requests::permission(approved));
    st_->pending.erase(found);
    co_return;
  }
  // The workspace-trust prompt on the screen.
  if (!screen::trust_selection(st_->pane->frame())) {
    throw Error("Claude Code's workspace trust prompt is no longer open");
  }
  if (!approved) {
    auto pressing = st_->pane->key("Escape");
    co_await std::move(pressing);
    // Erased by id and not through `found`, whose entry may have gone while the key press was
    // awaited.
    st_->pending.erase(request_id);
    st_->finish("interrupted");
    co_return;
  }
  bool entered = false;
  // Looks up to 16 times, 250 ms apart, so for about four seconds. On "No" it presses Down, on
  // "Yes" Enter, and once neither shows after an Enter the request is done. If the prompt goes
  // away before any Enter, the loop runs out and throws, and the request stays in `pending`.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::optional<bool> selection = screen::trust_selection(st_->pane->frame());
    if (selection == true) {
      auto pressing = st_->pane->key("Enter");
      co_await std::move(pressing);
      entered = true;
    } else if (selection == false) {
      auto pressing = st_->pane->key("Down");
      co_await std::move(pressing);
    } else if (entered) {
      st_->pending.erase(request_id);
      co_return;
    }
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(250));
    co_await std::move(pause);
  }
  throw Error("Claude Code did not finish confirming workspace trust");
}

Task<void> Session::answer(std::string request_id, std::vector<std::string> answers) {
  // The caller gives the answers in the order of the questions.
  std::vector<std::pair<std::string, std::string>> pairs;
  auto found = st_->pending.find(request_id);
  if (found != st_->pending.end()) {
    if (const auto* question = std::get_if<requests::Question>(&found->second)) {
      for (std::size_t i = 0; i < answers.size(); ++i) {
        // Answers beyond the questions get their position as id, so a fourth answer to three
        // questions becomes "4"; answer_pairs then refuses the wrong count. For an unknown request
        // the list stays empty and answer_pairs reports it as expired.
        pairs.emplace_back(i < question->questions.size() ? question->questions[i].id : std::to_string(i + 1),
                           std::move(answers[i]));
      }
    }
  }
  auto answering = answer_pairs(std::move(request_id), std::move(pairs));
  co_await std::move(answering);
}

Task<void> Session::answer(std::string request_id, std::vector<std::pair<std::string, std::string>> answers) {
  auto answering = answer_pairs(std::move(request_id), std::move(answers));
  co_await std::move(answering);
}

Task<void> Session::answer_pairs(std::string request_id, std::vector<std::pair<std::string, std::string>> answers) {
  auto settling = settle();
  co_await std::move(settling);
  auto found = st_->pending.find(request_id);
  if (found == st_->pending.end() || !std::holds_alternative<requests::Question>(found->second)) {
    throw Error("Claude Code question expired");
  }
  const auto& question = std::get<requests::Question>(found->second);
  if (answers.size() != question.questions.size()) throw Error("answer every Claude Code question");
  kelvo_base::JsonObject given;
  for (auto& [id, text] : answers) {
    auto asked = std::find_if(question.questions.begin(), question.questions.end(),
                              [&](const be::BackendQuestion& q) { return q.id == id; });
    if (asked == question.questions.end()) throw Error("unknown Claude Code question " + id);
    if (kelvo_base::trim(text).empty() || text.size() > 4096) throw Error("invalid Claude Code answer");
    // Keyed by the text of the question, so a repeated one overwrites its earlier answer. Two
    // questions both answered under the first id leave one entry, which the size test below
    // refuses.
    given.insert_or_assign(asked->question, text);
  }
  if (given.size() < question.questions.size()) throw Error("answer each Claude Code question exactly once");
  // The tool gets its own input back with "answers" added; input that is no object is replaced by
  // an empty one first.
  Json input = question.input;
  if (!input.is_object()) input = Json::object();
  input.get_object().insert_or_assign("answers", Json(std::move(given)));
  hooks::reply(question.reply, Json{{"hookSpecificOutput", Json{{"hookEventName", "PreToolUse"},
                                                                {"permissionDecision", "allow"},
                                                                {"updatedInput", std::move(input)}}}});
  // Last, because `question` refers into this entry. A reply that throws also leaves the request
  // open for another try.
  st_->pending.erase(found);
}

}  // namespace kelvo_ext_claude_code_backend
