// Reading config.toml text into Config: what each key becomes, what is
// skipped, and the exact error of every refusal.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_config/config.hpp"
#include "kelvo_config/toml_text.hpp"
#include "test_support.hpp"

namespace kelvo_config {
namespace {

using kelvo_api::inference_engine::RemoteCompaction;

// Feeds short TOML texts to parse_config_toml and checks either the Config that comes back or the
// error that is thrown. Successful reads are tables of rows: run() parses the text of a row and
// hands the record to the function stored beside it. Refusals use a second kind of row that pairs
// a text with the complete message expected. The last test calls the nesting scan directly and
// then reaches the same limit through the parser. Rows share no state, so their order is free, but
// the line and column numbers in expected messages depend on the exact spacing of the text next to
// them.
struct LoadCase {
  const char* name;
  const char* text;
  std::function<void(const Config&)> check;
};

// Runs one row. A check function that stops at an ASSERT leaves only that function, so the
// caller's loop still goes on to the next row; the trace adds the row's name to whatever failure
// is reported inside.
void run(const LoadCase& c) {
  SCOPED_TRACE(c.name);
  Config config;
  // An exception let out of here would end the whole TEST and skip the rows after this one.
  // Catching it turns it into a failure of this row, and the return keeps the check from judging a
  // Config that was never filled.
  try {
    config = parse_config_toml(c.text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    return;
  }
  c.check(config);
}

TEST(ConfigLoad, RootKeysAndUnknownKeys) {
  const LoadCase cases[] = {
      {"empty document is the empty configuration", "",
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"texts are kept exactly", "backend = \"Claude_Code\"\nmodel = \"  gpt-5 \"\n",
       [](const Config& c) {
         // Neither case nor surrounding blanks are changed: "Claude_Code" is not lowered and the
         // two leading spaces of the model stay.
         EXPECT_EQ(c.backend, "Claude_Code");
         EXPECT_EQ(c.model, "  gpt-5 ");
       }},
      {"keys compare case-sensitively; unknown keys and tables are skipped",
       "Backend = \"codex\"\nproviderz = \"x\"\n[experimental]\na = 1\n[experimental.deep.er]\nb = [1, {c = 2}]\n",
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"u32 upper bound is accepted", "auto_compact_token_limit = 4294967295\nmodel_context_window = 0\n",
       [](const Config& c) {
         // 4294967295 is 2^32 - 1, the largest u32. One more, 4294967296, is refused in the table
         // of errors below, so the two rows together fix the boundary.
         EXPECT_EQ(c.auto_compact_token_limit, 4294967295u);
         // Zero is a legal value for this key; the range check refuses -1 but nothing at or above
         // 0 up to the u32 limit.
         EXPECT_EQ(c.model_context_window, 0u);
       }},
      {"an empty array of process extensions and no agent nodes", "process_extensions = []\n",
       [](const Config& c) {
         // The list is written as [] in one case and not mentioned in the other, and both read as
         // an empty list.
         EXPECT_TRUE(c.process_extensions.empty());
         EXPECT_TRUE(c.agent_nodes.empty());
       }},
  };
  for (const LoadCase& c : cases) run(c);
}

TEST(ConfigLoad, MapsAndLists) {
  const LoadCase cases[] = {
      {"providers keep the table name as written",
       "[providers.OpenAI]\n[providers.openai]\nbase_url = \"http://u\"\n",
       [](const Config& c) {
         // Names that differ only in case stay two entries, unlike the model references in the
         // next row. The size is asserted first because at() throws when the entry is missing.
         ASSERT_EQ(c.providers.size(), 2u);
         EXPECT_EQ(c.providers.at("openai").base_url, "http://u");
       }},
      {"model references are normalised; of two that normalise alike the later wins",
       "[models.\"kelvo/openai/gpt-5\"]\nedit_tool = \"second\"\n"
       "[models.\"Kelvo/OpenAI/gpt-5\"]\nedit_tool = \"first-in-sort-order\"\n",
       [](const Config& c) {
         // Both headers normalise to kelvo/openai/gpt-5, so one entry must remain. Asserting the
         // size also guards the dereference of begin() on an empty map.
         ASSERT_EQ(c.models.size(), 1u);
         const auto& [ref, model] = *c.models.begin();
         EXPECT_EQ(ref.to_string(), "kelvo/openai/gpt-5");
         // toml++ sorts "Kelvo..." first; the file has it second, so it wins.
         EXPECT_EQ(model.edit_tool, "first-in-sort-order");
       }},
      {"a model id keeps its further slashes",
       "[model_profiles.\"kelvo/openrouter/meta/llama\".reasoning]\nexecution = \"high\"\n",
       [](const Config& c) {
         // Only the first two slashes separate segments: backend kelvo, provider openrouter, and
         // the rest, meta/llama, is the model id. The lookup key goes through ModelRef::parse so
         // that it is normalised like the key read from the file.
         const auto& profile = c.model_profiles.at(ModelRef::parse("kelvo/openrouter/meta/llama"));
         ASSERT_TRUE(profile.reasoning.has_value());
         EXPECT_EQ(profile.reasoning->execution, "high");
         // A [reasoning] table with one key set leaves its other keys absent instead of filling
         // them in.
         EXPECT_FALSE(profile.reasoning->orientation.has_value());
       }},
      {"arrays of tables keep file order",
       "[[agent_nodes]]\nname = \"b\"\naddress = \"x\"\nfingerprint = \"f\"\nextra = 1\n"
       "[[agent_nodes]]\nname = \"a\"\naddress = \"y\"\nfingerprint = \"g\"\ntoken_env = \"T\"\n",
       [](const Config& c) {
         // The names come as b, then a, so a reader that sorted entries would fail here. The
         // unknown key extra in the first table is skipped and not refused.
         ASSERT_EQ(c.agent_nodes.size(), 2u);
         EXPECT_EQ(c.agent_nodes[0].name, "b");
         EXPECT_FALSE(c.agent_nodes[0].token_env.has_value());
         // Comparing with "T" also proves the value is present, since an empty optional equals no
         // text.
         EXPECT_EQ(c.agent_nodes[1].token_env, "T");
       }},
      {"foreign sections are kept whole, in document order",
       "[skills]\n[[skills.config]]\nname = \"z\"\nenabled = false\n[packages]\nnpm_command = [\"pnpm\"]\n"
       "[[process_extensions]]\nid = \"p\"\nmanifest = \"m\"\ncommand = \"c\"\n",
       [](const Config& c) {
         ASSERT_TRUE(c.skills.has_value());
         // The section has no typed fields: its table is held as JSON, and the array of tables
         // [[skills.config]] becomes an array of objects. Wrapping the table in Json lets it be
         // compared with parsed text.
         EXPECT_EQ(kelvo_base::Json(c.skills->table), kelvo_base::parse_json(R"({"config":[{"name":"z","enabled":false}]})"));
         ASSERT_TRUE(c.packages.has_value());
         ASSERT_EQ(c.process_extensions.size(), 1u);
         // The file gives id, manifest, command. Sorted keys would put command first, so finding
         // id at position 0 shows that document order was restored after toml++ had sorted the
         // table.
         EXPECT_EQ(c.process_extensions[0].table.member(0).first, "id");
       }},
      {"free-form values take any TOML value; date-times become text",
       "[inference_router]\nextension = { b = 1.5, a = [1, \"x\"], when = 1979-05-27T07:32:00Z }\n"
       "[providers.p.model_routing.m]\norder = [\"q\"]\n"
       "[review.publishers]\ngithub = \"token-less\"\n",
       [](const Config& c) {
         // JSON has no date type, so the unquoted date-time arrives as a string with the same
         // characters. The number, the mixed array and the nested table keep their own kinds.
         EXPECT_EQ(c.inference_router->extension,
                   kelvo_base::parse_json(R"({"b":1.5,"a":[1,"x"],"when":"1979-05-27T07:32:00Z"})"));
         EXPECT_EQ(kelvo_base::Json(c.providers.at("p").model_routing.at("m")),
                   kelvo_base::parse_json(R"({"order":["q"]})"));
         // publisher() returns a pointer that is null for an unknown name, so this has to be an
         // ASSERT: the next line dereferences the result.
         ASSERT_NE(c.review->publisher("github"), nullptr);
         EXPECT_EQ(*c.review->publisher("github"), kelvo_base::Json("token-less"));
         // Publisher names compare case-sensitively, as keys do elsewhere in the document.
         EXPECT_EQ(c.review->publisher("GitHub"), nullptr);
       }},
  };
  for (const LoadCase& c : cases) run(c);
}

// Separates two kinds of default. A section whose header is present takes the default of each key
// that is not written, and for some sections that record differs from the one default_record()
// returns. Changing a default in one place without the other shows up in these rows.
TEST(ConfigLoad, PresentSectionsTakeTheirKeyDefaults) {
  const LoadCase cases[] = {
      {"empty provider table",
       "[providers.x]\n",
       [](const Config& c) {
         const ProviderConfig& p = c.providers.at("x");
         // A bare header is enough to create the entry, and the entry equals a value-initialised
         // record, whose protocol is Responses.
         EXPECT_EQ(p, ProviderConfig{});
         EXPECT_EQ(p.protocol, CustomProviderProtocol::Responses);
       }},
      {"capabilities and protocol",
       "[providers.x]\nprotocol = \"chat_completions\"\n[providers.x.capabilities]\nremote_compaction = \"v2\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.providers.at("x").protocol, CustomProviderProtocol::ChatCompletions);
         EXPECT_EQ(c.providers.at("x").capabilities.remote_compaction, RemoteCompaction::V2);
       }},
      {"empty sections differ from their default records",
       "[memories]\n[policy_modes]\n[web_search]\n[search_index]\nignored_globs = [\"*.log\"]\n[commands]\nenabled = false\n",
       [](const Config& c) {
         // Here an empty table leaves the optional settings absent while switches such as
         // project_enabled still take a value. Code that filled in default_record() for a present
         // section would break these rows.
         EXPECT_FALSE(c.memories->embedding_provider.has_value());
         EXPECT_FALSE(c.memories->embedding_model.has_value());
         EXPECT_TRUE(c.memories->project_enabled);
         EXPECT_FALSE(c.policy_modes->default_mode.has_value());
         EXPECT_FALSE(c.policy_modes->exit_plan_requires_summary.has_value());
         EXPECT_FALSE(c.web_search->canonical_tool);
         EXPECT_TRUE(c.search_index->enabled);
         EXPECT_FALSE(c.search_index->max_file_bytes.has_value());
         EXPECT_FALSE(c.commands->workspace_dir.has_value());
         EXPECT_FALSE(c.commands->include_timeout_seconds.has_value());
         // enabled = false was written for this section, yet live_reload stays true: turning a
         // section off does not change the defaults of its other keys.
         EXPECT_TRUE(c.commands->live_reload);
       }},
      {"sections whose empty table is the default record",
       "[sessions]\n[knowledge]\n[analytics]\nretention_days = 30\n[speed_policy]\n[context]\n[notifications.desktop]\n",
       [](const Config& c) {
         // For sessions the two kinds of default agree, so an empty table gives exactly the
         // default record, with jsonl as the store.
         EXPECT_EQ(c.sessions, SessionsConfig::default_record());
         EXPECT_EQ(c.sessions->store, "jsonl");
         EXPECT_TRUE(c.knowledge->enabled);
         EXPECT_TRUE(c.knowledge->recall);
         EXPECT_TRUE(c.analytics->enabled);
         EXPECT_EQ(c.analytics->workspace_labels, "full_path");
         // 30 is the value from the text; the two lines above it are defaults filled in around it.
         EXPECT_EQ(c.analytics->retention_days, 30u);
         EXPECT_TRUE(c.speed_policy->enabled);
         EXPECT_TRUE(c.context->file_backed_dynamic_context);
         EXPECT_TRUE(c.notifications->desktop.enabled);
         // The text only has [notifications.desktop]. Its header creates the parent section too,
         // and the sibling terminal table, which is not written, takes its defaults.
         EXPECT_TRUE(c.notifications->terminal.enabled);
       }},
      {"split panes: default record when missing, absent commands when present",
       "[agent_teams]\n",
       [](const Config& c) {
         // With no split_panes table the parent supplies default_record(), where tmux_command is
         // "tmux". The next row writes the table empty and gets an absent command instead, so a
         // missing and an empty table must not be treated alike.
         EXPECT_EQ(c.agent_teams->split_panes, AgentTeamsSplitPaneConfig::default_record());
         EXPECT_EQ(c.agent_teams->split_panes.tmux_command, "tmux");
         EXPECT_EQ(c.agent_teams->display_mode, AgentTeamDisplayMode::Auto);
       }},
      {"split panes sub-table present but empty",
       "[agent_teams]\ndisplay_mode = \"inprocess\"\n[agent_teams.split_panes]\n",
       [](const Config& c) {
         EXPECT_TRUE(c.agent_teams->split_panes.reuse_existing_tmux_session);
         EXPECT_FALSE(c.agent_teams->split_panes.tmux_command.has_value());
         EXPECT_FALSE(c.agent_teams->split_panes.iterm2_command.has_value());
         // inprocess is one of several spellings of this mode; in-process and in_process are
         // accepted as well, as the error row for display_mode lists.
         EXPECT_EQ(c.agent_teams->display_mode, AgentTeamDisplayMode::InProcess);
       }},
      {"accept_edits is read as accept_all",
       "[policy_modes.auto_approve]\naccept_edits = [\"edit\"]\n",
       [](const Config& c) { EXPECT_EQ(c.policy_modes->auto_approve.accept_all, std::vector<std::string>{"edit"}); }},
      {"cua with every default",
       "[cua]\n",
       [](const Config& c) {
         EXPECT_EQ(c.cua->backend, CuaBackend::Runner);
         EXPECT_EQ(c.cua->timeout_ms, 45000u);
         EXPECT_EQ(c.cua->max_image_dimension, 1280u);
       }},
      {"workflow section",
       "[dynamic_workflows]\nmax_agents_per_run = 8\n[dynamic_workflows.approval]\nconsent_ttl_seconds = 60\n",
       [](const Config& c) {
         // 8 comes from the text and 16 is the default beside it. The approval sub-table mixes the
         // two in the same way: 60 is read, require_approval is filled in.
         EXPECT_EQ(c.dynamic_workflows->max_agents_per_run, 8u);
         EXPECT_EQ(c.dynamic_workflows->max_concurrent_agents, 16u);
         EXPECT_EQ(c.dynamic_workflows->approval.consent_ttl_seconds, 60u);
         EXPECT_TRUE(c.dynamic_workflows->approval.require_approval);
       }},
      {"status codes", "[reliability]\nprovider_retry_status_codes = [429, 503]\n",
       [](const Config& c) {
         EXPECT_EQ(c.reliability->provider_retry_status_codes, (std::vector<std::uint16_t>{429, 503}));
       }},
  };
  for (const LoadCase& c : cases) run(c);
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* message;
};

// Compares whole messages, so wording, key path and position are all fixed. A wrong value is
// reported where the value starts: in the u16 row, 70000 begins at column 37, after 31 characters
// up to the bracket and five for "429, ". A missing field has no place of its own and points at
// the header of its table. Key segments that are not bare, such as "my.box", are quoted in the
// path. Editing a text means counting its columns again.
TEST(ConfigLoad, RefusalsNameTheKeyPathAndPosition) {
  const ErrorCase cases[] = {
      {"syntax error", "a = [\n", "TOML parse error at line 1, column 7: Error while parsing array: encountered end-of-file"},
      {"repeated key (refused by the TOML reader)", "backend = \"a\"\nbackend = \"b\"\n",
       "TOML parse error at line 2, column 11: Error while parsing key-value pair: cannot redefine existing string 'backend'"},
      {"wrong type at the root", "backend = 5\n",
       "TOML parse error at line 1, column 11: key `backend`: invalid type: integer `5`, expected a string"},
      {"u32 overflow", "auto_compact_token_limit = 4294967296\n",
       "TOML parse error at line 1, column 28: key `auto_compact_token_limit`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"negative u32", "model_context_window = -1\n",
       "TOML parse error at line 1, column 24: key `model_context_window`: invalid value: integer `-1`, expected u32"},
      {"nested path", "[providers.openai]\ncontext_window = 4294967296\n",
       "TOML parse error at line 2, column 18: key `providers.openai.context_window`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"map entry that is not a table", "providers = { openai = \"x\" }\n",
       "TOML parse error at line 1, column 24: key `providers.openai`: invalid type: string \"x\", expected a table"},
      {"protocol differs only in case", "[providers.x]\nprotocol = \"Chat_Completions\"\n",
       "TOML parse error at line 2, column 12: key `providers.x.protocol`: unknown variant `Chat_Completions`, expected "
       "`responses` or `chat_completions`"},
      {"capabilities refuse unknown keys", "[providers.x.capabilities]\ntemperature = 1\n",
       "TOML parse error at line 1, column 1: key `providers.x.capabilities`: unknown field `temperature`, expected "
       "`remote_compaction` or `external_web_access`"},
      {"model reference without two slashes", "[models.\"gpt-5\"]\n",
       "TOML parse error at line 1, column 9: key `models.gpt-5`: invalid model reference \"gpt-5\"; expected "
       "canonical '<backend>/<provider>/<model_id>' format"},
      {"model reference with an empty segment", "[model_profiles.\"kelvo//gpt\"]\n",
       "TOML parse error at line 1, column 17: key `model_profiles.\"kelvo//gpt\"`: invalid model reference: provider "
       "segment must not be empty"},
      {"cua refuses a misspelt key", "[cua]\ntimeout = 5\n",
       "TOML parse error at line 2, column 1: key `cua.timeout`: unknown field `timeout`, expected one of `enabled`, "
       "`backend`, `program`, `timeout_ms`, `max_image_dimension`, `allow_existing_browser_profile`"},
      {"cua backend", "[cua]\nbackend = \"macos\"\n",
       "TOML parse error at line 2, column 11: key `cua.backend`: unknown variant `macos`, expected `runner` or "
       "`local-macos`"},
      {"agent node fields are required in order", "[[agent_nodes]]\nfingerprint = \"f\"\n",
       "TOML parse error at line 1, column 1: key `agent_nodes[0]`: missing field `name`"},
      {"second agent node", "[[agent_nodes]]\nname = \"a\"\naddress = \"b\"\nfingerprint = \"c\"\n"
                            "[[agent_nodes]]\nname = \"a\"\naddress = \"b\"\n",
       "TOML parse error at line 5, column 1: key `agent_nodes[1]`: missing field `fingerprint`"},
      {"remote runner destination needs a provider", "[remote_runners.destinations.box]\nconfig = { a = 1 }\n",
       "TOML parse error at line 1, column 1: key `remote_runners.destinations.box`: missing field `provider`"},
      {"both spellings of accept_all", "[policy_modes.auto_approve]\naccept_all = []\naccept_edits = []\n",
       "TOML parse error at line 3, column 1: key `policy_modes.auto_approve.accept_edits`: duplicate field `accept_all`"},
      {"u8", "[web_search]\nmax_results = 256\n",
       "TOML parse error at line 2, column 15: key `web_search.max_results`: invalid value: integer `256`, expected u8"},
      {"u16 inside a list", "[reliability]\nprovider_retry_status_codes = [429, 70000]\n",
       "TOML parse error at line 2, column 37: key `reliability.provider_retry_status_codes[1]`: invalid value: integer "
       "`70000`, expected u16"},
      {"u32 in a database sub-table", "[sessions.postgres]\nmax_connections = 4294967296\n",
       "TOML parse error at line 2, column 19: key `sessions.postgres.max_connections`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"display mode lists every accepted text", "[agent_teams]\ndisplay_mode = \"split\"\n",
       "TOML parse error at line 2, column 16: key `agent_teams.display_mode`: unknown variant `split`, expected one of "
       "`auto`, `in-process`, `in_process`, `inprocess`, `tmux`, `iterm`, `iterm2`"},
      {"a section that is not a table", "tui = [1]\n",
       "TOML parse error at line 1, column 7: key `tui`: invalid type: array, expected a table"},
      {"a routing value that is not a table", "[providers.p]\nrouting = 1\n",
       "TOML parse error at line 2, column 11: key `providers.p.routing`: invalid type: integer `1`, expected a table"},
      {"the first failure in the file is reported, not the first in key order",
       "zzz_unknown = 1\nmodel = 1\nbackend = 2\n",
       "TOML parse error at line 2, column 9: key `model`: invalid type: integer `1`, expected a string"},
      {"a provider table in the singular", "model = \"x\"\n[provider.local]\nbase_url = \"http://h\"\n",
       "TOML parse error at line 2, column 1: key `provider`: invalid type: table, expected a string (a provider's "
       "table is [providers.local], with an s; provider = \"...\" names the default provider)"},
      {"base_url without a scheme", "[providers.local]\nbase_url = \" 127.0.0.1:8080/v1\"\n",
       "TOML parse error at line 2, column 12: key `providers.local.base_url`: base_url \"127.0.0.1:8080/v1\" needs a "
       "scheme: write \"http://127.0.0.1:8080/v1\" (or https://)"},
      {"base_url of another scheme", "[providers.\"my.box\"]\nbase_url = \"ftp://h/v1\"\n",
       "TOML parse error at line 2, column 12: key `providers.\"my.box\".base_url`: base_url \"ftp://h/v1\" needs a "
       "scheme: only http:// and https:// are served"},
  };
  // EXPECT and not ASSERT, so a wrong message in one row does not hide the rows after it.
  for (const ErrorCase& c : cases) {
    // Inside kelvo_config the plain name testing finds the helper namespace of these tests, not
    // the one of GoogleTest, which is written ::testing where it is wanted. The cast marks the
    // returned Config as deliberately dropped.
    EXPECT_TRUE(testing::throws_message([&] { (void)parse_config_toml(c.text); }, c.message)) << c.name;
  }
  // Either scheme in any case, and an empty base_url (no address at all), read.
  for (const char* url : {"http://127.0.0.1:8080/v1", "HTTPS://api.example.com", ""}) {
    // The chain must begin with a std::string, because two character pointers cannot be added.
    const std::string text = std::string("[providers.p]\nbase_url = \"") + url + "\"\n";
    EXPECT_NO_THROW((void)parse_config_toml(text)) << url;
  }
}

// Checks the accessors behind the message. detail() holds just the reason, without the position
// and key path that what() puts in front of it.
TEST(ConfigLoad, ParseErrorCarriesItsParts) {
  try {
    (void)parse_config_toml("[tools]\npath_scope = true\n");
    // Reached when nothing was thrown. FAIL returns from the test, so the handler is not entered
    // for it; an exception of another type leaves the try block and fails the test as well.
    FAIL() << "no error";
  } catch (const ConfigParseError& e) {
    EXPECT_EQ(e.key_path(), "tools.path_scope");
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 14u);
    EXPECT_EQ(e.detail(), "invalid type: boolean `true`, expected a string");
  }
}

// Nesting is counted across a header, a dotted key and the inline tables and
// arrays around it; dots and brackets in strings, comments and numbers count
// for nothing.
TEST(ConfigLoad, NestingPastTheReadersDepthIsFoundWithoutCountingText) {
  // Joins n segments named a with sep: keys(3, ".") gives a.a.a. It starts from one segment, so n
  // must be at least 1.
  const auto keys = [](std::size_t n, std::string_view sep) {
    std::string out = "a";
    // += returns the string itself, so the parentheses make both appends go to out, separator
    // first.
    for (std::size_t i = 1; i < n; ++i) (out += sep) += "a";
    return out;
  };
  struct Case {
    std::string text;
    bool deep;
  };
  // Parentheses choose the constructor that takes a count and a character. 5000 is far past the
  // limit of 256, so counting the dots of even one string or comment would flip the answer.
  const std::string dots(5000, '.');
  // A header of 256 segments is the deepest allowed. In a dotted key the last segment names the
  // value, so 258 segments make 257 tables and are too deep. A header adds to the keys below it,
  // 200 + 58 = 258, until the next header starts afresh: after [b] the same key reaches only 1 +
  // 58 = 59. Elements separated by commas are siblings and add no depth. The escaped quote in the
  // multi-line string must not end it, or the bracket after it would count.
  const Case cases[] = {
      {"[" + keys(256, ".") + "]\nx = 1\n", false},
      {"[" + keys(257, ".") + "]\n", true},
      {"[[" + keys(257, " . ") + "]]\n", true},
      {keys(258, ".") + " = 1\n", true},
      {"[" + keys(200, ".") + "]\n" + keys(58, ".") + " = 1\n", true},
      {"[" + keys(200, ".") + "]\n[b]\n" + keys(58, ".") + " = 1\n", false},
      {"x = {" + keys(130, ".") + " = {" + keys(130, ".") + " = 1}}\n", true},
      {"x = [" + std::string(300, '[') + std::string(300, ']') + "]\n", true},
      {"x = \"" + dots + "[{\"\ny = '" + dots + "'\n# " + dots + "\n", false},
      {"x = \"\"\"\n" + dots + "\n\\\" [ \"\"\"\nz = '''" + dots + "'''\n", false},
      {"x = [" + keys(400, ", ") + "]\ny = [1.5, 2.5, 1979-05-27T07:32:00.999]\n", false},
  };
  for (const Case& c : cases) {
    // Some texts run to thousands of characters, so the trace shows the first 60; substr accepts
    // shorter ones.
    SCOPED_TRACE(c.text.substr(0, 60));
    // The scan returns an optional that is set when the text is too deep; only its presence is
    // compared here, and the position is checked through the parser below.
    EXPECT_EQ(find_deep_toml_nesting(c.text).has_value(), c.deep);
  }
  // The same limit seen from outside: parse_config_toml reports it as a ConfigParseError with a
  // position, like its other refusals.
  try {
    (void)parse_config_toml("x = 1\n" + keys(300, ".") + " = 1\n");
    FAIL() << "no error";
  } catch (const ConfigParseError& e) {
    EXPECT_EQ(e.line(), 2u);
    // Segment n of the key starts at column 2n - 1, so the 257th is at column 513. The dot behind
    // it, at 514, is what makes that segment a table and passes the limit.
    EXPECT_EQ(e.column(), 514u);
    EXPECT_EQ(e.detail(), "tables nest more than 256 levels deep");
  }
}

}  // namespace
}  // namespace kelvo_config
