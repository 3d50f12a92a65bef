/*
 * Pins the stored JSON form of thread metadata and the rules for the values inside it: token usage
 * totals, the set of turn ids already counted, thread ids and workspace paths. Most tests read a
 * record from text, change it, and compare the written bytes, because key order and left-out keys
 * are part of the form. Usage totals depend on the turn id set: a turn's tokens are added only
 * when its id is new. The set is also tested alone against std::set, as its copies share storage
 * and must still behave as separate values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::thread {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_pretty;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Gives the message of the kelvo_base::Error that fn throws, or an empty string when nothing is
// thrown. Other exception types pass through and fail the test.
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
  return "";
}

// Returns the keys in the order the object holds them, so that comparing the vectors checks the
// order as well as the names.
std::vector<std::string> keys_of(const kelvo_base::Json& json) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.get_object()) keys.push_back(key);
  return keys;
}

// Keys stand in the order the writer uses, which lets tests compare this text byte for byte with
// what is written. The three null keys are written even when unset; other optional keys, such as
// root_id, are left out.
constexpr const char* kMinimal =
    R"({"thread_id":"t1","title":null,"workspace":"/work/app","provider":null,"model":null,)"
    R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:05:00.5Z","message_count":0})";

TEST(ThreadMetadata, AbsentFieldsAreNullOrLeftOutAsTheFormSays) {
  const ThreadMetadata meta = from_json_text<ThreadMetadata>(kMinimal);
  EXPECT_EQ(to_json_string(meta), kMinimal);
  EXPECT_EQ(to_json_pretty(meta), to_json_pretty(kelvo_base::parse_json(kMinimal)));
}

TEST(ThreadMetadata, FullRecordKeepsKeyOrderAndRoundTrips) {
  // Every optional field gets a value here, so that no key can be missing from the expected list
  // below.
  ThreadMetadata meta = from_json_text<ThreadMetadata>(kMinimal);
  meta.service_tier = "priority";
  meta.title = "Fix the build";
  meta.workspace_id = "ws1";
  meta.root_id = "t0";
  meta.provider = "openai";
  meta.model = "gpt-5.5";
  meta.selection_mode = from_json_text<inference_routing::ModelSelectionMode>(
      R"({"type":"manual","provider":"openai","model":"gpt-5.5"})");
  meta.tool_allowlist = {"read_file", "shell"};
  meta.developer_instructions = "be brief";
  meta.external_tools = {from_json_text<tools::ToolSpec>(
      R"({"name":"lookup","description":"Looks up","parameters":{"type":"object","properties":{}}})")};
  meta.runner_destination = remote_runner::RunnerDestination{"d1", "docker", nullptr, {}};
  meta.runner_state = remote_runner::RunnerSessionState{"docker", "s1", "d1", std::nullopt, nullptr};
  meta.runner_binding = remote_runner::ThreadRunnerBinding{*meta.runner_destination, "/work", {}};
  meta.message_count = 12;
  meta.usage = ThreadUsageMetadata{};
  meta.parent_thread_id = "t0";
  meta.forked_from_turn_id = "u3";
  meta.workspace_fork = from_json_text<forks::WorkspaceFork>(
      R"({"id":"f1","providerId":"git-worktree","sourceWorkspace":"/src","workspace":"/work/app",)"
      R"("status":"active","provenance":{"createdAt":"2024-05-01T10:00:00Z"}})");

  const kelvo_base::Json written = kelvo_base::to_json(meta);
  // The order comes from the writer, not from the assignments above: service_tier comes before
  // thread_id, and created_at sits between runner_binding and updated_at.
  EXPECT_EQ(keys_of(written),
            (std::vector<std::string>{"service_tier", "thread_id", "title", "workspace", "workspace_id", "root_id",
                                      "provider", "model", "selection_mode", "tool_allowlist",
                                      "developer_instructions", "external_tools", "runner_destination",
                                      "runner_state", "runner_binding", "created_at", "updated_at", "message_count",
                                      "usage", "parent_thread_id", "forked_from_turn_id", "workspace_fork"}));
  // A default usage record writes its five counters as zeros, but leaves out cache_hit_rate and
  // accounted_turn_ids because they hold nothing.
  EXPECT_EQ(to_json_string(written.at("usage")),
            R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cached_prompt_tokens":0,)"
            R"("cache_creation_prompt_tokens":0})");
  EXPECT_EQ(from_json_text<ThreadMetadata>(to_json_pretty(meta)), meta);
  EXPECT_EQ(from_json_text<ThreadMetadata>(to_json_string(meta)), meta);
}

TEST(ThreadMetadata, ReaderRules) {
  // One input covers several reader rules: keys come in another order, an unknown key is ignored,
  // the workspace is trimmed, and a null root_id counts as absent. An empty usage object still
  // counts as present, so it is written back in full.
  const ThreadMetadata meta = from_json_text<ThreadMetadata>(
      R"({"message_count":3,"workspace":"  /work/app \n","thread_id":"t1","created_at":"2024-05-01T12:00:00+02:00",)"
      R"("updated_at":"2024-05-01T10:00:00Z","unknown":{"x":1},"usage":{},"root_id":null,"tool_allowlist":["a"]})");
  EXPECT_EQ(meta.workspace, "/work/app");
  EXPECT_FALSE(meta.title.has_value());
  EXPECT_FALSE(meta.root_id.has_value());
  EXPECT_EQ(meta.usage, ThreadUsageMetadata{});
  // The offset is kept rather than converted to UTC: +02:00 is 2 * 60 = 120 minutes, and the time
  // is written back with the same offset.
  EXPECT_EQ(meta.created_at.offset_minutes(), 120);
  EXPECT_EQ(to_json_string(meta),
            R"({"thread_id":"t1","title":null,"workspace":"/work/app","provider":null,"model":null,)"
            R"("tool_allowlist":["a"],"created_at":"2024-05-01T12:00:00+02:00","updated_at":"2024-05-01T10:00:00Z",)"
            R"("message_count":3,"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,)"
            R"("cached_prompt_tokens":0,"cache_creation_prompt_tokens":0}})");

  // Each case replaces or drops one key of the minimal record.
  struct Case {
    const char* name;
    const char* key;
    const char* value;  // nullptr: the key is dropped
    const char* error;
  };
  // The first five cases drop a required key. The relative path shows that trimming comes before
  // the check, as the message holds the trimmed text. 4294967296 is 2^32, one more than a u32 can
  // hold, and must be refused rather than wrapped to 0.
  const Case cases[] = {
      {"no thread id", "thread_id", nullptr, "missing field `thread_id`"},
      {"no workspace", "workspace", nullptr, "missing field `workspace`"},
      {"no created_at", "created_at", nullptr, "missing field `created_at`"},
      {"no updated_at", "updated_at", nullptr, "missing field `updated_at`"},
      {"no message count", "message_count", nullptr, "missing field `message_count`"},
      {"blank workspace", "workspace", R"("   ")", "thread workspace is required"},
      {"relative workspace", "workspace", R"(" work/app ")", "thread workspace must be an absolute path: work/app"},
      {"message count beyond u32", "message_count", "4294967296", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    // Parsed afresh for each case, so that one case's change does not leak into the next.
    kelvo_base::Json json = kelvo_base::parse_json(kMinimal);
    if (c.value) {
      json[c.key] = kelvo_base::parse_json(c.value);
    } else {
      // Removes the key altogether, which differs from setting it to null: the expected error is
      // about a missing field.
      json.get_object().shift_remove(c.key);
    }
    EXPECT_EQ(read_error<ThreadMetadata>(to_json_string(json)), c.error) << c.name;
  }
  // Keys have no second spelling.
  EXPECT_EQ(read_error<ThreadMetadata>(
                R"({"threadId":"t","workspace":"/w","created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z","message_count":0})"),
            "missing field `thread_id`");
  // Only the fact of failure is checked here, not the wording of the date error.
  EXPECT_NE(read_error<ThreadMetadata>(
                R"({"thread_id":"t","workspace":"/w","created_at":"yesterday","updated_at":"2024-05-01T10:00:00Z","message_count":0})"),
            "");
  // A repeated key is an error, so neither the first nor the last value silently wins.
  EXPECT_EQ(read_error<ThreadMetadata>(
                R"({"thread_id":"t","thread_id":"u","workspace":"/w","created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z","message_count":0})"),
            "duplicate field `thread_id`");
}

TEST(ThreadUsageMetadata, CountsEachTurnOnce) {
  ThreadUsageMetadata usage;
  inference_events::TokenUsage turn;
  turn.prompt_tokens = 10;
  turn.completion_tokens = 5;
  turn.total_tokens = 15;
  turn.cached_prompt_tokens = 25;
  turn.cache_creation_prompt_tokens = 2;
  // Has no counterpart in the usage record: the 7 does not show up in the JSON expected below.
  turn.reasoning_tokens = 7;
  EXPECT_TRUE(usage.add_turn_token_usage("u1", turn));
  const ThreadUsageMetadata once = usage;
  // The repeated id returns false and must leave every field as it was, so reporting the same turn
  // twice cannot inflate the totals.
  EXPECT_FALSE(usage.add_turn_token_usage("u1", turn));
  EXPECT_EQ(usage, once);
  // More cached than prompt tokens caps the rate at exactly 1.
  EXPECT_EQ(usage.cache_hit_rate, 1.0);
  EXPECT_EQ(to_json_string(usage),
            R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cached_prompt_tokens":25,)"
            R"("cache_creation_prompt_tokens":2,"cache_hit_rate":1.0,"accounted_turn_ids":["u1"]})");

  // Later turns add 10 prompt tokens each and no cached ones. After "a0" the rate is 25 / 20,
  // capped at 1; after "B9" it is 25 / 30, the first value below the cap.
  turn.cached_prompt_tokens = 0;
  EXPECT_TRUE(usage.add_turn_token_usage("a0", turn));
  EXPECT_EQ(usage.cache_hit_rate, 1.0);  // 25 cached of 20 prompt tokens
  EXPECT_TRUE(usage.add_turn_token_usage("B9", turn));
  EXPECT_EQ(usage.cache_hit_rate, 25.0 / 30.0);
  // Byte order: upper case sorts before lower case.
  EXPECT_EQ(to_json_string(kelvo_base::to_json(usage).at("accounted_turn_ids")), R"(["B9","a0","u1"])");
  EXPECT_EQ(from_json_text<ThreadUsageMetadata>(to_json_string(usage)), usage);
}

// With zero prompt tokens there is nothing to divide by, so the rate stays unset and its key is
// left out, even though 3 cached tokens were counted. The turn itself still counts as accounted.
TEST(ThreadUsageMetadata, NoPromptTokensMeansNoRate) {
  ThreadUsageMetadata usage;
  inference_events::TokenUsage turn;
  turn.completion_tokens = 4;
  turn.cached_prompt_tokens = 3;
  EXPECT_TRUE(usage.add_turn_token_usage("u1", turn));
  EXPECT_FALSE(usage.cache_hit_rate.has_value());
  EXPECT_EQ(to_json_string(usage),
            R"({"prompt_tokens":0,"completion_tokens":4,"total_tokens":0,"cached_prompt_tokens":3,)"
            R"("cache_creation_prompt_tokens":0,"accounted_turn_ids":["u1"]})");
}

TEST(ThreadUsageMetadata, TotalsSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  ThreadUsageMetadata usage;
  usage.prompt_tokens = kMax;
  // One below the maximum, so the sum really crosses the limit: adding 100 with wrapping would
  // give 98, while saturation stops at kMax.
  usage.completion_tokens = kMax - 1;
  usage.total_tokens = kMax;
  usage.cached_prompt_tokens = kMax;
  usage.cache_creation_prompt_tokens = kMax;
  inference_events::TokenUsage turn;
  turn.prompt_tokens = turn.completion_tokens = turn.total_tokens = 100;
  turn.cached_prompt_tokens = turn.cache_creation_prompt_tokens = 100;
  EXPECT_TRUE(usage.add_turn_token_usage("u", turn));
  EXPECT_EQ(usage.prompt_tokens, kMax);
  EXPECT_EQ(usage.completion_tokens, kMax);
  EXPECT_EQ(usage.total_tokens, kMax);
  EXPECT_EQ(usage.cached_prompt_tokens, kMax);
  EXPECT_EQ(usage.cache_creation_prompt_tokens, kMax);
  // Both totals sit at the maximum, so their ratio is exactly 1.
  EXPECT_EQ(usage.cache_hit_rate, 1.0);
}

TEST(ThreadUsageMetadata, EveryKeyIsOptionalOnRead) {
  EXPECT_EQ(from_json_text<ThreadUsageMetadata>("{}"), ThreadUsageMetadata{});
  // Null is fine for the rate, which may be unset, but not for a counter, as the next check shows:
  // a counter may be left out, yet if its key is there it needs a number.
  EXPECT_EQ(from_json_text<ThreadUsageMetadata>(R"({"total_tokens":9,"other":true,"cache_hit_rate":null})").total_tokens,
            9u);
  EXPECT_EQ(read_error<ThreadUsageMetadata>(R"({"prompt_tokens":null})"), "invalid type: null, expected u64");
}

// The ids' stored form is that of a set of strings: byte order, each once,
// whatever order or repeats an array read gave; copies stay apart when one
// changes.
TEST(TurnIdSet, HoldsEachIdOnceInByteOrderAndCopiesStayApart) {
  TurnIdSet ids;
  // Six inserts with "u1" twice leave five ids. The empty string is an id like any other.
  for (const char* id : {"u1", "B9", "a0", "u1", "", "a"}) ids.insert(id);
  // Bytes decide the order: the empty string comes first, 'B' (0x42) sorts before 'a' (0x61), and
  // "a" comes before "a0" because a prefix sorts before the longer text.
  EXPECT_EQ(std::vector<std::string_view>(ids.begin(), ids.end()),
            (std::vector<std::string_view>{"", "B9", "a", "a0", "u1"}));
  EXPECT_TRUE(ids.contains("a") && ids.contains("") && !ids.contains("a00"));

  // Taken before the next insert to prove that a copy does not see ids added to its source later.
  const TurnIdSet before = ids;
  EXPECT_TRUE(ids.insert("b"));
  EXPECT_FALSE(ids.insert("b"));
  EXPECT_EQ(before.size(), 5u);
  EXPECT_FALSE(before.contains("b"));
  EXPECT_NE(ids, before);
  // The same id added to an older copy gives an equal set, though the two took it separately.
  TurnIdSet again = before;
  again.insert("b");
  EXPECT_EQ(again, ids);
  EXPECT_EQ(TurnIdSet{}, TurnIdSet({}));

  const std::string stored = to_json_string(ids);
  EXPECT_EQ(stored, R"(["","B9","a","a0","b","u1"])");
  std::string direct;
  // The direct writer appends to a string without building a Json value first. Its bytes must
  // match those of to_json_string.
  kelvo_base::write_json_direct(direct, ids);
  EXPECT_EQ(direct, stored);
  EXPECT_EQ(from_json_text<TurnIdSet>(stored), ids);
  const TurnIdSet unordered = from_json_text<TurnIdSet>(R"(["u1","a0","u1","B9","\u0041"])");
  EXPECT_EQ(to_json_string(unordered), R"(["A","B9","a0","u1"])");
  // Read as a set of strings was, errors included.
  for (const char* text : {R"({"a":1})", R"(["a",1])", "null", R"(["a",null])"}) {
    EXPECT_EQ(read_error<TurnIdSet>(text), read_error<std::set<std::string>>(text)) << text;
    // Needed beside the comparison above: if both types accepted the text, both errors would be
    // empty and would match.
    EXPECT_NE(read_error<TurnIdSet>(text), "") << text;
  }

  // The metadata file is written by the direct writer: the same bytes.
  ThreadUsageMetadata usage;
  usage.accounted_turn_ids = ids;
  std::string pretty;
  kelvo_base::write_json_pretty_direct(pretty, usage);
  EXPECT_EQ(pretty, to_json_pretty(usage));
}

// A long thread's set takes an id a turn while copies of it live on: the
// ids it took since its shared block was made are copied by each insert and
// folded into a new block now and then. Every copy keeps the ids it had,
// and sets of the same ids are equal however they were built.
TEST(TurnIdSet, CopiesTakenAcrossManyInsertsKeepTheirIds) {
  // A fixed seed makes the names and the points where copies are taken the same on each run, so a
  // failure can be repeated.
  std::mt19937 random(7);
  TurnIdSet ids;
  std::set<std::string> expected;
  std::vector<std::pair<TurnIdSet, std::set<std::string>>> copies;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string name = "turn-" + std::to_string(random());
    names.push_back(name);
    // Comparing with std::set's own result, rather than expecting true, keeps the check right even
    // if the generator repeats a name. The second insert below must then be refused.
    ASSERT_EQ(ids.insert(name), expected.insert(name).second) << name;
    ASSERT_FALSE(ids.insert(name));
    // Copies the set after each of the first three inserts, then after about one insert in eight,
    // so copies start from many different states of the set's storage.
    if (i < 3 || random() % 8 == 0) copies.emplace_back(ids, expected);
  }
  copies.emplace_back(ids, expected);
  // Runs after all inserts are done, so an insert that wrote into storage shared with an earlier
  // copy would show up here.
  for (const auto& [copy, want] : copies) {
    ASSERT_EQ(std::vector<std::string>(copy.begin(), copy.end()), std::vector<std::string>(want.begin(), want.end()));
    // The list also holds names inserted after this copy was taken, and the copy must deny having
    // them.
    for (const std::string& name : names) ASSERT_EQ(copy.contains(name), want.contains(name)) << name;
    // Built another way: one block read from the stored form, and inserts
    // in the other order.
    const TurnIdSet parsed = from_json_text<TurnIdSet>(to_json_string(copy));
    TurnIdSet backwards;
    // Feeds the ids from last to first, so each insert goes in front of all ids present, the
    // opposite of appending at the end.
    for (auto it = want.rbegin(); it != want.rend(); ++it) backwards.insert(*it);
    EXPECT_EQ(parsed, copy);
    EXPECT_EQ(copy, backwards);
    EXPECT_EQ(backwards, parsed);
    EXPECT_TRUE(copy.ascii());
  }
  // Same size, one id apart: on one block, and on blocks made apart.
  TurnIdSet one = ids;
  TurnIdSet other = ids;
  // Both sets now have the same size, so equality cannot be settled by counting; the ids
  // themselves must be compared.
  one.insert("turn-x1");
  other.insert("turn-x2");
  EXPECT_NE(one, other);
  EXPECT_NE(from_json_text<TurnIdSet>(to_json_string(one)), other);
  EXPECT_NE(one, ids);

  // Whether an id is outside ASCII is known for the copy that took it.
  TurnIdSet wide = ids;
  // The two bytes are one UTF-8 character outside ASCII. Only this copy may change its answer;
  // ids, which it was copied from, must go on reporting ASCII.
  wide.insert("t\xc3\xa9");
  EXPECT_FALSE(wide.ascii());
  EXPECT_TRUE(ids.ascii());
  // Reading the stored form works the answer out again from the ids, as the text carries no such
  // mark.
  EXPECT_FALSE(from_json_text<TurnIdSet>(to_json_string(wide)).ascii());
  EXPECT_TRUE(TurnIdSet{}.ascii());
}

TEST(ThreadIds, SavedThreadIdRules) {
  // Letter case matters for reserved names, so "Runtime" and "App-server" pass while their
  // lower-case forms are rejected below. A dot or a space is fine inside an id, and so are letters
  // outside ASCII.
  const char* accepted[] = {"thread-01", "abc", "Runtime", "App-server", "t\xc3\xa9", "a.b", "x y"};
  for (const char* id : accepted) EXPECT_NO_THROW(validate_saved_thread_id(id)) << id;
  // Covers path separators and other punctuation, a leading dot, outer spaces (also the wide space
  // U+3000), control characters up to U+009F, reserved names and bytes that are not UTF-8. The
  // explicit length 5 keeps the zero byte: without it the string would end at "nul", with no zero
  // byte to test.
  const std::string rejected[] = {
      "", ".hidden", "..", "a/b", "a\\b", "a:b", "a?b", "a*b", " lead", "trail ", "tab\tinside", "nl\n",
      std::string("nul\0x", 5), "del\x7f", "c1\xc2\x85", "c1\xc2\x9f", "\xe3\x80\x80wide", "runtime", "app-server",
      "thread-workflow", "bad\xff",
  };
  for (const std::string& id : rejected) {
    EXPECT_EQ(error_of([&] { validate_saved_thread_id(id); }), "invalid saved thread id") << id;
  }
}

// These are the same three names that validate_saved_thread_id refuses. No trimming or case
// folding takes place, so "runtime " with a space does not match.
TEST(ThreadIds, SyntheticIdsMatchExactly) {
  EXPECT_TRUE(is_synthetic_event_thread_id("runtime"));
  EXPECT_TRUE(is_synthetic_event_thread_id("thread-workflow"));
  EXPECT_TRUE(is_synthetic_event_thread_id("app-server"));
  EXPECT_FALSE(is_synthetic_event_thread_id("runtime "));
  EXPECT_FALSE(is_synthetic_event_thread_id("Runtime"));
  EXPECT_FALSE(is_synthetic_event_thread_id(""));
}

// Whitespace is trimmed first, so text of blanks alone gives the "required" error and not the path
// error. A tilde is not expanded, which makes "~/app" a relative path.
TEST(ThreadWorkspace, TrimsAndRequiresAnAbsolutePath) {
  EXPECT_EQ(validate_thread_workspace("  /home/me/app\t"), std::filesystem::path("/home/me/app"));
  EXPECT_EQ(validate_thread_workspace("/"), std::filesystem::path("/"));
  EXPECT_EQ(error_of([] { validate_thread_workspace(" \t\n"); }), "thread workspace is required");
  EXPECT_EQ(error_of([] { validate_thread_workspace(""); }), "thread workspace is required");
  EXPECT_EQ(error_of([] { validate_thread_workspace(" src/app "); }),
            "thread workspace must be an absolute path: src/app");
  EXPECT_EQ(error_of([] { validate_thread_workspace("~/app"); }), "thread workspace must be an absolute path: ~/app");
}

// A metadata file must read back: a workspace that is not UTF-8 is refused
// when written rather than stored in a form no reader accepts.
TEST(ThreadWorkspace, NonUtf8WorkspaceIsRefusedOnWrite) {
  ThreadMetadata meta = from_json_text<ThreadMetadata>(kMinimal);
  // Set on the struct directly because JSON text could not carry this byte; the writer is then the
  // one that has to refuse it.
  meta.workspace = "/work/\xff";
  try {
    (void)to_json_string(meta);
    ADD_FAILURE() << "wrote a workspace that is not UTF-8";
  } catch (const kelvo_base::JsonError& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace
}  // namespace kelvo_api::thread
