// The Pi backend's commands and /agent-swarm, /swarm, /ultra as Enter runs
// them over the scripted client (which plays Pi's answers): what each typed
// text sends, shows and leaves in the composer; the branch picker through
// the palette; the queue restore; /export into a scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_protocol/settings.hpp"
#include "kelvo_protocol/thread_actions.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/slash/pi.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "prompt_support.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_tui::app::AgentBackendChoice;
using kelvo_tui::app::TuiApp;
using kelvo_tui::testing::ScriptedClient;
using PiItemKind = kelvo_tui::app::timeline::TimelineItem::Kind;

// Each test talks to one scripted client and one app. A helper notes how many requests the client
// has seen, presses a key, and runs the resulting work to its end; the sent_now and params_now
// calls after it then look only at what that key caused. Tests set answers in client->results or
// client->errors before the key, as the app asks for them while the key is being handled.
class PiCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers are scripted by method name. The turn answers are here so that a command which
    // starts or steers a turn gets a turn id back, and the empty commands/list means that the
    // catalogue rows come from the app itself.
    client = kelvo_tui::testing::prompt_client();
    client->results["turn/start"] = parse_json(R"({"turnId":"turn-1"})");
    client->results["turn/steer"] = parse_json(R"({"turnId":"turn-1"})");
    client->results["commands/list"] = parse_json(R"({"commands":[]})");
    app = kelvo_tui::testing::start_app(client);
    // The backend must be Pi before the refresh below, because the refresh decides from it whether
    // Pi's rows go into the catalogue. With the two steps swapped, has_command("queue-mode") would
    // not hold at the start of a test.
    app->agent_backend = AgentBackendChoice::Pi;
    kelvo_base::Runtime runtime;
    runtime.block_on(app->refresh_command_catalog());
  }

  // Builds a new composer each time, so text that a refused command left behind is not joined to
  // the next one. Both marks are taken after the text goes in and just before Enter, so that
  // sent_now, params_now and events_before measure this Enter alone.
  void type_enter(const std::string& text) {
    app->composer = kelvo_tui::app::composer::composer_textarea(app->theme);
    app->composer.insert_text(text);
    sent_before = client->sent.size();
    events_before = app->recent_events.size();
    kelvo_base::Runtime runtime;
    runtime.block_on(press_and_collect(kelvo_term::KeyCode::Kind::Enter));
  }
  // Presses a key on the app as it stands, without touching the composer, which is what an open
  // palette needs. Only sent_before moves; events_before still belongs to the last type_enter.
  void press(kelvo_term::KeyCode::Kind kind) {
    sent_before = client->sent.size();
    kelvo_base::Runtime runtime;
    runtime.block_on(press_and_collect(kind));
  }
  // Handling the key may only start a request, so this waits in two stages: first for turn
  // requests, then for the other answers. Checks made before both are done could see a timeline
  // without the command's result line.
  kelvo_base::Task<void> press_and_collect(kelvo_term::KeyCode::Kind kind) {
    auto pressing = kelvo_tui::app::handle_input_event(*app, kelvo_tui::testing::key_of(kind));
    co_await std::move(pressing);
    // Polls at most 200 times with a 2 ms pause, so a turn request that never finishes costs about
    // 400 ms or a little more. The loop then ends without an error, and the test's own
    // expectations have to catch it.
    for (int i = 0; i < 200 && !app->pending_turn_requests.empty(); ++i) {
      auto finishing = app->finish_turn_requests_if_ready();
      co_await std::move(finishing);
      auto pausing = kelvo_base::sleep(std::chrono::milliseconds(2));
      co_await std::move(pausing);
    }
    auto answering = kelvo_tui::testing::collect_answers(*app);
    co_await std::move(answering);
  }
  // Gives the methods in the order sent, repeats included, so comparing it with a list also
  // catches an extra or a doubled request.
  std::vector<std::string> sent_now() const {
    std::vector<std::string> out;
    for (std::size_t i = sent_before; i < client->sent.size(); ++i) out.push_back(client->sent[i].method);
    return out;
  }
  // Returns the first request of this method since the mark. The params are dereferenced
  // unchecked, so the request must have some. The fallback is not JSON, so it cannot be mistaken
  // for real params in a failed comparison.
  std::string params_now(std::string_view method) const {
    for (std::size_t i = sent_before; i < client->sent.size(); ++i) {
      if (client->sent[i].method == method) return kelvo_base::to_json_string(*client->sent[i].params);
    }
    return "<not sent>";
  }
  // Needs at least one item in the timeline, as back() on an empty one is undefined; the same
  // holds for last_kind.
  std::string last_text() const { return std::string(app->timeline.items().back().text()); }
  PiItemKind last_kind() const { return app->timeline.items().back().kind(); }
  std::string composer() const { return kelvo_tui::app::composer::composer_text(app->composer); }
  // Names are compared exactly, so case counts: "Stats" would not answer for "stats".
  bool has_command(std::string_view name) const {
    return std::any_of(app->command_catalog.begin(), app->command_catalog.end(),
                       [&](const auto& c) { return c.name == name; });
  }

  std::shared_ptr<ScriptedClient> client;
  std::unique_ptr<TuiApp> app;
  // Index into client->sent of the first request that counts as new. Until the first press it is
  // 0, so sent_now would also list what starting the app sent.
  std::size_t sent_before = 0;
  // Size of recent_events before the last typed Enter; a command that adds no status line leaves
  // the size equal to it.
  std::size_t events_before = 0;
};

// Sets only the name and the source. The description and the argument hint keep their defaults, so
// any text found in them later was put there by add_pi_commands.
kelvo_protocol::CommandDescriptor pi_listed(std::string name, std::string source) {
  kelvo_protocol::CommandDescriptor out;
  out.name = std::move(name);
  out.source = std::move(source);
  return out;
}

// Four commands go in. "stats" and "rename" are replaced by Pi's rows, "Stats" and "zeta" stay,
// and seven Pi rows make nine names in all. Upper case sorts before lower case by byte value, so
// "Stats" comes first and far from "stats".
TEST(PiCatalogue, RowsReplaceTheirNamesAndSortBytewise) {
  std::vector<kelvo_protocol::CommandDescriptor> catalog = {pi_listed("stats", "user"), pi_listed("Stats", "user"),
                                                            pi_listed("rename", "pi:prompt"), pi_listed("zeta", "user")};
  std::vector<std::string> shadowed;
  kelvo_tui::app::commands::add_pi_commands(catalog, &shadowed);
  // The second call must change nothing: the rows it finds are already the built-in ones, so it
  // may neither double them nor report "stats" as shadowed again.
  kelvo_tui::app::commands::add_pi_commands(catalog, &shadowed);
  std::vector<std::string> names;
  for (const auto& c : catalog) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Stats", "branch", "export", "pi-automation", "queue-clear",
                                             "queue-mode", "rename", "stats", "zeta"}));
  // Only the user's command is reported, once; Pi's own is replaced quietly.
  EXPECT_EQ(shadowed, (std::vector<std::string>{"command /stats from user is shadowed by the built-in command"}));
  // Index 7 relies on the sorted order checked above: "Stats" is 0, "branch" 1 and "rename" 6, so
  // "stats" is 7. A new Pi row that sorts before it moves this index.
  const auto& stats = catalog[7];
  EXPECT_EQ(stats.source, "built-in");
  EXPECT_EQ(stats.description, "Show Pi's session usage and current context.");
  EXPECT_FALSE(stats.argument_hint);
  EXPECT_EQ(catalog[1].argument_hint, "[clone|saved-turn-id]");
}

TEST_F(PiCommands, TheRowsComeAndGoWithTheBackend) {
  EXPECT_TRUE(has_command("queue-mode"));
  {
    // A UI that starts on Pi has the rows before any refresh.
    auto pi_client = kelvo_tui::testing::prompt_client();
    // The backend comes from the settings answer here, not from a direct assignment as in SetUp,
    // so this covers the path by which a starting UI learns that it is on Pi.
    kelvo_protocol::SettingsGetResult settings;
    settings.default_backend = "pi";
    pi_client->results["settings/get"] = kelvo_base::to_json(settings);
    pi_client->results["commands/list"] = parse_json(R"({"commands":[]})");
    std::unique_ptr<TuiApp> started = kelvo_tui::testing::start_app(pi_client);
    EXPECT_EQ(started->agent_backend, AgentBackendChoice::Pi);
    EXPECT_TRUE(std::any_of(started->command_catalog.begin(), started->command_catalog.end(),
                            [](const auto& c) { return c.name == "pi-automation"; }));
  }
  // Another backend: the refresh drops the rows and /rename is no longer Pi's.
  app->agent_backend = AgentBackendChoice::BuiltIn;
  kelvo_base::Runtime runtime;
  runtime.block_on(app->refresh_command_catalog());
  EXPECT_FALSE(has_command("queue-mode"));
  // Gives /rename a catalogue entry of the user's own. The expected commands/expand, with no
  // thread/rename, shows that the name alone no longer reaches Pi's command once the backend
  // differs.
  app->command_catalog.push_back(pi_listed("rename", "user"));
  client->errors["commands/expand"] = {-32602, "unknown command", std::nullopt};
  type_enter("/rename Other");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"commands/expand"}));
}

TEST_F(PiCommands, SlashGrammar) {
  // One row is one typed line with all its visible effects. An empty method means the app must
  // settle the command without a request, and an empty answer makes the client fail that method
  // with "boom".
  struct Case {
    std::string typed;
    std::optional<std::string> active_turn;
    std::string method;  // the one request expected, "" for none
    std::string answer;  // its result, "" for an error answer
    std::string params;
    PiItemKind kind;
    std::string line;
    std::string composer_after;
  };
  // The numbers are chosen to show the rounding: a cost of 0.5 is printed with four decimals as
  // $0.5000, and 12.345 percent with one as 12.3%.
  const std::string stats_answer =
      R"({"threadId":"thread-main","stats":{"userMessages":2,"assistantMessages":3,"toolCalls":4,"toolResults":4,)"
      R"("totalMessages":13,"tokens":{"input":1000,"output":200,"cacheRead":30,"cacheWrite":5,"total":1235},)"
      R"("cost":0.5,"contextUsage":{"tokens":2048,"contextWindow":128000,"percent":12.345}}})";
  // Steering is "all" here although one row below asks for "one-at-a-time". That row still expects
  // "steering all", which proves that the line reports what Pi answered and not what was typed.
  const std::string modes = R"({"threadId":"thread-main","modes":{"steeringMode":"all","followUpMode":"one-at-a-time"}})";
  // The null retry setting must read "not reported" rather than "off". The "retry off" row gets
  // this same answer and so also shows that the answer, not the request, is printed.
  const std::string automation =
      R"({"threadId":"thread-main","settings":{"autoCompactionEnabled":true,"autoRetryEnabled":null}})";
  const std::string thread = R"({"threadId":"thread-main"})";
  // Bad arguments send nothing and leave the typed text in the composer to be corrected, while a
  // failed request has already emptied it. Option words are case-sensitive and extra spaces
  // between them are skipped. /rename trims the ends but keeps inner double spaces, and drops the
  // escape character from the returned name, leaving "[2J". A bare ".html" is refused as a file
  // name.
  const Case cases[] = {
      {"/stats", std::nullopt, "thread/stats", stats_answer, thread, PiItemKind::System,
       "Pi session: 13 messages (2 user, 3 assistant), 4 tool calls, 4 tool results\n"
       "Tokens: 1235 total, 1000 input, 200 output, 30 cache read, 5 cache write\n"
       "Estimated cost: $0.5000\nContext: 2048 / 128000 tokens (12.3%)",
       ""},
      {"/stats now", std::nullopt, "", "", "", PiItemKind::Error, "Usage: /stats", "/stats now"},
      {"/stats", std::nullopt, "thread/stats", "", thread, PiItemKind::Error, "thread/stats failed: boom", ""},
      {"/queue-mode", std::nullopt, "thread/queue_modes", modes, thread, PiItemKind::System,
       "Pi queue modes: steering all, follow-up one-at-a-time.", ""},
      {"/queue-mode  steering   one-at-a-time ", std::nullopt, "thread/set_queue_modes", modes,
       R"({"threadId":"thread-main","modes":{"steeringMode":"one-at-a-time"}})", PiItemKind::System,
       "Pi queue modes: steering all, follow-up one-at-a-time.", ""},
      {"/queue-mode follow-up all", std::nullopt, "thread/set_queue_modes", "",
       R"({"threadId":"thread-main","modes":{"followUpMode":"all"}})", PiItemKind::Error,
       "thread/set_queue_modes failed: boom", ""},
      {"/queue-mode steering", std::nullopt, "", "", "", PiItemKind::Error,
       "Usage: /queue-mode [steering|follow-up all|one-at-a-time]", "/queue-mode steering"},
      {"/queue-mode steering all now", std::nullopt, "", "", "", PiItemKind::Error,
       "Usage: /queue-mode [steering|follow-up all|one-at-a-time]", "/queue-mode steering all now"},
      {"/queue-mode Steering all", std::nullopt, "", "", "", PiItemKind::Error,
       "Usage: /queue-mode [steering|follow-up all|one-at-a-time]", "/queue-mode Steering all"},
      {"/queue-mode steering ALL", std::nullopt, "", "", "", PiItemKind::Error,
       "Usage: /queue-mode [steering|follow-up all|one-at-a-time]", "/queue-mode steering ALL"},
      {"/queue-clear", std::nullopt, "", "", "", PiItemKind::System, "No active Pi turn.", ""},
      {"/queue-clear all", "turn-9", "", "", "", PiItemKind::Error, "Usage: /queue-clear", "/queue-clear all"},
      {"/queue-clear", "turn-9", "turn/clear_queue", R"({"turnId":"turn-9","clearedQueue":{"steering":[],"followUp":[]}})",
       R"({"threadId":"thread-main","expectedTurnId":"turn-9"})", PiItemKind::System, "Pi's native queues are empty.",
       ""},
      {"/queue-clear", "turn-9", "turn/clear_queue", "", R"({"threadId":"thread-main","expectedTurnId":"turn-9"})",
       PiItemKind::Error, "turn/clear_queue failed: boom", ""},
      {"/pi-automation", std::nullopt, "thread/automation_settings", automation, thread, PiItemKind::System,
       "Pi automation: compaction on; retry not reported.", ""},
      {"/pi-automation retry off", std::nullopt, "thread/set_automation_settings", automation,
       R"({"threadId":"thread-main","settings":{"autoRetryEnabled":false}})", PiItemKind::System,
       "Pi automation: compaction on; retry not reported.", ""},
      {"/pi-automation compaction on", std::nullopt, "thread/set_automation_settings", "",
       R"({"threadId":"thread-main","settings":{"autoCompactionEnabled":true}})", PiItemKind::Error,
       "thread/set_automation_settings failed: boom", ""},
      {"/pi-automation compaction", std::nullopt, "", "", "", PiItemKind::Error,
       "Usage: /pi-automation [compaction|retry on|off]", "/pi-automation compaction"},
      {"/pi-automation compaction On", std::nullopt, "", "", "", PiItemKind::Error,
       "Usage: /pi-automation [compaction|retry on|off]", "/pi-automation compaction On"},
      {"/pi-automation compaction on now", std::nullopt, "", "", "", PiItemKind::Error,
       "Usage: /pi-automation [compaction|retry on|off]", "/pi-automation compaction on now"},
      {"/rename   My  Name  ", std::nullopt, "thread/rename", R"({"threadId":"thread-main","name":"My  Name\u001b[2J"})",
       R"({"threadId":"thread-main","name":"My  Name"})", PiItemKind::System, "Renamed conversation to My  Name[2J.",
       ""},
      {"/rename", std::nullopt, "", "", "", PiItemKind::Error, "Usage: /rename <name>", "/rename"},
      {"/export notes.txt", std::nullopt, "", "", "", PiItemKind::Error, "Usage: /export <file.html>",
       "/export notes.txt"},
      {"/export page.htm", std::nullopt, "", "", "", PiItemKind::Error, "Usage: /export <file.html>",
       "/export page.htm"},
      {"/export dir/.html", std::nullopt, "", "", "", PiItemKind::Error, "Usage: /export <file.html>",
       "/export dir/.html"},
      {"/export out.html", std::nullopt, "thread/export", "", thread, PiItemKind::Error,
       "thread/export failed: boom", ""},
  };
  // The rows share one app, so the timeline and the events grow from row to row. That is why the
  // checks look at the last item and compare sizes with events_before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // A scripted error wins over a result for the same method: the third row fails although the
    // first left a good thread/stats answer. An error kept from an earlier row would spoil later
    // uses of that method.
    client->errors.clear();
    if (!c.method.empty()) {
      if (c.answer.empty()) {
        client->errors[c.method] = {-32000, "boom", std::nullopt};
      } else {
        client->results[c.method] = parse_json(c.answer);
      }
    }
    // Set for each row, also when empty, so a turn id from a /queue-clear row does not leak into
    // the next one.
    app->active_turn_id = c.active_turn;
    type_enter(c.typed);
    EXPECT_EQ(sent_now(), c.method.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.method});
    if (!c.method.empty()) {
      EXPECT_EQ(params_now(c.method), c.params);
    }
    EXPECT_EQ(last_kind(), c.kind);
    EXPECT_EQ(last_text(), c.line);
    EXPECT_EQ(composer(), c.composer_after);
    // Errors add their status line; a done command adds none of its own.
    if (c.kind == PiItemKind::Error) {
      EXPECT_EQ(app->recent_events.back(), "error: " + c.line);
    } else {
      EXPECT_EQ(app->recent_events.size(), events_before);
    }
  }
  // The title takes the cleaned name from the answer. No later row changes it, so it can be
  // checked after the loop.
  EXPECT_EQ(app->thread_title, "My  Name[2J");
}

TEST(PiStatsText, ContextVariants) {
  kelvo_api::backend::BackendSessionStats stats;
  // Captures stats by reference, so each call formats the fields as they are at that moment. The
  // context is the last line of the text; without a line break, npos + 1 wraps to 0 and the whole
  // text is returned.
  auto context_line = [&] {
    const std::string text = kelvo_tui::app::thread_stats::format_pi_stats(stats);
    return text.substr(text.rfind('\n') + 1);
  };
  EXPECT_EQ(context_line(), "Context: unavailable");
  // Usage that is present but has no token count is a different state from no usage at all: the
  // window size is known, so it is shown with a pending estimate.
  stats.context_usage.emplace();
  stats.context_usage->context_window = 200000;
  EXPECT_EQ(context_line(), "Context: pending estimate (200000 token window)");
  // The percentage is still unset, so the line ends after "tokens" instead of showing a made-up
  // 0%.
  stats.context_usage->tokens = 10;
  EXPECT_EQ(context_line(), "Context: 10 / 200000 tokens");
}

TEST(PiBranchEntries, TitlesKeywordsAndActions) {
  using kelvo_api::backend::BackendBranchPoint;
  // The two lengths sit on either side of the title limit: 150 letters are cut after 100 and get
  // "...", while exactly 100 stay whole.
  const std::string letters150(150, 'a');
  const std::string letters100(100, 'b');
  const std::vector<BackendBranchPoint> points = {
      {"t1", " \t\x01\n\x1b "},
      {"t2", "fix\tthe\n\n  failing   test "},
      {"t3", letters150},
      {"t4", letters100},
  };
  // Entry 0 is the clone of the whole conversation and belongs to no point, so points[i] becomes
  // entries[i + 1] and four points give five entries.
  const auto entries = kelvo_tui::app::forks::pi_branch_entries("th-pi", points);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].source, "pi-branches");
  EXPECT_EQ(entries[0].source_title, "Pi branches");
  EXPECT_EQ(entries[0].item.id, "clone");
  EXPECT_EQ(entries[0].item.title, "Clone entire conversation");
  EXPECT_EQ(entries[0].item.keywords, (std::vector<std::string>{"copy"}));
  // std::get throws if the entry holds another kind of action, so this line also checks the kind.
  // The missing mode below is what tells a clone from a branch at a saved prompt, whose mode is
  // the turn id.
  const auto& clone = std::get<kelvo_tui::app::palette::palette_action::BranchPiThread>(entries[0].action);
  EXPECT_EQ(clone.entry_id, "th-pi");
  EXPECT_FALSE(clone.mode);

  // The first text holds only white space and control characters. Nothing is left to show, so the
  // title falls back to fixed words and the keyword is an empty string.
  EXPECT_EQ(entries[1].item.title, "Branch before saved prompt");
  EXPECT_EQ(entries[1].item.keywords, (std::vector<std::string>{""}));
  // Tabs, line breaks and runs of spaces shrink to one space and the ends are trimmed, which keeps
  // the title on one line. The keyword gets the same cleaned text.
  EXPECT_EQ(entries[2].item.title, "Branch before: fix the failing test");
  EXPECT_EQ(entries[2].item.keywords, (std::vector<std::string>{"fix the failing test"}));
  EXPECT_EQ(entries[3].item.title, "Branch before: " + letters150.substr(0, 100) + "...");
  // Only the title is cut; the keyword keeps all 150 letters, so the end of a long prompt is not
  // lost to a search over keywords.
  EXPECT_EQ(entries[3].item.keywords, (std::vector<std::string>{letters150}));
  EXPECT_EQ(entries[4].item.title, "Branch before: " + letters100);
  const auto& branch = std::get<kelvo_tui::app::palette::palette_action::BranchPiThread>(entries[2].action);
  EXPECT_EQ(branch.entry_id, "th-pi");
  EXPECT_EQ(branch.mode, "t2");
  EXPECT_EQ(entries[2].item.id, "t2");
  EXPECT_EQ(entries[2].item.detail, "t2");
}

// Builds the answer to thread/branch. Without a prompt there is nothing to put into the composer,
// and a draft in it must survive.
kelvo_protocol::ThreadBranchResult pi_branch_answer(std::string id, std::optional<std::string> prompt) {
  kelvo_protocol::ThreadBranchResult out;
  out.thread.id = std::move(id);
  out.thread.cwd = "/work";
  out.thread.model_provider = "pi";
  out.thread.model = "pi-model";
  out.prompt = std::move(prompt);
  return out;
}

TEST_F(PiCommands, BranchPickerOpensThePaletteAndTheCloneMovesTheUi) {
  client->results["thread/branch_points"] = parse_json(R"({"points":[{"turnId":"u-1","text":"first prompt"}]})");
  // The bell character must be gone when the prompt reaches the composer. The space right after
  // \x07 matters to the compiler too, as a hex escape takes in every hex digit that follows it.
  kelvo_protocol::ThreadBranchResult answer = pi_branch_answer("0123456789abcdef", "retry\x07 this");
  answer.images.push_back({"data:image/png;base64,AAAA"});
  client->results["thread/branch"] = kelvo_base::to_json(answer);

  // A running turn stops /branch before any request is sent, so the check has to come ahead of
  // fetching the branch points.
  app->active_turn_id = "turn-3";
  type_enter("/branch");
  EXPECT_TRUE(sent_now().empty());
  EXPECT_EQ(last_text(), "Wait for the active Pi turn before branching.");
  app->active_turn_id.reset();

  type_enter("/branch");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"thread/branch_points"}));
  EXPECT_EQ(params_now("thread/branch_points"), R"({"threadId":"thread-main"})");
  // An ASSERT, because the lines below index into the palette's entries and would read past the
  // end if it had not been filled.
  ASSERT_TRUE(app->palette_open);
  EXPECT_EQ(app->palette_source_filter, "pi-branches");
  ASSERT_EQ(app->palette_entries.size(), 2u);
  EXPECT_EQ(app->palette_list_state.selected, 0u);
  EXPECT_EQ(app->palette_entries[1].item.title, "Branch before: first prompt");
  // Shown in the order received, not by title, until a query ranks them.
  ASSERT_EQ(app->palette_matches().size(), 2u);
  EXPECT_EQ(app->palette_matches()[0].entry->item.id, "clone");

  // Enter on the selected clone entry branches with no saved prompt.
  press(kelvo_term::KeyCode::Kind::Enter);
  // The catalogue is fetched again after the move to the new thread, hence the second request, in
  // this order.
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"thread/branch", "commands/list"}));
  EXPECT_EQ(params_now("thread/branch"), R"({"threadId":"thread-main","fromTurnId":null})");
  EXPECT_FALSE(app->palette_open);
  EXPECT_EQ(app->thread_id, "0123456789abcdef");
  // The id has 16 characters, and the line shows the first 12 followed by "...".
  EXPECT_EQ(last_text(), "Branched into 0123456789ab... in the same workspace.");
  EXPECT_EQ(composer(), "retry this");
  ASSERT_EQ(app->attachments.size(), 1u);
  EXPECT_EQ(app->attachments[0].image_url, "data:image/png;base64,AAAA");
  // The refreshed catalogue still carries Pi's rows.
  EXPECT_TRUE(has_command("branch"));
}

TEST_F(PiCommands, BranchRefusalsAndFailures) {
  client->results["thread/branch"] = kelvo_base::to_json(pi_branch_answer("th-short", std::nullopt));

  // "Clone" is an entry id, not the clone word; a short id is shown whole.
  app->composer.insert_text("draft");
  kelvo_base::Runtime runtime;
  // This call succeeds and moves the UI from thread-main to th-short. The table below depends on
  // it: there "thread-main" stands for a picker opened on a thread that is no longer current.
  runtime.block_on(kelvo_tui::testing::answered(
      *app, kelvo_tui::app::slash::branch_pi_thread(*app, "thread-main", std::string("Clone"))));
  EXPECT_EQ(client->params_of("thread/branch"), R"({"threadId":"thread-main","fromTurnId":"Clone"})");
  EXPECT_EQ(last_text(), "Branched into th-short in the same workspace.");
  EXPECT_EQ(composer(), "draft");  // no prompt in the answer

  struct Refusal {
    std::string thread;
    AgentBackendChoice backend;
    bool queued;
    bool fails;
    std::string line;
  };
  const Refusal refusals[] = {
      {"thread-main", AgentBackendChoice::Pi, false, false, "The Pi branch picker no longer matches the current thread."},
      {"th-short", AgentBackendChoice::BuiltIn, false, false,
       "The Pi branch picker no longer matches the current thread."},
      {"th-short", AgentBackendChoice::Pi, true, false, "Finish or remove queued prompts before branching."},
      {"th-short", AgentBackendChoice::Pi, false, true, "thread/branch failed: gone"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.line);
    app->agent_backend = r.backend;
    // Without this the prompt queued in the third row would still be there in the fourth, which
    // would then be refused for the queue and never reach the failing request.
    app->prompt_queue.prompts.clear();
    if (r.queued) {
      kelvo_tui::app::PendingPrompt queued;
      queued.display = queued.text = "later";
      app->prompt_queue.push(queued);
    }
    client->errors.clear();
    if (r.fails) client->errors["thread/branch"] = {-32000, "gone", std::nullopt};
    const std::size_t before = client->sent.size();
    runtime.block_on(
        kelvo_tui::testing::answered(*app, kelvo_tui::app::slash::branch_pi_thread(*app, r.thread, std::nullopt)));
    // The refusals are decided locally and send nothing; only the row with the scripted failure
    // sends one request. In both cases the UI must stay on th-short.
    EXPECT_EQ(client->sent.size(), before + (r.fails ? 1u : 0u));
    EXPECT_EQ(last_kind(), PiItemKind::Error);
    EXPECT_EQ(last_text(), r.line);
    EXPECT_EQ(app->thread_id, "th-short");
  }
}

TEST_F(PiCommands, ClearedQueueTextGoesBackToTheComposer) {
  // Two lists of unsent texts: the first goes in ahead of the second, and the blank " \n" between
  // "A" and "B" is dropped with its separator.
  kelvo_api::backend::queue::BackendQueuedText queued{{"A"}, {" \n", "B"}};
  app->composer.insert_text("D");
  // Puts the cursor before the "D" to show that the restored text goes to the end anyway. The
  // composer then has the lines D, blank, A, blank, B, and the cursor ends at row 4, column 1,
  // after the "B".
  app->composer.set_cursor(0, 0);
  // Any non-zero value will do; restoring text must set the selection back to the first row, since
  // it was made for the old composer text.
  app->slash_selection = 3;
  kelvo_tui::app::slash::restore_pi_queue(*app, queued);
  EXPECT_EQ(composer(), "D\n\nA\n\nB");
  EXPECT_EQ(app->composer.cursor(), (std::pair<std::size_t, std::size_t>{4, 1}));
  EXPECT_EQ(app->slash_selection, 0u);
  EXPECT_EQ(last_text(), "Restored unsent Pi queue text to the composer.");

  // Blank texts only: nothing inserted, no line.
  const std::size_t items = app->timeline.items().size();
  kelvo_tui::app::slash::restore_pi_queue(*app, {{"  "}, {""}});
  EXPECT_EQ(composer(), "D\n\nA\n\nB");
  EXPECT_EQ(app->timeline.items().size(), items);

  // Through /queue-clear into an empty composer: no leading blank line.
  client->results["turn/clear_queue"] =
      parse_json(R"({"turnId":"turn-9","clearedQueue":{"steering":["steer me"],"followUp":["then this"]}})");
  app->active_turn_id = "turn-9";
  // The typed command itself must be out of the composer before the answer's text goes in, or
  // "/queue-clear" would stand in front of "steer me".
  type_enter("/queue-clear");
  EXPECT_EQ(composer(), "steer me\n\nthen this");

  // An interrupt's answer carries the queue too.
  client->results["turn/interrupt"] =
      parse_json(R"({"turnId":"turn-9","clearedQueue":{"steering":[],"followUp":["after stop"]}})");
  // Starts from an empty composer, as the text restored by /queue-clear would otherwise come
  // before "after stop".
  app->composer = kelvo_tui::app::composer::composer_textarea(app->theme);
  kelvo_base::Runtime runtime;
  runtime.block_on(app->interrupt_running_turn());
  // The interrupt's answer is handled in this second step, so the restored text is checked only
  // after it.
  runtime.block_on(kelvo_tui::testing::collect_answers(*app));
  EXPECT_EQ(composer(), "after stop");
  EXPECT_EQ(app->recent_events.back(), "interrupt requested");
}

TEST_F(PiCommands, ExportWritesANewPrivateFileAndNeverReplacesOne) {
  kelvo_base::testing::TempDir scratch;
  const std::filesystem::path folder = scratch.path();
  client->results["thread/export"] = parse_json(R"({"threadId":"thread-main","html":"<html>one</html>"})");
  // Reads a whole file as text. A file that cannot be opened gives an empty string, so it fails
  // the comparisons below instead of passing unnoticed.
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };

  // The upper-case ending shows that the .html check ignores case, while the file keeps the name
  // as typed. The extra spaces typed around the path must not become part of it.
  const std::string path = (folder / "out.HTML").string();
  type_enter("/export   " + path + "  ");
  EXPECT_EQ(sent_now(), (std::vector<std::string>{"thread/export"}));
  EXPECT_EQ(last_text(), "Saved HTML export to " + path + ".");
  EXPECT_EQ(read(path), "<html>one</html>");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second export fetches again and refuses the existing file, a symbolic
  // link (even a dangling one) and a folder.
  client->results["thread/export"] = parse_json(R"({"threadId":"thread-main","html":"<html>two</html>"})");
  const std::filesystem::path target = folder / "target.txt";
  // The temporary stream closes at the end of this statement, so "kept" is on disk before any
  // export runs.
  std::ofstream(target) << "kept";
  std::filesystem::create_symlink(target, folder / "link.html");
  // A check that follows links would take this name for free, and writing through the link would
  // create "missing". The test therefore expects a refusal here and later checks that "missing"
  // does not exist.
  std::filesystem::create_symlink(folder / "missing", folder / "dangling.html");
  std::filesystem::create_directory(folder / "dir.html");
  for (const std::string name : {"out.HTML", "link.html", "dangling.html", "dir.html"}) {
    SCOPED_TRACE(name);
    const std::string at = (folder / name).string();
    type_enter("/export " + at);
    // The page is fetched before the file is created, so even a refused export costs one request.
    EXPECT_EQ(sent_now(), (std::vector<std::string>{"thread/export"}));
    EXPECT_EQ(last_kind(), PiItemKind::Error);
    EXPECT_EQ(last_text(), "Could not save " + at + ": File exists");
  }
  EXPECT_EQ(read(path), "<html>one</html>");
  EXPECT_EQ(read(target), "kept");
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));

  // A folder that does not exist: the system's reason, nothing left behind.
  const std::string nowhere = (folder / "none" / "x.html").string();
  // Missing parent folders are not created; the save fails with the system's text for that error.
  type_enter("/export " + nowhere);
  EXPECT_EQ(last_text(), "Could not save " + nowhere + ": No such file or directory");
}

TEST_F(PiCommands, SwarmAndUltraGrammar) {
  // Both flags are given before and after, so each row also shows that a command for one mode
  // leaves the other as it was.
  struct Case {
    std::string typed;
    bool swarm_before;
    bool ultra_before;
    std::optional<std::string> active_turn;
    std::string method;  // "" for none
    std::string answer;  // "" for an error answer
    std::string line;
    std::string status;
    bool swarm_after;
    bool ultra_after;
  };
  // A bare command flips the mode, while "on", "off" and "status" count in any case, unlike the
  // option words of /queue-mode. Asking for the state already set sends nothing and adds no status
  // line. Any other text is a task, so "on please" starts a turn and does not switch the mode. A
  // running turn is steered instead. /swarm reports itself as /agent-swarm.
  const Case cases[] = {
      {"/agent-swarm", false, false, std::nullopt, "thread/set_agent_swarm_mode", R"({"enabled":true})",
       "Agent-swarm mode on. Turns now nudge the model to use the agent_swarm tool; use /agent-swarm off to disable.",
       "slash command: /agent-swarm on", true, false},
      {"/swarm OFF", true, false, std::nullopt, "thread/set_agent_swarm_mode", R"({"enabled":false})",
       "Agent-swarm mode off.", "slash command: /agent-swarm off", false, false},
      {"/agent-swarm on", true, false, std::nullopt, "", "", "Agent-swarm mode is already on.", "", true, false},
      {"/ultra status", false, false, std::nullopt, "", "", "Ultra mode is off.", "slash command: /ultra status",
       false, false},
      {"/swarm  Status ", true, false, std::nullopt, "", "", "Agent-swarm mode is on.",
       "slash command: /agent-swarm status", true, false},
      {"/ultra", false, false, std::nullopt, "thread/set_ultra_mode", "", "thread/set_ultra_mode failed: boom",
       "error: thread/set_ultra_mode failed: boom", false, false},
      {"/ultra", true, true, std::nullopt, "thread/set_ultra_mode", R"({"enabled":false})", "Ultra mode off.",
       "slash command: /ultra off", true, false},
      {"/agent-swarm on please", false, false, std::nullopt, "turn/start", R"({"turnId":"turn-1"})",
       "/agent-swarm on please", "slash command: /agent-swarm (task)", false, false},
      {"/ultra   Fix the Tests  ", false, false, "turn-5", "turn/steer", R"({"turnId":"turn-5"})",
       "steer: /ultra Fix the Tests", "slash command: /ultra (task)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    client->errors.clear();
    if (!c.method.empty()) {
      if (c.answer.empty()) {
        client->errors[c.method] = {-32000, "boom", std::nullopt};
      } else {
        client->results[c.method] = parse_json(c.answer);
      }
    }
    // The flags are set directly, so a row does not depend on what the one before it switched.
    app->agent_swarm_mode = c.swarm_before;
    app->ultra_mode = c.ultra_before;
    app->active_turn_id = c.active_turn;
    app->confirm_dialog.reset();
    type_enter(c.typed);
    EXPECT_EQ(sent_now(), c.method.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.method});
    EXPECT_EQ(last_text(), c.line);
    if (c.status.empty()) {
      EXPECT_EQ(app->recent_events.size(), events_before);
    } else {
      EXPECT_EQ(app->recent_events.back(), c.status);
    }
    EXPECT_EQ(app->agent_swarm_mode, c.swarm_after);
    EXPECT_EQ(app->ultra_mode, c.ultra_after);
    // Holds for every row, the failed request included: none of these commands leaves its text
    // behind.
    EXPECT_EQ(composer(), "");
  }
  // The task's model input: the instructions, a blank line, the task as typed.
  const std::string start = client->params_of("turn/start");
  EXPECT_NE(start.find("Agent-swarm mode is active."), std::string::npos);
  EXPECT_NE(start.find("containing {{item}} and"), std::string::npos);
  // In a raw string \n is a backslash and an n, which is how JSON writes the line break. The
  // closing quote proves that the task ends the text, and "on" is part of it although it is also
  // an option word.
  EXPECT_NE(start.find(R"(available.\n\non please")"), std::string::npos);
  std::string steer;
  // Keeps the params of the last turn/steer. If none was sent, steer stays empty and the search
  // below fails the test.
  for (const auto& r : client->sent) {
    if (r.method == "turn/steer") steer = kelvo_base::to_json_string(*r.params);
  }
  // The task keeps its capitals but loses the spaces typed around it.
  EXPECT_NE(steer.find(R"(workers cannot make alone.\n\nFix the Tests")"), std::string::npos);
}

}  // namespace
