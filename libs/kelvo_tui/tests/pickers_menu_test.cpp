// The provider popup's rows, scores, builders and filter, without an app.
#include <gtest/gtest.h>

#include "kelvo_base/json_record.hpp"
#include "kelvo_tui/app/pickers/menu_items.hpp"
#include "kelvo_tui/app/state.hpp"
#include "pickers_support.hpp"

namespace {

namespace pk = kelvo_tui::app::pickers;
namespace mi = pk::menu_item;
using kelvo_tui::app::AgentBackendChoice;
using pk::ProviderAuthType;
using pk::ProviderMenuItem;

// Turns rows into the text they show, headings and Back included, so that one vector comparison
// checks content and order together.
std::vector<std::string> labels(const std::vector<ProviderMenuItem>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(pk::provider_menu_item_render_label(row));
  return out;
}

// Sets just the four fields that most rows depend on. Tests that need a description, a recommended
// mark or an auth detail add it to the returned value.
pk::ProviderChoice choice(std::string id, std::string name, ProviderAuthType auth, bool authenticated) {
  pk::ProviderChoice c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.auth_type = auth;
  c.authenticated = authenticated;
  return c;
}

// A provider's text is its name, an optional note in parentheses and a suffix for its auth state.
// A provider that needs no auth gets no suffix, even with authenticated set to false.
TEST(PickerRows, ProviderLabelsByAuthKind) {
  struct Case {
    pk::ProviderChoice choice;
    const char* label;
  };
  auto recommended = choice("a", "Alpha", ProviderAuthType::ApiKey, true);
  recommended.recommended = true;
  // The recommended mark takes the place of the description, so this text must not appear in the
  // expected label.
  recommended.description = "hidden";
  auto described = choice("b", "Beta", ProviderAuthType::ApiKey, false);
  described.description = "fast";
  auto signed_in_detail = choice("codex", "Codex", ProviderAuthType::OAuth, true);
  // An OAuth provider reads "signed in" when it has an auth detail and shows just its name without
  // one. The detail itself stays out of the label.
  signed_in_detail.auth_detail = "me@example.com";
  const Case cases[] = {
      {recommended, "Alpha (Recommended) - API key configured"},
      {described, "Beta (fast) - paste API key"},
      {choice("c", "Gamma", ProviderAuthType::OAuth, false), "Gamma - sign in"},
      {choice("codex", "Codex", ProviderAuthType::OAuth, true), "Codex"},
      {signed_in_detail, "Codex - signed in"},
      {choice("local", "Local", ProviderAuthType::None, false), "Local"},
  };
  for (const Case& c : cases) EXPECT_EQ(pk::label(c.choice), c.label);
}

TEST(PickerRows, FixedTextsAndNumbers) {
  // Digits are grouped in threes from the right: 999 needs no comma and 1000 is the first value
  // that does. 4294967295 is the largest 32-bit unsigned value and must not wrap.
  EXPECT_EQ(pk::tokens(0), "0");
  EXPECT_EQ(pk::tokens(999), "999");
  EXPECT_EQ(pk::tokens(1000), "1,000");
  EXPECT_EQ(pk::tokens(4294967295u), "4,294,967,295");
  EXPECT_EQ(pk::setting_label(std::nullopt), "GPT/Codex context window: default (500,000 tokens)");
  EXPECT_EQ(pk::setting_label(272000), "GPT/Codex context window: 272,000 tokens");
  EXPECT_EQ(pk::web_search_provider_label({"tavily", true, false, true}), "Tavily - enabled, no API key");
  EXPECT_EQ(pk::web_search_provider_label({"Exa", false, true, false}), "Exa - disabled, key configured");
  EXPECT_EQ(pk::provider_menu_item_render_label(mi::Heading{"OpenAI"}), "\u2500 OpenAI \u2500");
  EXPECT_EQ(pk::label(mi::DefaultMode{pk::PolicyMode::AcceptAll}), "Default mode: Accept All");
  // Just the effort and its description are shown; the provider and model in the row serve the
  // selection, not the text.
  EXPECT_EQ(pk::label(mi::Reasoning{"p", "m", "high", "Deep"}), "high - Deep");

  kelvo_protocol::Thread thread;
  thread.id = "12345678";
  thread.updated_at = 42;
  // A name of nothing but spaces counts as missing, so the label falls back to "Thread" and the
  // id. The folder has not been set yet either, which gives "(unknown)".
  thread.name = "  ";
  EXPECT_EQ(pk::label(mi::Thread{std::make_shared<const kelvo_protocol::Thread>(thread)}),
            "42 [12345678] Thread 12345678 - (unknown)");
  // Ten characters, so the brackets must cut the id to its first eight, "abcdefgh". The id above
  // was exactly eight long and could not show the cut.
  thread.id = "abcdefghij";
  thread.name = "Fix it";
  thread.cwd = "/p";
  EXPECT_EQ(pk::label(mi::Thread{std::make_shared<const kelvo_protocol::Thread>(thread)}),
            "42 [abcdefgh] Fix it - /p");
}

// The result is an index into the full row list, headings counted: two headings and then Back give
// 2. With no rows, or headings alone, there is nothing to select.
TEST(PickerRows, FirstSelectableSkipsHeadings) {
  EXPECT_EQ(pk::first_selectable_provider_menu_index({}), std::nullopt);
  EXPECT_EQ(pk::first_selectable_provider_menu_index({mi::Heading{"a"}}), std::nullopt);
  EXPECT_EQ(pk::first_selectable_provider_menu_index({mi::Heading{"a"}, mi::Heading{"b"}, mi::Back{}}), 2u);
}

// The whole text scores 400. A prefix scores 320 minus the text's length, here 320 - 13 = 307, and
// a match further in scores less. Separate words match when they occur in the order typed, so "cl
// son" is found and "sonnet cl" is not. A tab and the wide space U+3000 split words just as a
// space does.
TEST(PickerRows, TextScores) {
  struct Case {
    const char* query;
    bool matched;
    int score;
  } cases[] = {
      {"claude sonnet", true, 400}, {"claude", true, 307}, {"sonnet", true, 213},
      {"cl son", true, 115},        {"sonnet cl", false, 0},      {"zonnet", false, 0},
      {"cl\tson", true, 115},       {"cl\u3000son", true, 115},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pk::text_match_score("Claude Sonnet", c.query), (pk::MatchScore{c.matched, c.score})) << c.query;
  }
  // Full Unicode lower-casing on the text side.
  EXPECT_TRUE(pk::text_match_score("ÉCOLE", "école").matched);
}

// A row is scored on several fields, some with a bonus of their own, and the best result counts.
// The bonus is what lifts a hit on an id above the same text found inside the longer label.
TEST(PickerRows, RowScoresUseTheirBestField) {
  pk::ProviderOption option;
  option.provider_id = "openai";
  option.provider_name = "OpenAI";
  option.model_id = "gpt-5";
  option.label = "kelvo/openai/gpt-5";
  // The provider id's equality (400 + 45) beats the label's substring.
  EXPECT_EQ(pk::provider_menu_match_score(mi::Model{option}, "openai"), (pk::MatchScore{true, 445}));
  // The model id's prefix with its bonus: 320 - 5 + 80.
  EXPECT_EQ(pk::provider_menu_match_score(mi::Model{option}, "gpt"), (pk::MatchScore{true, 395}));
  auto provider = choice("codex", "OpenAI Codex", ProviderAuthType::OAuth, false);
  // The id equals the query, which gives 400 plus a bonus of 20. The name merely contains the
  // word, so it cannot win.
  EXPECT_EQ(pk::provider_menu_match_score(mi::Provider{provider}, "codex"), (pk::MatchScore{true, 420}));
  // The auth wording is searchable too: "sign in" is in neither the id nor the name.
  EXPECT_EQ(pk::provider_menu_match_score(mi::Provider{provider}, "sign in").matched, true);
  // A heading does not match even when its text equals the query. The filter brings headings back
  // through the rows below them.
  EXPECT_FALSE(pk::provider_menu_match_score(mi::Heading{"codex"}, "codex").matched);
}

TEST(PickerRows, ApiKeyPromptNeverDrawsTheKey) {
  const kelvo_tui::app::Theme theme = kelvo_tui::app::Theme::builtin(std::nullopt, false);
  // Joins the spans of a line before the comparison, so a key split over two differently styled
  // spans would still be found.
  const auto joined = [](const kelvo_term::Line& line) {
    std::string out;
    for (const auto& span : line.spans) out += span.content;
    return out;
  };
  EXPECT_EQ(joined(pk::provider_api_key_input_line("sk-secret", theme)), " key [api key hidden]  enter save");
  // A key of nothing but spaces counts as empty and gets the paste hint instead of the hidden
  // marker.
  EXPECT_EQ(joined(pk::provider_api_key_input_line("  ", theme)), " key paste API key  enter save");
  const auto rows = pk::provider_api_key_items(choice("deepseek", "DeepSeek", ProviderAuthType::ApiKey, false),
                                               "sk-secret", theme);
  ASSERT_EQ(rows.size(), 4u);
  // Looks at every row, so the key may not turn up in the help text or the status row either.
  for (const auto& row : rows) EXPECT_EQ(joined(row).find("sk-secret"), std::string::npos);
  EXPECT_EQ(joined(rows[0]), "Open https://platform.deepseek.com/api_keys");
  EXPECT_EQ(joined(rows[3]), "key pasted");
  EXPECT_EQ(joined(pk::provider_search_line("   ", theme)), " / type to filter  ");
}

// The third argument is the method that was called. If it equals the logout method the message
// says signed out, whatever the returned state holds, as the last case shows with signed in set to
// true. Otherwise the state decides, and the account is named when there is one.
TEST(PickerRows, AuthMessages) {
  EXPECT_EQ(pk::provider_auth_message("Codex", "auth/codex/logout", "auth/codex/login", {true, "acct"}),
            "system: signed in with Codex account acct.");
  EXPECT_EQ(pk::provider_auth_message("Codex", "auth/codex/logout", "auth/codex/login", {true, std::nullopt}),
            "system: signed in with Codex.");
  EXPECT_EQ(pk::provider_auth_message("Codex", "auth/codex/logout", "auth/codex/login", {false, std::nullopt}),
            "system: signed out of Codex.");
  EXPECT_EQ(pk::provider_auth_message("Codex", "auth/codex/logout", "auth/codex/logout", {true, "a"}),
            "system: signed out of Codex.");
}

using kelvo_tui::testing::provider;

// One provider for each path through the builders: openai has a model but is not authenticated,
// local is active and lists no models, and other is neither active nor has models.
kelvo_protocol::ProvidersListResult sample_list() {
  kelvo_protocol::ProvidersListResult list;
  list.active_provider = "local";
  list.active_model = "tiny";
  list.active_reasoning = "low";
  kelvo_api::inference_routing::InferenceRoutingOptionDescriptor route;
  route.id = "fast";
  route.label = "Fast route";
  // The route has no provider of its own. Its baseline places it under the OpenAI heading and
  // supplies the provider name.
  route.baseline.provider = "openai";
  route.baseline.model = "gpt-5";
  list.routing_options.push_back(route);
  auto openai = provider("openai", "OpenAI", ProviderAuthType::ApiKey, false, {"gpt-5"});
  openai.models[0].name = "GPT-5";
  openai.models[0].supported_reasoning = {{"high", "Deep"}};
  list.providers = {openai, provider("local", "Local", ProviderAuthType::None, true),
                    provider("other", "Other", ProviderAuthType::None, true)};
  return list;
}

// Routes come first, then the models in the order of the provider list, so the indexes below
// depend on the order in sample_list.
TEST(PickerMenus, OptionsAndChoicesFromTheList) {
  const auto list = sample_list();
  const auto options = pk::provider_options_from_list(list);
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[0].route_id, "fast");
  EXPECT_EQ(options[0].provider_name, "OpenAI");
  // The route's baseline sets no effort; "low" can come just from the list's active_reasoning.
  EXPECT_EQ(options[0].reasoning, "low");
  EXPECT_EQ(options[1].label, "kelvo/openai/gpt-5 (GPT-5)");
  ASSERT_EQ(options[1].reasoning_efforts.size(), 1u);
  // Only the active provider is offered with the active model; another
  // provider without models is offered as itself.
  EXPECT_EQ(options[2].label, "kelvo/local/tiny");
  // local lists no models, so its single option borrows the list's active model "tiny".
  EXPECT_EQ(options[2].model_id, "tiny");
  EXPECT_EQ(options[3].label, "kelvo/other/");
  EXPECT_EQ(options[3].model_id, "");
  const auto choices = pk::provider_choices_from_list(list);
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0].default_model, "gpt-5");
  // The active model is not taken as a default here: local has no models, so its choice has none.
  EXPECT_EQ(choices[1].default_model, std::nullopt);
}

TEST(PickerMenus, ModelSubmenuGroupsAndHidesUnconfigured) {
  const auto list = sample_list();
  const auto options = pk::provider_options_from_list(list);
  const auto choices = pk::provider_choices_from_list(list);
  // BuiltIn is the current backend, so Codex alone gets a switch row.
  const std::vector<AgentBackendChoice> backends = {AgentBackendChoice::BuiltIn, AgentBackendChoice::Codex};
  // openai is neither configured nor current: its model goes, the route stays.
  const auto rows = pk::models_menu_items(options, choices, "local", AgentBackendChoice::BuiltIn, backends);
  // The OpenAI heading stays because the route is still below it. Hiding the model also adds the
  // heading that points to Providers.
  EXPECT_EQ(labels(rows), (std::vector<std::string>{"\u2500 OpenAI \u2500", "Fast route", "\u2500 Local \u2500",
                                                    "kelvo/local/tiny", "\u2500 Other \u2500", "kelvo/other/",
                                                    "\u2500 Set up more in Providers \u2500",
                                                    "\u2500 Switch backend \u2500", "Switch backend -> codex", "Back"}));
  EXPECT_TRUE(pk::model_picker_hides_unconfigured(options, "local"));
  // With openai as the current provider its model must stay although no key is configured, so
  // nothing is hidden.
  EXPECT_FALSE(pk::model_picker_hides_unconfigured(options, "openai"));
  // Routing options alone are never the whole picker.
  const std::vector<pk::ProviderOption> routes_and_locked = {options[0], options[1]};
  // Dropping the unconfigured model would leave just the route, so the list comes back whole, both
  // entries included.
  EXPECT_EQ(pk::configured_picker_models(routes_and_locked, std::nullopt).size(), 2u);
}

// An empty backend reads as kelvo and the backend is lower-cased. A blank provider or model drops
// out together with its slash, but "kelvo/" keeps its slash when both are missing. The option
// labels above differ here: they keep the slash in "kelvo/other/".
TEST(PickerMenus, ModelRefLabels) {
  EXPECT_EQ(pk::model_ref_label("", "openai", "gpt"), "kelvo/openai/gpt");
  EXPECT_EQ(pk::model_ref_label("Codex", " ", "gpt"), "codex/gpt");
  EXPECT_EQ(pk::model_ref_label("kelvo", "p", ""), "kelvo/p");
  EXPECT_EQ(pk::model_ref_label("kelvo", "", ""), "kelvo/");
}

TEST(PickerMenus, RunnerAndVoiceLists) {
  kelvo_protocol::RunnersListResult runners;
  runners.active = kelvo_protocol::RunnerStatus{"e2b", "e2b", "active", std::nullopt};
  runners.providers.resize(3);
  runners.providers[0].provider_id = "e2b";
  runners.providers[0].capabilities.command_exec = true;
  runners.providers[0].capabilities.file_write = true;
  runners.providers[0].capabilities.cancellation = true;
  runners.providers[1].provider_id = "modal";
  // One character over the limit of 72, so 72 are kept and "..." is added.
  runners.providers[1].setup_hint = std::string(73, 'x');
  runners.providers[2].provider_id = "bare";
  // A blank hint counts as no hint, so the row describes capabilities instead of asking for setup.
  runners.providers[2].setup_hint = "   ";
  EXPECT_EQ(labels(pk::runner_menu_items(runners)),
            (std::vector<std::string>{"e2b (active) - commands, files, cancel",
                                      "modal - needs setup: " + std::string(72, 'x') + "...",
                                      "bare - no capabilities", "Back"}));
  kelvo_protocol::SpeechProvidersListResult voices;
  voices.providers.resize(2);
  // This provider has no models, and its heading must disappear with them rather than stand over
  // nothing.
  voices.providers[0].id = "none";
  voices.providers[0].name = "Empty";
  voices.providers[1].id = "oa";
  voices.providers[1].name = "OpenAI";
  voices.providers[1].models.resize(1);
  voices.providers[1].models[0].id = "w1";
  voices.providers[1].models[0].name = "Whisper";
  EXPECT_EQ(labels(pk::voice_model_menu_items(voices)),
            (std::vector<std::string>{"\u2500 OpenAI \u2500", "OpenAI / Whisper", "Back"}));
}

TEST(PickerMenus, FilterKeepsSectionsInFrontOfTheirMatches) {
  pk::ProviderOption a;
  a.provider_id = "p1";
  a.model_id = "alpha";
  a.label = "kelvo/p1/alpha";
  // The copies keep every field they do not set again, so b stays under provider p1 and c has to
  // change it.
  pk::ProviderOption b = a;
  b.model_id = "beta";
  b.label = "kelvo/p1/beta";
  pk::ProviderOption c = a;
  c.provider_id = "p2";
  // For the query "b" both ids are prefix matches, and the shorter one wins: 320 - 4 + 80 = 396
  // for beta against 320 - 7 + 80 = 393 for betamax. That keeps section One in front of Two.
  c.model_id = "betamax";
  c.label = "kelvo/p2/betamax";
  const std::vector<ProviderMenuItem> rows = {mi::Models{},         mi::Heading{"One"}, mi::Model{a},
                                              mi::Model{b},         mi::Heading{"Two"}, mi::Model{c},
                                              mi::Heading{"Empty"}, mi::Heading{"Tail"}, mi::Back{}};
  // A blank query is no filter at all: the rows come back complete, even the heading with nothing
  // below it.
  EXPECT_EQ(pk::filter_provider_menu_items(rows, "  ").size(), rows.size());
  // The exact match's section comes first; a heading without matches goes.
  EXPECT_EQ(labels(pk::filter_provider_menu_items(rows, "Beta")),
            (std::vector<std::string>{"\u2500 One \u2500", "kelvo/p1/beta", "\u2500 Two \u2500", "kelvo/p2/betamax"}));
  // Rows before any heading rank among themselves, above every section.
  EXPECT_EQ(labels(pk::filter_provider_menu_items(rows, "b")),
            (std::vector<std::string>{"\u2500 One \u2500", "kelvo/p1/beta", "\u2500 Two \u2500", "kelvo/p2/betamax",
                                      "\u2500 Tail \u2500", "Back"}));
  // Models stands before the first heading, so it comes out without one.
  EXPECT_EQ(labels(pk::filter_provider_menu_items(rows, "models")), (std::vector<std::string>{"Models"}));
  // Without a match nothing is left, not even Back.
  EXPECT_TRUE(pk::filter_provider_menu_items(rows, "zzz").empty());
}

}  // namespace
