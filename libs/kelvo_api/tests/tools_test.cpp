/*
 * Covers how tools are described in JSON, registered, joined late and given their services during
 * a call. A ToolRegistry keeps executors by name and lists their specs with normalised schemas; a
 * LateTools object attached to it adds the tools of sources that are slow to start, and its waits
 * wake as those sources settle or fail. A wait holds only for sources already declared with
 * expect, so the tests declare them before they start waiting. ToolExecutionContext carries the
 * handles a tool may ask for, and its requirers throw when one is absent.
 */
#include "kelvo_api/tools.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_api/discovery.hpp"
#include "kelvo_api/goals.hpp"
#include "kelvo_api/late_tools.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::tools {
namespace {

using kelvo_base::Json;

// A tool that only describes itself.
class FakeTool : public ToolExecutor {
 public:
  FakeTool(std::string name, std::string description = "d", Json parameters = Json::object())
      : spec_{std::move(name), std::move(description), std::move(parameters)} {}

  ToolSpec spec() const override { return spec_; }
  ToolExecutionMode execution_mode() const override { return ToolExecutionMode::Parallel; }
  // The call is taken by value so that the coroutine frame owns it; a reference could dangle if
  // the task ran after the caller's argument was gone.
  kelvo_base::Task<ToolResult> execute(ToolCall call, ToolExecutionContext) const override {
    co_return ToolResult{call.id, call.name, "ok", Json()};
  }

 private:
  ToolSpec spec_;
};

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> names_of(const std::vector<ToolSpec>& specs) {
  std::vector<std::string> names;
  for (const ToolSpec& spec : specs) names.push_back(spec.name);
  return names;
}

// ---------------------------------------------------------------------------
// Records

TEST(ToolsTest, ToolSpecJsonForms) {
  // Reading accepts the members in any order, unknown members and the array form, but a missing or
  // repeated member is an error. A null `parameters` is a value and differs from a missing one.
  // Writing uses one fixed member order and leaves the schema's own keys as they were: "type",
  // "b", "a" is not sorted here.
  struct Case {
    const char* name;
    const char* input;
    const char* expected;  // written back, or the read error
  } cases[] = {
      {"RoundTrip", R"({"name":"grep","description":"Search","parameters":{"type":"object","b":1,"a":2}})",
       R"({"name":"grep","description":"Search","parameters":{"type":"object","b":1,"a":2}})"},
      {"AnyOrderExtraKeyIgnored", R"({"strict":true,"parameters":null,"description":"","name":"x"})",
       R"({"name":"x","description":"","parameters":null})"},
      {"ArrayForm", R"(["x","d",{}])", R"({"name":"x","description":"d","parameters":{}})"},
      {"MissingParameters", R"({"name":"x","description":"d"})", "missing field `parameters`"},
      {"MissingName", R"({"description":"d","parameters":{}})", "missing field `name`"},
      {"DuplicateKey", R"({"name":"x","name":"y","description":"d","parameters":{}})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    // Holds either the written record or the error text, so one expected string covers both
    // outcomes.
    std::string got;
    try {
      got = kelvo_base::to_json_string(kelvo_base::from_json_text<ToolSpec>(c.input));
    } catch (const kelvo_base::JsonError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  ToolSpec spec{"a", "b", Json{{"k", 1}}};
  EXPECT_EQ(kelvo_base::to_json_pretty(spec),
            "{\n  \"name\": \"a\",\n  \"description\": \"b\",\n  \"parameters\": {\n    \"k\": 1\n  }\n}");
}

// A choice without data is written as a bare string; one with data becomes an object whose single
// key is the variant's name.
TEST(ToolsTest, ToolChoiceIsExternallyTagged) {
  EXPECT_EQ(kelvo_base::to_json_string(ToolChoice(tool_choice::Auto{})), R"("Auto")");
  EXPECT_EQ(kelvo_base::to_json_string(ToolChoice(tool_choice::Any{})), R"("Any")");
  EXPECT_EQ(kelvo_base::to_json_string(ToolChoice(tool_choice::None{})), R"("None")");
  EXPECT_EQ(kelvo_base::to_json_string(ToolChoice(tool_choice::Specific{"read_file"})), R"({"Specific":"read_file"})");
}

TEST(ToolsTest, NormalizedForModelReordersOnlyTheSchema) {
  ToolSpec spec{"t", "desc", kelvo_base::parse_json(R"({"properties":{"b":{},"a":{}},"type":"object"})")};
  ToolSpec normal = spec.normalized_for_model();
  EXPECT_EQ(kelvo_base::to_json_string(normal),
            R"({"name":"t","description":"desc","parameters":{"type":"object","properties":{"a":{},"b":{}}}})");
  // Both policies must give the same text as plain normalisation for this schema.
  for (auto policy : {inference_request::ToolSchemaPolicy::StandardRequiredFirst,
                      inference_request::ToolSchemaPolicy::RequiredFirstFlat}) {
    inference_request::ModelHarnessProfile profile;
    profile.schema_policy = policy;
    EXPECT_EQ(kelvo_base::to_json_string(spec.normalized_for_model_profile(profile)),
              kelvo_base::to_json_string(normal));
  }
}

TEST(ToolsTest, NormalizedForModelSharesASchemaAlreadyInOrder) {
  ToolSpec spec{"t", "desc", kelvo_base::parse_json(R"({"type":"object","properties":{"a":{},"b":{}}})")};
  // Compares the identity of the trees, not their text: a schema already in order is handed on
  // without a copy, and only one that needs reordering gets a new tree.
  EXPECT_EQ(spec.normalized_for_model().parameters.shared(), spec.parameters.shared());
  ToolSpec unordered{"t", "desc", kelvo_base::parse_json(R"({"properties":{},"type":"object"})")};
  EXPECT_NE(unordered.normalized_for_model().parameters.shared(), unordered.parameters.shared());
}

// The group goes into the id, the group id and the source, and the second argument becomes the
// schema's uri. The item only refers to the schema; the spec's parameters are not copied into it.
TEST(ToolsTest, DiscoveryItemListsTheToolUnderItsGroup) {
  ToolSpec spec{"grep", "Search files", Json::object()};
  discovery::DiscoveryCatalogItem item = spec.discovery_item("builtin", "tools/builtin/grep.json");
  const char* expected =
      R"({"id":"tool:builtin/grep","groupId":"tools:builtin",)"
      R"("source":{"kind":"internalTools","id":"builtin","displayName":"builtin","authState":"notRequired","redaction":{"redacted":false}},)"
      R"("name":"grep","title":"grep","description":"Search files",)"
      R"("status":"available","lifecycle":"discovered","promotion":"notPromoted","cacheStatus":"cold",)"
      R"("schema":{"format":"jsonSchema","uri":"tools/builtin/grep.json","redaction":{"redacted":false}},)"
      R"("tags":["tool"],"redaction":{"redacted":false}})";
  EXPECT_EQ(kelvo_base::to_json_string(item), expected);
  // Reading the same text back must give an equal item, which also catches a member that is
  // written but not read.
  EXPECT_EQ(kelvo_base::from_json_text<discovery::DiscoveryCatalogItem>(expected), item);
}

TEST(ToolsTest, DiscoveryRecordReaderDefaults) {
  auto source = kelvo_base::from_json_text<discovery::DiscoveryCatalogSource>(
      R"({"kind":"mcpTools","id":"s","displayName":"S"})");
  // A source without `authState` reads as Unknown, and a missing `redaction` as the default
  // record.
  EXPECT_EQ(source.auth_state, discovery::DiscoveryAuthState::Unknown);
  EXPECT_EQ(source.redaction, discovery::DiscoveryRedaction{});

  // `redacted` is missing in the input, reads as false and is written out explicitly. A null
  // `fields`, in contrast to an absent one, is refused.
  auto redaction = kelvo_base::from_json_text<discovery::DiscoveryRedaction>(R"({"fields":["$.a"]})");
  EXPECT_EQ(kelvo_base::to_json_string(redaction), R"({"redacted":false,"fields":["$.a"]})");
  EXPECT_THROW(kelvo_base::from_json_text<discovery::DiscoveryRedaction>(R"({"fields":null})"), kelvo_base::JsonError);
  // An unknown enum value is an error that lists the accepted names; there is no fallback to a
  // default format.
  try {
    kelvo_base::from_json_text<discovery::DiscoverySchemaReference>(R"({"format":"yaml","uri":"x"})");
    FAIL() << "unknown format read";
  } catch (const kelvo_base::JsonError& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown variant `yaml`, expected one of `jsonSchema`, `markdown`, `toml`, `json`, `plainText`");
  }
}

// ---------------------------------------------------------------------------
// Registry

TEST(ToolsTest, EmptyRegistryHasNoSpecsAndNoTools) {
  ToolRegistry registry;
  EXPECT_TRUE(registry.specs().empty());
  // An unknown name gives a null pointer, not an exception.
  EXPECT_EQ(registry.get("echo"), nullptr);
}

TEST(ToolsTest, SpecsComeInByteOrderAndNormalised) {
  ToolRegistry registry;
  // Registered out of order on purpose. Byte order puts the capital "B" before "a", where an order
  // that ignores case would not.
  for (const char* name : {"b", "a", "c", "B"}) {
    registry.register_tool(std::make_shared<FakeTool>(name, "d", kelvo_base::parse_json(R"({"z":1,"type":"o"})")));
  }
  std::vector<ToolSpec> specs = registry.specs();
  EXPECT_EQ(names_of(specs), (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_EQ(kelvo_base::to_json_string(specs[0].parameters), R"({"type":"o","z":1})");
}

// The lists share one normalised schema per tool (what providers key their
// written definitions on), and every change of the tools shows in the next
// list: a replaced tool, a new one, late tools joining.
TEST(ToolsTest, SpecListsShareSchemasAndFollowEveryChange) {
  // Puts "properties" before "type", so normalising has to build a new tree. With a schema already
  // in order the checks below could pass just by handing back the tool's own tree.
  auto unordered = [](const char* key) {
    return kelvo_base::parse_json(std::string(R"({"properties":{")") + key + R"(":{}},"type":"object"})");
  };
  ToolRegistry registry;
  registry.register_tool(std::make_shared<FakeTool>("read", "d", unordered("path")));
  const std::vector<ToolSpec> first = registry.specs();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(kelvo_base::to_json_string(first[0].parameters), R"({"type":"object","properties":{"path":{}}})");
  // The same tree, not merely equal text: the normalised schema is kept from one list to the next.
  // `first` stays alive here, so its tree's address can't be reused by a new one.
  EXPECT_EQ(registry.specs()[0].parameters.shared(), first[0].parameters.shared());
  // The list filtered for an edit tool hands out the same trees.
  EXPECT_EQ(registry.specs_for_edit_tool_with_schema_policy("patch", {})[0].parameters.shared(),
            first[0].parameters.shared());

  // Replacing a tool under the same name must also drop its kept schema, or the list would go on
  // showing "path".
  registry.replace(std::make_shared<FakeTool>("read", "reads", unordered("file")));
  registry.register_tool(std::make_shared<FakeTool>("write", "d", unordered("text")));
  std::vector<ToolSpec> changed = registry.specs();
  ASSERT_EQ(names_of(changed), (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(changed[0].description, "reads");
  EXPECT_EQ(kelvo_base::to_json_string(changed[0].parameters), R"({"type":"object","properties":{"file":{}}})");
  EXPECT_EQ(kelvo_base::to_json_string(changed[1].parameters), R"({"type":"object","properties":{"text":{}}})");

  auto late = std::make_shared<LateTools>();
  late->expect("mcp__a__", "MCP server a");
  late->expect("mcp__b__", "MCP server b");
  registry.attach_late(late);
  // Declared sources add nothing to the list until they settle.
  EXPECT_EQ(registry.specs().size(), 2u);
  late->settle("mcp__a__", {std::make_shared<FakeTool>("mcp__a__find", "d", unordered("q"))});
  // Source a's tool shows at once although b is still starting.
  changed = registry.specs();
  ASSERT_EQ(names_of(changed), (std::vector<std::string>{"mcp__a__find", "read", "write"}));
  EXPECT_EQ(kelvo_base::to_json_string(changed[0].parameters), R"({"type":"object","properties":{"q":{}}})");
  // Schemas of late tools are shared between lists in the same way.
  EXPECT_EQ(registry.specs()[0].parameters.shared(), changed[0].parameters.shared());
  late->settle("mcp__b__", {std::make_shared<FakeTool>("mcp__b__list")});
  EXPECT_EQ(names_of(registry.specs()), (std::vector<std::string>{"mcp__a__find", "mcp__b__list", "read", "write"}));

  // A copy keeps the tools and lists them the same; a change to it leaves
  // the original as it was.
  ToolRegistry copy = registry;
  copy.register_tool(std::make_shared<FakeTool>("zap"));
  EXPECT_EQ(names_of(copy.specs()),
            (std::vector<std::string>{"mcp__a__find", "mcp__b__list", "read", "write", "zap"}));
  EXPECT_EQ(names_of(registry.specs()), (std::vector<std::string>{"mcp__a__find", "mcp__b__list", "read", "write"}));
}

TEST(ToolsTest, DuplicateNameIsRefusedAndTheFirstToolStays) {
  ToolRegistry registry;
  auto first = std::make_shared<FakeTool>("read_file", "first");
  registry.register_tool(first);
  auto second = std::make_shared<FakeTool>("read_file", "second");
  try {
    registry.register_tool(second);
    FAIL() << "duplicate registered";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), R"(tool "read_file" is already registered)");
  }
  // The refusal happens before anything changes, so the name still leads to the first executor.
  EXPECT_EQ(registry.get("read_file"), first);
  EXPECT_EQ(second.use_count(), 1);  // the refused executor is not kept

  // A quote and a backslash in a name are escaped in the message, so the quoted name stays
  // readable as one string.
  registry.register_tool(std::make_shared<FakeTool>("a\"b\\c"));
  try {
    registry.register_tool(std::make_shared<FakeTool>("a\"b\\c"));
    FAIL() << "duplicate registered";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), R"(tool "a\"b\\c" is already registered)");
  }
}

TEST(ToolsTest, ReplaceSwapsAndReleasesTheOldTool) {
  ToolRegistry registry;
  auto first = std::make_shared<FakeTool>("echo", "first");
  // Watches the old tool without keeping it alive. The pointer is then moved into the registry,
  // which leaves no owner in the test.
  std::weak_ptr<FakeTool> watch = first;
  registry.register_tool(std::move(first));
  auto second = std::make_shared<FakeTool>("echo", "second");
  registry.replace(second);
  // Expires only if the registry drops every reference to the replaced tool, including one kept
  // for its lists.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(registry.get("echo"), second);
  // Replacing a name that isn't registered simply adds the tool.
  registry.replace(std::make_shared<FakeTool>("new"));
  EXPECT_EQ(names_of(registry.specs()), (std::vector<std::string>{"echo", "new"}));
}

TEST(ToolsTest, GetIsExactAndCaseSensitive) {
  ToolRegistry registry;
  registry.register_tool(std::make_shared<FakeTool>("Echo"));
  EXPECT_NE(registry.get("Echo"), nullptr);
  EXPECT_EQ(registry.get("echo"), nullptr);
  // A lookup does not trim, so the trailing space makes this a different name.
  EXPECT_EQ(registry.get("Echo "), nullptr);
}

// Only the exact value "patch" filters the list: "edit", "write_file" and "multi_edit" disappear
// while "apply_patch" and "read_file" stay. No value, or "Patch" with a capital, leaves all five.
TEST(ToolsTest, PatchEditToolHidesWholeFileEditors) {
  ToolRegistry registry;
  for (const char* name : {"edit", "write_file", "multi_edit", "apply_patch", "read_file"}) {
    registry.register_tool(std::make_shared<FakeTool>(name));
  }
  const std::vector<std::string> all = {"apply_patch", "edit", "multi_edit", "read_file", "write_file"};
  struct Case {
    std::optional<std::string_view> edit_tool;
    std::vector<std::string> expected;
  } cases[] = {
      {"patch", {"apply_patch", "read_file"}},
      {"edit", all},
      {std::nullopt, all},
      {"Patch", all},
  };
  for (const auto& c : cases) {
    // The schema policy must not influence which tools are hidden.
    for (auto policy : {inference_request::ToolSchemaPolicy::StandardRequiredFirst,
                        inference_request::ToolSchemaPolicy::RequiredFirstFlat}) {
      EXPECT_EQ(names_of(registry.specs_for_edit_tool_with_schema_policy(c.edit_tool, policy)), c.expected)
          << c.edit_tool.value_or("(none)");
    }
  }
}

// ---------------------------------------------------------------------------
// Execution context

class FakeWorkspace : public ScopedWorkspaceHandle {
 public:
  std::filesystem::path workspace_root() const override { return "/work/project"; }
};

class FakeRunner : public ScopedProcessRunner {
 public:
  std::string runner_name() const override { return "local-process"; }
};

// Tools that join later: lookups and specs see them, a registered name wins,
// and a caller waiting for a tool of a source still starting wakes when the
// source settles or fails.
TEST(ToolsTest, LateToolsJoinTheRegistryAndWakeTheirWaiters) {
  auto late = std::make_shared<LateTools>();
  late->expect("mcp__slow__", "MCP server slow");
  late->expect("mcp__a__", "MCP server a");
  late->expect("mcp__a__b__", "MCP server a__b");
  ToolRegistry registry;
  registry.register_tool(std::make_shared<FakeTool>("read"));
  registry.register_tool(std::make_shared<FakeTool>("zap"));
  registry.attach_late(late);
  // A registry takes one set of late tools; attaching a second throws.
  EXPECT_THROW(registry.attach_late(std::make_shared<LateTools>()), std::logic_error);
  // A lookup never waits: it returns null while the source is still starting. awaited tells the
  // caller whether waiting could help, which is so only if a starting source's prefix fits the
  // name.
  EXPECT_EQ(registry.get("mcp__slow__echo"), nullptr);
  EXPECT_TRUE(late->awaited("mcp__slow__echo"));
  EXPECT_FALSE(late->awaited("read"));

  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  // The wait may begin before or after the settle below. Both orders must end with the tool,
  // either by waking the waiter or by finding the tool at the first look.
  auto waiting = kelvo_base::spawn(runtime, late->await_tool("mcp__slow__echo"));
  // The same name is offered twice in one settle. One tool joins, and the name of the other comes
  // back as left out.
  auto left_out = late->settle("mcp__slow__", {std::make_shared<FakeTool>("mcp__slow__echo"),
                                               std::make_shared<FakeTool>("mcp__slow__echo")});
  LateTools::Found found = waiting.join_blocking();
  // Fatal, since the next line dereferences the tool.
  ASSERT_NE(found.tool, nullptr);
  EXPECT_EQ(found.tool->spec().name, "mcp__slow__echo");
  EXPECT_EQ(left_out, (std::vector<std::string>{"mcp__slow__echo"}));
  EXPECT_EQ(registry.get("mcp__slow__echo"), found.tool);
  EXPECT_EQ(names_of(registry.specs()), (std::vector<std::string>{"mcp__slow__echo", "read", "zap"}));

  // A late tool named like a registered one never shadows it.
  late->settle("mcp__a__b__", {std::make_shared<FakeTool>("read")});
  // The late set does hold a tool called "read", but the registry answers with its own and lists
  // the name once.
  EXPECT_NE(registry.get("read"), late->get("read"));
  EXPECT_EQ(names_of(registry.specs()), (std::vector<std::string>{"mcp__slow__echo", "read", "zap"}));

  // "mcp__a__b__c" might be server a's tool "b__c": the wait lasts until a
  // fails too, and the failure read is that of the longest prefix that failed.
  auto failing = kelvo_base::spawn(runtime, late->await_tool("mcp__a__x"));
  late->fail("mcp__a__", "did not answer initialize within 2s");
  found = failing.join_blocking();
  EXPECT_EQ(found.tool, nullptr);
  // The text joins the label given to expect with the reason given to fail.
  EXPECT_EQ(found.failure, "MCP server a failed to start: did not answer initialize within 2s");
  // No declared prefix fits this name, so the wait ends at once. The absent failure tells "no such
  // source" apart from "the source failed".
  found = kelvo_base::spawn(runtime, late->await_tool("mcp__other__x")).join_blocking();
  EXPECT_EQ(found.tool, nullptr);
  EXPECT_EQ(found.failure, std::nullopt);
}

// The start-up wait ends once every source with a time to start by has
// settled, failed or passed it; a source without one is never waited for.
TEST(ToolsTest, TheStartWaitEndsWhenEverySourceSettledOrPassedItsTime) {
  using Clock = LateTools::Clock;
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  auto late = std::make_shared<LateTools>();
  late->expect("mcp__untimed__", "MCP server untimed");
  // Its time has already passed and the source above has none, so neither may hold up the two
  // waits that follow. If either did, the test would hang.
  late->expect("mcp__past__", "MCP server past", Clock::now() - std::chrono::seconds(1));
  kelvo_base::spawn(runtime, late->await_started()).join_blocking();
  late->wait_started();

  // An hour is far longer than the test runs, so only settle and fail can end the next waits, not
  // the clock.
  late->expect("mcp__a__", "MCP server a", Clock::now() + std::chrono::hours(1));
  late->expect("mcp__b__", "MCP server b", Clock::now() + std::chrono::hours(1));
  // Runs the coroutine wait and the thread-blocking wait side by side; both have to end on the
  // same event.
  auto waiting = kelvo_base::spawn(runtime, late->await_started());
  std::thread blocked([&] { late->wait_started(); });
  late->settle("mcp__a__", {std::make_shared<FakeTool>("mcp__a__x")});
  // Holds under any scheduling, because b has neither settled nor failed yet and its time is an
  // hour away.
  EXPECT_FALSE(waiting.is_finished());
  late->fail("mcp__b__", "exited");
  waiting.join_blocking();
  // The thread must be joined before it is destroyed, since destroying a joinable std::thread ends
  // the program.
  blocked.join();
}

// A source's notice is due from its time on, while the start wait still
// waits for it; the wait for notices returns when they change or the wait ends.
TEST(ToolsTest, NoticesAreDueWhileTheStartWaitWaitsForTheirSource) {
  using Clock = LateTools::Clock;
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  auto late = std::make_shared<LateTools>();
  const auto later = Clock::now() + std::chrono::hours(1);
  // Three cases: a is due now, b only in an hour, and c is due but has no time to start by, so the
  // start wait ignores it and its notice.
  late->expect("mcp__a__", "MCP server a", later, LateTools::Notice{"waiting for a", Clock::now()});
  late->expect("mcp__b__", "MCP server b", later, LateTools::Notice{"waiting for b", later});
  late->expect("mcp__c__", "MCP server c", std::nullopt, LateTools::Notice{"waiting for c", Clock::now()});
  EXPECT_EQ(late->due_notices(), std::vector<std::string>{"waiting for a"}) << "b's is not due, c is not waited for";
  // The argument is the list the caller has already shown. It is empty while a's notice is due, so
  // the lists differ and the wait returns at once. False means the notices changed; true means the
  // start wait is over.
  EXPECT_FALSE(kelvo_base::spawn(runtime, late->await_started_or_notices({})).join_blocking());
  // Now the shown list equals the due one, so the wait blocks until a settles and its notice goes.
  // If the settle comes first, the lists differ at the first look and the answer is still false.
  auto waiting = kelvo_base::spawn(runtime, late->await_started_or_notices({"waiting for a"}));
  late->settle("mcp__a__", {});
  EXPECT_FALSE(waiting.join_blocking()) << "a joined: its notice went";
  EXPECT_EQ(late->due_notices(), std::vector<std::string>{});
  // Nothing is shown and nothing is due, so only the end of the start wait can finish this one.
  // b's failure brings that about, although c is still starting.
  waiting = kelvo_base::spawn(runtime, late->await_started_or_notices({}));
  late->fail("mcp__b__", "exited");
  EXPECT_TRUE(waiting.join_blocking());
}

// The blocking waits end once stopped, now and later, however long the
// sources take.
TEST(ToolsTest, StoppedBlockingWaitsReturnAtOnce) {
  auto late = std::make_shared<LateTools>();
  late->expect("mcp__a__", "MCP server a", LateTools::Clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(late->any_starting());
  // Read before the thread starts, so the settle below is reported even if it happens before
  // next_change first looks.
  const std::uint64_t seen = late->generation();
  std::thread changed([&] { EXPECT_EQ(late->next_change(seen), seen + 1); });
  // This source was never declared with expect, yet its settle moves the generation on by one.
  // Source a remains the one still starting.
  late->settle("mcp__b__", {});
  // Joined before the stop below, so that this wait ends through the change and not through being
  // stopped.
  changed.join();
  std::thread started([&] { late->wait_started(); });
  // Nothing changes after this generation and a is still starting, so only the stop can end the
  // call, and it does so with nullopt.
  std::thread stopped([&] { EXPECT_EQ(late->next_change(late->generation()), std::nullopt); });
  late->stop_blocking_waits();
  started.join();
  stopped.join();
  // The stop lasts: a blocking wait begun afterwards returns at once as well.
  late->wait_started();
  // Stopping ends the waits, not the sources; a still counts as starting.
  EXPECT_TRUE(late->any_starting());
}

// A follower asks from the generation its last build took. The last source
// starting settling after that, before the follower looks, is a change to
// build (the follower once read "unchanged" before the settle and "nothing
// starting" after it, and never built the source's tools); only an
// unchanged set with nothing starting ends the following.
TEST(ToolsTest, NextChangeReportsTheSettleOfTheLastSourceStarting) {
  auto late = std::make_shared<LateTools>();
  EXPECT_EQ(late->next_change(late->generation()), std::nullopt) << "nothing starting, nothing changed";
  late->expect("mcp__a__", "MCP server a");
  // Taken after expect and before settle, as a follower would that built its list while a was
  // still starting.
  const std::uint64_t built = late->generation();
  late->settle("mcp__a__", {std::make_shared<FakeTool>("mcp__a__t")});
  ASSERT_FALSE(late->any_starting());
  EXPECT_EQ(late->next_change(built), late->generation());
  EXPECT_EQ(late->next_change(late->generation()), std::nullopt) << "all built, nothing left to join";
}

// Of two sources offering one name, the one that wins it replaces the other's
// tool whichever settled first; one that does not win leaves it.
TEST(ToolsTest, ASettleThatWinsANameReplacesTheLateToolOfThatName) {
  auto late = std::make_shared<LateTools>();
  auto later = std::make_shared<FakeTool>("mcp__a__b__c", "later");
  auto first = std::make_shared<FakeTool>("mcp__a__b__c", "first");
  // "mcp__a__b__c" fits both prefixes: it can be tool "c" of source "a__b" or tool "b__c" of
  // source "a".
  late->settle("mcp__a__b__", {later});
  // The callback is asked by name whether this settle wins. It says yes, so the tool already there
  // is replaced and nothing is reported as left out.
  EXPECT_EQ(late->settle("mcp__a__", {first}, {}, [](std::string_view name) { return name == "mcp__a__b__c"; }),
            std::vector<std::string>{});
  EXPECT_EQ(late->get("mcp__a__b__c"), first);
  // Without the callback a settle doesn't win a taken name: its tool is left out, the name is
  // returned, and the earlier winner stays.
  EXPECT_EQ(late->settle("mcp__a__b__", {later}), std::vector<std::string>{"mcp__a__b__c"});
  EXPECT_EQ(late->get("mcp__a__b__c"), first);
}

TEST(ToolsTest, CommandShellIgnoresBlankValuesAndKeepsOthersUntrimmed) {
  ToolExecutionContext context("t", "u");
  EXPECT_EQ(context.with_command_shell("").command_shell, std::nullopt);
  context = std::move(context).with_command_shell(" fish ");
  EXPECT_EQ(context.command_shell, " fish ");
  // A blank value is ignored and does not clear the setting, so the earlier shell stays in the
  // result.
  EXPECT_EQ(context.with_command_shell("  ").command_shell, " fish ");
  EXPECT_EQ(context.with_command_shell("\t\n").command_shell, " fish ");
  EXPECT_EQ(context.with_command_shell("zsh").command_shell, "zsh");
  EXPECT_EQ(context.command_shell, " fish ");  // the const builder leaves the original alone
}

TEST(ToolsTest, BuildersReplaceAndReleaseEarlierHandles) {
  auto first = std::make_shared<FakeWorkspace>();
  std::weak_ptr<FakeWorkspace> watch = first;
  ToolExecutionContext context = ToolExecutionContext("t", "u").with_workspace_handle(first);
  // Drops the test's own reference so that the context is the only owner. Otherwise the handle
  // could not expire when it is replaced below.
  first.reset();
  ASSERT_FALSE(watch.expired());
  auto second = std::make_shared<FakeWorkspace>();
  context = std::move(context).with_workspace_handle(second);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(context.require_workspace(), second);
  EXPECT_EQ(context.require_workspace()->workspace_root(), std::filesystem::path("/work/project"));

  // The first call works on a copy of the context and the second on the temporary it returns; the
  // later selection wins.
  context = context.with_parent_model_selection(model_ref::ModelSelection{"kelvo", "openai", "a"})
                .with_parent_model_selection(model_ref::ModelSelection{"kelvo", "anthropic", "b"});
  EXPECT_EQ(context.parent_model_selection, (model_ref::ModelSelection{"kelvo", "anthropic", "b"}));
}

TEST(ToolsTest, CopiesShareHandles) {
  auto runner = std::make_shared<FakeRunner>();
  ToolExecutionContext context = ToolExecutionContext("t", "u").with_process_runner(runner);
  ToolExecutionContext copy = context;
  // Three owners: the local pointer, the context and its copy. Copying a context shares the
  // service and does not clone it.
  EXPECT_EQ(runner.use_count(), 3);
  EXPECT_EQ(copy.require_process_runner()->runner_name(), "local-process");
  EXPECT_EQ(copy.thread_id, "t");
  // A context made without a policy mode gets Default.
  EXPECT_EQ(copy.policy_mode, policy_mode::PolicyMode::Default);
  EXPECT_EQ(ToolExecutionContext("t", "u", policy_mode::PolicyMode::Plan).policy_mode, policy_mode::PolicyMode::Plan);
}

TEST(ToolsTest, RequirersNameTheMissingService) {
  // Const, so the requirers must work on a context that can't be changed.
  const ToolExecutionContext empty("t", "u");
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { empty.require_workspace(); }, "workspace handle is not available"},
      {[&] { empty.require_process_runner(); }, "process runner is not available"},
      {[&] { empty.require_goal_controller(); }, "goal controller is not available"},
      {[&] { empty.require_context_artifacts(); }, "context artifact store is not available"},
  };
  for (const auto& c : cases) {
    // A requirer throws an error naming the service and does not return null, so a tool can use
    // the result without a check of its own.
    try {
      c.call();
      // Not FAIL, which would return from the test and leave the remaining cases unchecked.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const kelvo_base::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace kelvo_api::tools
