/*
 * Checks the text the UI shows while a turn is working, from the one-line summary to the coloured
 * spans. The central tests feed inference events to a WorkingStatus through observe(), naming the
 * backend with each event, or call resume() with a thread and its lifecycle records, then read the
 * public fields. State carries over between observe() calls: line and line_done tell how far the
 * current reasoning line has been read, so the order of deltas decides whether a heading is found.
 * The later tests cover small helpers that work from their arguments alone, such as labels,
 * elapsed times and key checks.
 */
#include "kelvo_tui/app/status.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/runner.hpp"

namespace kelvo_tui::app {
namespace {

namespace ie = kelvo_api::inference_events;
using kelvo_api::lifecycle::TurnCleanupState;
using kelvo_api::lifecycle::TurnLifecycleRecord;
using kelvo_api::lifecycle::TurnLifecycleState;

TEST(SummaryLine, TakesTheFirstNonBlankLineShortened) {
  const std::string long_line(200, 'a');
  // Exactly at the limit of 160 characters, so it must come back without the "..." that the
  // 200-character line gets.
  const std::string exact_line(160, 'b');
  std::string wide_line;
  for (int i = 0; i < 161; ++i) wide_line += "\u00e9";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"  \n\t\r\n \u3000 ", std::nullopt},
      {"\n   first line  \nsecond", "first line"},
      {"line\r\nnext", "line"},
      {"**Plan**", "Plan"},
      {"  **  Read the files  **  \nmore", "Read the files"},
      {"****", "****"},  // no inner text: not a heading, kept as plain text
      {"**Plan** and then some", "**Plan** and then some"},
      {long_line, std::string(160, 'a') + "..."},
      {exact_line, exact_line},
      // Characters, not bytes: 160 two-byte characters are kept whole.
      {wide_line, wide_line.substr(0, 320) + "..."},
  };
  for (const auto& c : cases) {
    // A text with nothing but white space, the ideographic space U+3000 included, must give
    // nullopt and not an empty string. The quoted input is printed on failure because several
    // cases differ only in blanks and line breaks.
    EXPECT_EQ(summary_line(c.text), c.want) << kelvo_base::debug_quote(c.text);
  }
}

// Takes the status by value and returns the changed copy, so a caller can start from a fresh
// status or pass in an earlier one to go on with its half-read line. The deltas are observed one
// by one, in order, as a stream would deliver them.
WorkingStatus reasoning(const std::vector<std::string>& deltas, WorkingStatus status = {}) {
  for (const auto& d : deltas) status.observe(ie::ReasoningDelta{d}, "kelvo");
  return status;
}

TEST(WorkingStatusObserve, CollectsBoldHeadingsAtTheStartOfReasoningLines) {
  // The limit counts the asterisks: 2 + 508 + 2 = 512 bytes still make a heading, while 2 + 509 +
  // 2 = 513 do not. The case split over two deltas reaches the same 513 as 502 + 11, so the length
  // is that of the collected line and not of one delta.
  const std::string at_limit = "**" + std::string(508, 'x') + "**";  // 512 bytes
  const std::string past_limit = "**" + std::string(509, 'x') + "**";
  struct Case {
    const char* name;
    // Fed in this order to one status. A line that starts with plain text is settled: bold text
    // later on it is no heading, even when it arrives in its own delta. Only a line break gives
    // the next text a new chance, as in the last case, where "**Late**" is passed over and
    // "**Ok**" is taken.
    std::vector<std::string> deltas;
    std::optional<std::string> heading;
  } cases[] = {
      {"split over deltas", {"**Pla", "n**\n"}, "Plan"},
      {"leading blanks", {"  **Word**"}, "Word"},
      {"blank delta first", {"  ", "**Word**"}, "Word"},
      {"plain start", {"Plain word **Bold**\n"}, std::nullopt},
      {"plain start across deltas", {"Plain ", "**Bold**"}, std::nullopt},
      {"four asterisks", {"**", "**\n"}, std::nullopt},
      {"heading on a later line", {"Intro text\n", "**Next**\n"}, "Next"},
      {"line break at delta start", {"Intro text", "\n**Next**"}, "Next"},
      {"two lines in one delta", {"Intro\n**Next**\nrest"}, "Next"},
      {"later heading replaces", {"**One**\n**Two**\n"}, "Two"},
      {"512 bytes", {at_limit}, std::string(508, 'x')},
      {"513 bytes", {past_limit}, std::nullopt},
      {"513 bytes across deltas", {"**" + std::string(500, 'x'), std::string(9, 'x') + "**"}, std::nullopt},
      {"long line settles until the break", {past_limit, "**Late**", "\n**Ok**"}, "Ok"},
  };
  for (const auto& c : cases) {
    WorkingStatus before;
    // A preset summary makes both outcomes visible: it is gone once a heading was found and still
    // there when none was.
    before.reasoning_summary = "old summary";
    const WorkingStatus after = reasoning(c.deltas, before);
    EXPECT_EQ(after.reasoning_heading, c.heading) << c.name;
    // A heading replaces the summary; no heading leaves it.
    EXPECT_EQ(after.reasoning_summary, c.heading ? std::nullopt : std::optional<std::string>("old summary"))
        << c.name;
  }
}

TEST(WorkingStatusObserve, MessagesToolCallsAndCompletionStartANewLine) {
  // Each of these ends the reasoning line being read, although none of them brings a line break.
  const ie::InferenceEvent breaks[] = {ie::MessageDelta{"text", std::nullopt}, ie::ToolCallStarted{"c1", "read"},
                                       ie::CompletionMetadata{}};
  for (const auto& event : breaks) {
    // "Plain start" settles the line as not a heading. Without the break that the event brings,
    // the "**After**" fed below would count as the rest of that line and be ignored.
    WorkingStatus status = reasoning({"Plain start"});
    status.observe(event, "kelvo");
    EXPECT_TRUE(status.line.empty());
    // The status goes back in, so the second delta meets the line state the event left behind and
    // not a fresh one.
    status = reasoning({"**After**"}, status);
    EXPECT_EQ(status.reasoning_heading, "After") << event.index();
  }
  // The other events leave a settled line settled.
  ie::CompactionProgress compaction;
  // A status is set so that the event looks like compaction under way; it must still leave the
  // reasoning line alone.
  compaction.status = "started";
  // Events that may arrive in the middle of a reasoning line. If one of them reset the line, the
  // bold text after it would wrongly turn into a heading.
  const ie::InferenceEvent inert[] = {ie::ToolCallDelta{"c1", "{}"}, ie::ToolCallCompleted{"c1", "read", "{}"},
                                      ie::HostedToolCallStarted{"h", "web"}, ie::TokenUsage{}, compaction,
                                      ie::InferenceFailure{"boom"}};
  for (const auto& event : inert) {
    WorkingStatus status = reasoning({"Plain start"});
    status.observe(event, "kelvo");
    status = reasoning({"**Never**"}, status);
    EXPECT_EQ(status.reasoning_heading, std::nullopt) << event.index();
  }
}

TEST(WorkingStatusObserve, CompletedReasoningItemGivesTheSummary) {
  struct Case {
    const char* item;
    // The last usable text of the list wins, with its bold marks removed: "First idea" then
    // "**Second idea**" gives "Second idea". Blank texts, entries of another type and a text that
    // is a number are passed over, so "Kept" survives three later entries. "old" means that the
    // item had nothing to offer and the earlier summary stayed.
    std::optional<std::string> summary;
  } cases[] = {
      {R"({"type":"reasoning","summary":[{"type":"summary_text","text":"First idea"},)"
       R"({"type":"summary_text","text":"**Second idea**"}]})",
       "Second idea"},
      {R"({"type":"reasoning","summary":[{"type":"summary_text","text":"Kept"},)"
       R"({"type":"summary_text","text":"  \n "},{"type":"other","text":"Other"},{"type":"summary_text","text":7}]})",
       "Kept"},
      {R"({"type":"reasoning","summary":[]})", "old"},
      {R"({"type":"reasoning","summary":"not a list"})", "old"},
      {R"({"type":"reasoning"})", "old"},
      {R"({"type":"message","summary":[{"type":"summary_text","text":"Ignored"}]})", "old"},
      {R"(["not an object"])", "old"},
  };
  for (const auto& c : cases) {
    WorkingStatus status;
    // Preset so that an item without a usable summary can be told from one that clears the field.
    status.reasoning_summary = "old";
    status.observe(ie::OutputItemCompleted{kelvo_base::parse_json(c.item)}, "kelvo");
    EXPECT_EQ(status.reasoning_summary, c.summary) << c.item;
  }

  // A completed reasoning item ends the line being collected; other items do not.
  WorkingStatus status = reasoning({"Plain start"});
  status.observe(ie::OutputItemCompleted{kelvo_base::parse_json(R"({"type":"message"})")}, "kelvo");
  // The plain text had already settled the line, and a message item leaves it so.
  EXPECT_TRUE(status.line_done);
  status.observe(ie::OutputItemCompleted{kelvo_base::parse_json(R"({"type":"reasoning"})")}, "kelvo");
  // Both parts of the line state must be reset: line_done so that new text is looked at again, and
  // line so that the old text is not put in front of it.
  EXPECT_FALSE(status.line_done);
  EXPECT_TRUE(status.line.empty());
}

TEST(WorkingStatusObserve, ClaudeCodeStatusComesOnlyFromThatBackend) {
  // Wraps any JSON value, not just objects, which lets the test below pass a bare string as
  // metadata.
  const auto metadata = [](const char* json) { return ie::ProviderMetadata{kelvo_base::parse_json(json)}; };
  WorkingStatus status;
  // The same metadata is sent twice under different backend names, so the name alone decides
  // whether it is taken.
  status.observe(metadata(R"({"claude_code_working_status":"Reading files\nmore"})"), "kelvo");
  EXPECT_EQ(status.claude_code_status, std::nullopt);

  status.observe(metadata(R"({"claude_code_working_status":"Reading files\nmore"})"), "claude-code");
  // Only the first line of the status text is kept; "more" is dropped.
  EXPECT_EQ(status.claude_code_status, "Reading files");
  // Without the text, or with a non-text, nothing changes.
  status.observe(metadata(R"({"other":1})"), "claude-code");
  status.observe(metadata(R"({"claude_code_working_status":3})"), "claude-code");
  // The metadata is a JSON string here, so there is no member to look up; this must be passed over
  // without an error.
  status.observe(metadata(R"("plain")"), "claude-code");
  EXPECT_EQ(status.claude_code_status, "Reading files");
  // A blank status clears it.
  status.observe(metadata(R"({"claude_code_working_status":"  "})"), "claude-code");
  EXPECT_EQ(status.claude_code_status, std::nullopt);
}

// Cleanup defaults to NotRequested, so the cases name it only where it takes part in choosing the
// note.
TurnLifecycleRecord record(std::string thread, std::string turn, TurnLifecycleState state,
                           TurnCleanupState cleanup = TurnCleanupState::NotRequested) {
  TurnLifecycleRecord r;
  r.thread_id = std::move(thread);
  r.turn_id = std::move(turn);
  r.state = state;
  r.cleanup = cleanup;
  return r;
}

// Builds thread "th", the id that the records below must carry to count. Without an active turn
// the status keeps its default values, which stands for an idle thread.
kelvo_protocol::Thread thread_with(std::optional<std::string> active_turn) {
  kelvo_protocol::Thread thread;
  thread.id = "th";
  if (active_turn) {
    thread.status.type = "running";
    thread.status.active_turn_id = std::move(active_turn);
  }
  return thread;
}

TEST(WorkingStatusResume, RecoveryNoteFollowsTheLifecycleRecords) {
  using S = TurnLifecycleState;
  using C = TurnCleanupState;
  // Preset before each resume(), so three outcomes can be told apart: a new note, nullopt for a
  // note that was cleared, and "preset" for one that was not touched.
  const std::optional<std::string> unchanged = "preset";
  struct Case {
    const char* name;
    std::optional<std::string> active;
    std::vector<TurnLifecycleRecord> records;
    // With an active turn, its latest record decides: RecoveryNeeded followed by Running clears
    // the note. A timed-out cleanup gives a different note from one that is still requested,
    // though both turns are in InterruptRequested. On an idle thread a stuck turn still counts
    // when another turn completed after it. Records of another thread never count.
    std::optional<std::string> note;
  } cases[] = {
      {"cleanup timed out", "t2",
       {record("th", "t2", S::Running), record("th", "t2", S::InterruptRequested, C::TimedOut)},
       std::string(kCleanupTimedOut)},
      {"interrupt requested", "t2", {record("th", "t2", S::InterruptRequested, C::Requested)},
       std::string(kInterruptCleaningUp)},
      {"recovery needed", "t2", {record("th", "t2", S::RecoveryNeeded)}, std::string(kRecoveryNeeded)},
      {"latest record wins", "t2", {record("th", "t2", S::RecoveryNeeded), record("th", "t2", S::Running)},
       std::nullopt},
      {"other thread and turn ignored", "t2",
       {record("other", "t2", S::RecoveryNeeded), record("th", "t1", S::RecoveryNeeded)}, unchanged},
      {"no records", "t2", {}, unchanged},
      {"idle thread with a stuck turn", std::nullopt,
       {record("th", "t1", S::RecoveryNeeded), record("th", "t2", S::Completed)}, std::string(kRecoveryNeeded)},
      {"idle thread, other thread stuck", std::nullopt, {record("other", "t1", S::RecoveryNeeded)}, unchanged},
  };
  for (const auto& c : cases) {
    WorkingStatus status;
    status.recovery_note = unchanged;
    status.resume(thread_with(c.active), c.records);
    EXPECT_EQ(status.recovery_note, c.note) << c.name;
  }
}

TEST(WorkingStatusResume, ReasoningSummaryComesFromTheActiveTurnsLastReasoning) {
  namespace th = kelvo_api::thread;
  const auto turn = [](std::string id, std::vector<kelvo_protocol::Item> items) {
    kelvo_protocol::Turn t;
    t.id = std::move(id);
    t.items = std::move(items);
    return t;
  };
  // One reasoning item can hold several summary texts, and the tests put blank ones among them.
  const auto reasoning_item = [](std::vector<std::string> summary) {
    th::Reasoning r;
    r.id = "r";
    r.summary = std::move(summary);
    return kelvo_protocol::Item{r};
  };
  th::AgentMessage agent_message;
  agent_message.id = "m";
  agent_message.text = "hello";
  const kelvo_protocol::Item message = agent_message;

  kelvo_protocol::Thread thread = thread_with("t2");
  // Turn t2 is the active one, so "Old turn" must not show. Within t2 the message after the
  // reasoning is skipped, then the blank " " at the end of the last reasoning item, which leaves
  // "Later idea" ahead of "**Earlier**".
  thread.turns = std::vector<kelvo_protocol::Turn>{
      turn("t1", {reasoning_item({"Old turn"})}),
      turn("t2", {reasoning_item({"**Earlier**"}), reasoning_item({"Later idea", " "}), message}),
  };
  WorkingStatus status;
  status.resume(thread, {});
  EXPECT_EQ(status.reasoning_summary, "Later idea");

  // An active turn without reasoning clears the summary ...
  thread.turns = std::vector<kelvo_protocol::Turn>{turn("t2", {message, reasoning_item({"", "  "})})};
  status.resume(thread, {});
  EXPECT_EQ(status.reasoning_summary, std::nullopt);

  // ... and without turns, or without the active one, it stays.
  status.reasoning_summary = "kept";
  // The active turn is still t2 but only t1 is listed, so nothing is known about its reasoning and
  // t1's text must not take its place.
  thread.turns = std::vector<kelvo_protocol::Turn>{turn("t1", {reasoning_item({"Old turn"})})};
  status.resume(thread, {});
  thread.turns.reset();
  status.resume(thread, {});
  EXPECT_EQ(status.reasoning_summary, "kept");
}

TEST(RunnerStatusLabel, NamesTheDestinationAndPhase) {
  // No runner status at all means that the work runs locally.
  EXPECT_EQ(runner_status_label(std::nullopt), "runner:local");
  struct Case {
    const char* state;
    const char* label;
  } cases[] = {
      {"active", "runner:box:active"},         {"paused", "runner:box:resumable"},
      {"resumable", "runner:box:resumable"},   {"connecting", "runner:box:connecting"},
      {"configured", "runner:box:connecting"}, {"stopped", "runner:box:failed"},
      {"Active", "runner:box:failed"},         {"", "runner:box:failed"},
  };
  for (const auto& c : cases) {
    // The label joins the runner's name with a phase derived from its state; "ssh" does not appear
    // in it. States are matched exactly, so "Active" with a capital, an empty state and "stopped"
    // all come out as failed.
    kelvo_protocol::RunnerStatus runner{"box", "ssh", c.state, std::nullopt};
    EXPECT_EQ(runner_status_label(runner), c.label) << c.state;
  }
}

// --- shared UI types

std::vector<std::pair<std::string, bool>> spans_of(std::string_view text, std::uint64_t tick) {
  const Theme theme = Theme::builtin(true, true);
  std::vector<std::pair<std::string, bool>> out;
  for (const kelvo_term::Span& span : working_status_spans(text, tick, theme)) {
    // The flag is read from the foreground colour, which lets the tests compare plain pairs of
    // text and flag instead of whole styles.
    const bool sheen = span.style.fg == theme.working_sheen;
    // A span without the highlight colour must carry the normal working colour; no third colour is
    // allowed.
    EXPECT_EQ(sheen ? theme.working_sheen : theme.working, span.style.fg);
    // Bold goes with the highlight colour and never appears without it.
    EXPECT_EQ(sheen, (span.style.add_modifier & kelvo_term::Modifier::Bold) == kelvo_term::Modifier::Bold);
    out.emplace_back(span.content, sheen);
  }
  return out;
}

TEST(WorkingStatusSpans, TheHighlightSweepsAcrossInSixTicks) {
  using Spans = std::vector<std::pair<std::string, bool>>;
  // In ten characters the highlight covers 0 to 2 at tick 0, 3 to 7 at tick 2 and 5 to 9 at tick
  // 3. Parts without text give no span, so there are two spans at the edges and three in the
  // middle.
  EXPECT_EQ(spans_of("0123456789", 0), (Spans{{"012", true}, {"3456789", false}}));
  EXPECT_EQ(spans_of("0123456789", 2), (Spans{{"012", false}, {"34567", true}, {"89", false}}));
  EXPECT_EQ(spans_of("0123456789", 3), (Spans{{"01234", false}, {"56789", true}}));
  // The highlight has left the text, which then comes back as a single plain span.
  EXPECT_EQ(spans_of("0123456789", 4), (Spans{{"0123456789", false}}));
  EXPECT_EQ(spans_of("0123456789", 11), (Spans{{"0123456789", false}}));
  EXPECT_EQ(spans_of("x", 3), (Spans{{"x", true}}));
  // An empty text still gives one empty span, not an empty list.
  EXPECT_EQ(spans_of("", 1), (Spans{{"", false}}));
  // Characters, not bytes.
  EXPECT_EQ(spans_of("ééééééé", 0), (Spans{{"ééé", true}, {"éééé", false}}));
}

TEST(SharedUiTypes, ElapsedCopiedNoticeToolNamesAndKeys) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // 3725 = 3600 + 2 * 60 + 5. Once a larger unit is shown the smaller ones follow even at zero, as
  // the next two lines check.
  EXPECT_EQ(format_working_elapsed(seconds(3725)), "1h 2m 5s");
  EXPECT_EQ(format_working_elapsed(seconds(3600)), "1h 0m 0s");
  EXPECT_EQ(format_working_elapsed(seconds(60)), "1m 0s");
  // Fractions are cut off, not rounded: 59.999 seconds stay "59s" and do not become "1m 0s".
  EXPECT_EQ(format_working_elapsed(milliseconds(59999)), "59s");
  EXPECT_EQ(format_working_elapsed(seconds(0)), "0s");

  const CopiedHelper copied{Instant{} + seconds(100)};
  EXPECT_TRUE(copied.visible(copied.copied_at + milliseconds(1900)));
  // The notice ends at exactly two seconds; the bound itself no longer counts.
  EXPECT_FALSE(copied.visible(copied.copied_at + milliseconds(2000)));
  // A time before the copy, when the difference would be negative, still shows the notice.
  EXPECT_TRUE(copied.visible(copied.copied_at - seconds(5)));

  EXPECT_TRUE(is_raw_tool_name("task_ledger.update-2"));
  // White space is refused wherever it stands, at either end too, and so is a slash.
  for (const char* bad : {"", "  ", "read file", "read_file\n", " read_file", "read/file"}) {
    EXPECT_FALSE(is_raw_tool_name(bad)) << bad;
  }

  using kelvo_term::KeyCode;
  using kelvo_term::KeyEvent;
  const KeyEvent tab{KeyCode::of(KeyCode::Kind::Tab)};
  // Tab alone is not enough: the flag must be set and no modifier held. Shift+Tab is refused in
  // both forms, as Tab with shift and as BackTab.
  EXPECT_TRUE(composer_queue_key(tab, true));
  EXPECT_FALSE(composer_queue_key(tab, false));
  EXPECT_FALSE(composer_queue_key(KeyEvent{KeyCode::of(KeyCode::Kind::Tab), kelvo_term::kShift}, true));
  EXPECT_FALSE(composer_queue_key(KeyEvent{KeyCode::of(KeyCode::Kind::BackTab)}, true));
  EXPECT_TRUE(is_dialog_menu_next_key(KeyEvent{KeyCode::of(KeyCode::Kind::Down)}));
  EXPECT_TRUE(is_dialog_menu_next_key(KeyEvent{KeyCode::character(U'j'), kelvo_term::kControl}));
  // The letter keys count only with Control, so a plain "j" is not taken for a menu move.
  EXPECT_FALSE(is_dialog_menu_next_key(KeyEvent{KeyCode::character(U'j')}));
  EXPECT_TRUE(is_dialog_menu_previous_key(KeyEvent{KeyCode::of(KeyCode::Kind::Up)}));
  EXPECT_TRUE(is_dialog_menu_previous_key(KeyEvent{KeyCode::character(U'k'), kelvo_term::kControl}));
  EXPECT_TRUE(is_plan_panel_toggle_key(KeyEvent{KeyCode::character(U't'), kelvo_term::kControl}));
  EXPECT_FALSE(is_plan_panel_toggle_key(KeyEvent{KeyCode::character(U't')}));

  // An action without bindings never matches, not even through the BackTab retry.
  keymap::Keymap none = keymap::Keymap::from_config({{"mode/cycle", {"ctrl+y"}}}).keymap;
  EXPECT_FALSE(is_policy_mode_shortcut_key_in(none, KeyEvent{KeyCode::of(KeyCode::Kind::BackTab)}));
}

}  // namespace
}  // namespace kelvo_tui::app
