// The code index, search index and discovery methods over real folders:
// the store files, the statuses and their notifications, the catalogue's
// index.json and the promotions file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "kelvo_api/discovery.hpp"
#include "kelvo_app_server/settings_switches.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_search/query.hpp"
#include "kelvo_search/store.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace fs = std::filesystem;
namespace dc = kelvo_api::discovery;
using kelvo_base::Json;

// Runs the index and discovery methods against real files below `dir_`. Environment variables
// point the stores there, `notes_` collects what the server announces, and `work_` is the
// workspace the server falls back on when a request names none. Tests write files, call methods
// and compare both the replies and the notifications.
class IndexMethodsTest : public AppServerTest {
 protected:
  void SetUp() override {
    // Comes first because the lines below use the folder and the server it sets up.
    AppServerTest::SetUp();
    ::setenv("KELVO_CODE_INDEX_HOME", (dir_ / "code-index").c_str(), 1);
    ::setenv("KELVO_SEARCH_INDEX_HOME", (dir_ / "search-home").c_str(), 1);
    ::setenv("KELVO_DISCOVERY_CATALOG_DIR", (dir_ / "catalog").c_str(), 1);
    ::setenv("KELVO_DISCOVERY_STATE_DIR", (dir_ / "state-dir").c_str(), 1);
    // Subscribed before a test makes its first call, so no notification from the test's own calls
    // is missed.
    notes_.emplace(server_->subscribe_notifications());
    // One test switches the index off through the settings method. Setting it here gives each test
    // the same starting point, whatever ran before.
    search_index_switch().store(true);
    work_ = dir_ / "work";
  }
  void TearDown() override {
    for (const char* name : {"KELVO_CODE_INDEX_HOME", "KELVO_SEARCH_INDEX_HOME", "KELVO_DISCOVERY_CATALOG_DIR",
                             "KELVO_DISCOVERY_STATE_DIR"}) {
      ::unsetenv(name);
    }
    // The receiver is dropped before the base class takes down the server it came from.
    notes_.reset();
    AppServerTest::TearDown();
  }
  // Returns the whole response, for tests that expect an error. It always sends "params"; a
  // request without them has to go through `call` directly.
  Json method(const std::string& name, const std::string& params = "{}") {
    return call(R"({"id":1,"method":")" + name + R"(","params":)" + params + "}");
  }
  // For calls that should succeed. An error is reported with the method's name and the full
  // response, and an empty Json is returned in place of the result.
  Json result(const std::string& name, const std::string& params = "{}") {
    auto response = method(name, params);
    EXPECT_EQ(response.find("error"), nullptr) << name << ": " << kelvo_base::to_json_string(response);
    return response.find("result") ? response.at("result") : Json();
  }
  // The methods of the notifications sent so far, with their params.
  std::vector<JsonRpcNotification> drain() {
    std::vector<JsonRpcNotification> out;
    // Each wait lasts up to 50 ms, and the first silent one ends the loop. Draining also empties
    // the queue, so a later count covers only what was sent since. A notification arriving after
    // the wait would fall into the next drain.
    while (auto got = loop_.block_on(notes_->recv_for(std::chrono::milliseconds(50)))) {
      if (!got->has_value()) break;
      out.push_back(got->value());
    }
    return out;
  }
  // Optional because the subscription can only be made once the server exists, and must be given
  // up before the server goes.
  std::optional<kelvo_base::BroadcastReceiver<JsonRpcNotification>> notes_;
  fs::path work_;
};

// The steps build on each other: the empty index, a rebuild, reads through the chunk hash that
// search returned, then an edit that makes the index stale. Moving a step changes what the later
// ones see.
TEST_F(IndexMethodsTest, CodeIndexFromMissingThroughRebuildToStale) {
  auto status = result("index/status").at("status");
  EXPECT_EQ(status.at("status"), Json("missing"));
  EXPECT_TRUE(status.at("generationId").is_null());
  EXPECT_TRUE(status.at("rootHash").is_null());
  EXPECT_EQ(status.at("stale"), Json(false));
  EXPECT_EQ(status.at("message"), Json("code index has not been built"));
  EXPECT_EQ(status.at("stats").at("chunkCount"), Json(0));
  // Asking for the status is enough to create the store at this path, even though no index has
  // been built.
  EXPECT_TRUE(fs::exists(fs::path(status.at("storePath").get_string())));

  // With no generation there is nothing to search, and the method fails instead of returning an
  // empty list. Listing proofs in the same state succeeds with none.
  auto before = method("index/search", R"({"query":"compute_total"})").at("error");
  EXPECT_EQ(before.at("code"), Json(-32000));
  EXPECT_EQ(before.at("message"), Json("code index search requested before generation exists"));
  EXPECT_EQ(before.at("data").at("details"), before.at("message"));
  EXPECT_EQ(result("index/proofs/list").at("proofs").size(), 0u);

  write_text(work_ / "src" / "billing.py", "def compute_total(items):\n    return sum(items)\n");
  // Throws away whatever the earlier calls announced, so the single notification counted below
  // belongs to the rebuild.
  drain();
  auto rebuilt = result("index/rebuild").at("status");
  EXPECT_EQ(rebuilt.at("status"), Json("ready"));
  EXPECT_FALSE(rebuilt.at("generationId").is_null());
  auto notes = drain();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].method, "index/statusChanged");
  // The notification carries the same status as the reply, so a listener need not ask again.
  EXPECT_EQ(notes[0].params.at("status"), rebuilt);

  // A limit of 0 does not mean "no results": the one matching chunk is still returned.
  auto found = result("index/search", R"({"query":"compute_total","limit":0})");
  ASSERT_EQ(found.at("response").at("results").size(), 1u);
  const auto& hit = found.at("response").at("results").get_array()[0];
  EXPECT_EQ(hit.at("chunk").at("path"), Json("src/billing.py"));
  const std::string chunk_hash = hit.at("chunk").at("chunkHash").get_string();

  // The source read must be asked for, and that test comes first.
  auto refused = method("index/readChunk", R"({"chunkHash":"nope"})").at("error");
  EXPECT_EQ(refused.at("message"),
            Json("Invalid params: index/readChunk requires includeSource=true for policy-gated source reads"));
  auto unknown = method("index/readChunk", R"({"chunkHash":"nope","includeSource":true})").at("error");
  EXPECT_EQ(unknown.at("message"), Json("Invalid params: unknown code index chunk hash"));
  // The limit counts bytes of the chunk's text. Three bytes of "def compute_total" give "def", and
  // `hasMore` reports the rest.
  auto page = result("index/readChunk", R"({"chunkHash":")" + chunk_hash + R"(","includeSource":true,"limit":3})")
                  .at("page");
  EXPECT_EQ(page.at("text"), Json("def"));
  EXPECT_EQ(page.at("hasMore"), Json(true));
  // An offset far beyond the chunk is no error. It is pulled back to `totalBytes`, leaving an
  // empty page with nothing more to read.
  auto tail = result("index/readChunk", R"({"chunkHash":")" + chunk_hash + R"(","includeSource":true,"offset":9999})")
                  .at("page");
  EXPECT_EQ(tail.at("offset"), tail.at("totalBytes"));
  EXPECT_EQ(tail.at("text"), Json(""));
  EXPECT_EQ(tail.at("hasMore"), Json(false));
  auto proofs = result("index/proofs/list");
  ASSERT_GE(proofs.at("proofs").size(), 1u);
  // Ties the proof to the generation just built: its root hash is the one the rebuild reported.
  EXPECT_EQ(proofs.at("proofs").get_array()[0].at("workspaceRootHash"), rebuilt.at("rootHash"));

  // Edits the file without rebuilding. The next status notices it, so the state comes from
  // comparing the files with the index and not from a stored flag alone.
  write_text(work_ / "src" / "billing.py", "def compute_total(items):\n    return 0\n");
  auto stale = result("index/status").at("status");
  EXPECT_EQ(stale.at("status"), Json("stale"));
  EXPECT_EQ(stale.at("stale"), Json(true));
  EXPECT_EQ(stale.at("message"), Json("code index is stale; rebuild to refresh semantic search"));
  // A stale index still answers searches, unlike a missing one, and marks the generation as stale
  // in the response.
  auto stale_search = result("index/search", R"({"query":"compute_total"})");
  EXPECT_EQ(stale_search.at("response").at("generation").at("status"), Json("stale"));
}

TEST_F(IndexMethodsTest, CodeIndexRefusalsAndWorkspaceKeys) {
  // The query holds only spaces and a tab once the JSON escape is decoded, and counts as missing.
  // Comparing the full text also shows that this error has no "data" member, unlike the one for an
  // unbuilt index.
  auto blank = method("index/search", R"({"query":" \t "})").at("error");
  EXPECT_EQ(kelvo_base::to_json_string(blank),
            R"({"code":-32602,"message":"Invalid params: index/search requires query"})");
  // Uses `call` because `method` would add an empty object. Leaving "params" out is refused even
  // though `{}` is accepted.
  auto missing = call(R"({"id":1,"method":"index/status"})").at("error");
  EXPECT_EQ(missing.at("message"), Json("Missing params"));
  // A repeated key is refused outright; neither the first nor the last value quietly wins.
  auto twice = method("index/status", R"({"workspace":"a","workspace":"b"})").at("error");
  EXPECT_EQ(twice.at("message"), Json("Invalid params: duplicate field `workspace`"));
  // The text is the key: a trailing slash makes another store.
  const std::string plain = work_.string();
  auto a = result("index/status", R"({"workspace":")" + plain + R"("})").at("status").at("storePath");
  auto b = result("index/status", R"({"workspace":")" + plain + R"(/"})").at("status").at("storePath");
  EXPECT_NE(a, b);
  // An explicit null falls back to the server's own workspace, as leaving the key out does.
  auto own = result("index/status", R"({"workspace":null})").at("status");
  EXPECT_EQ(own.at("workspace"), Json(plain));
}

TEST_F(IndexMethodsTest, ChunkWindowsKeepWholeCharacters) {
  // The accented letter takes two bytes, C3 A9, so a byte offset or limit can fall in its middle.
  write_text(work_ / "wide.rs", "fn wide_symbol() -> &'static str {\n    \"caf\xc3\xa9\"\n}\n");
  result("index/rebuild");
  auto hit = result("index/search", R"({"query":"wide_symbol"})").at("response").at("results").get_array().at(0);
  const std::string read = R"({"chunkHash":")" + hit.at("chunk").at("chunkHash").get_string() +
                           R"(","includeSource":true)";
  const std::string text = result("index/readChunk", read + "}").at("page").at("text").get_string();
  // Finds the letter's first byte in the text as the server returned it, so the offsets below are
  // relative to the chunk and not to the file.
  const auto at = text.find("\xc3");
  ASSERT_NE(at, std::string::npos) << text;
  // An offset inside the character starts at its first byte; a window too
  // small for it is empty and says there is more.
  auto inside = result("index/readChunk", read + R"(,"offset":)" + std::to_string(at + 1) + "}").at("page");
  EXPECT_EQ(inside.at("offset"), Json(at));
  // One byte cannot hold the two-byte letter. The offset stays put, so a reader that repeats the
  // request with the same limit makes no progress; a limit of 2 is the least that fits the letter.
  auto narrow = result("index/readChunk", read + R"(,"offset":)" + std::to_string(at) + R"(,"limit":1})").at("page");
  EXPECT_EQ(narrow.at("text"), Json(""));
  EXPECT_EQ(narrow.at("hasMore"), Json(true));
  EXPECT_EQ(narrow.at("offset"), Json(at));
}

TEST_F(IndexMethodsTest, ChunkReadsStayInsideTheWorkspace) {
  write_text(work_ / "lib.rs", "fn helper_fn() -> u32 {\n    7\n}\n");
  result("index/rebuild");
  auto hit = result("index/search", R"({"query":"helper_fn"})").at("response").at("results").get_array().at(0);
  // The hash is taken while the file is as indexed. Both reads below use it after the file has
  // changed, without a rebuild.
  const std::string hash = hit.at("chunk").at("chunkHash").get_string();
  const std::string read = R"({"chunkHash":")" + hash + R"(","includeSource":true})";

  // The file shrinks from 32 bytes to 3, so the byte range recorded for the chunk no longer fits.
  // The read fails instead of returning a shorter piece.
  write_text(work_ / "lib.rs", "fn\n");
  auto shortened = method("index/readChunk", read).at("error");
  EXPECT_EQ(shortened.at("message"), Json("chunk byte range is invalid for current file content"));

  // The outside file has exactly the indexed content, so neither the range nor the text can be the
  // reason for the refusal. Only the place the link leads to differs.
  write_text(dir_ / "outside.rs", "fn helper_fn() -> u32 {\n    7\n}\n");
  fs::remove(work_ / "lib.rs");
  fs::create_symlink(dir_ / "outside.rs", work_ / "lib.rs");
  auto escaped = method("index/readChunk", read).at("error");
  EXPECT_EQ(escaped.at("code"), Json(-32000));
  EXPECT_EQ(escaped.at("message"), Json("chunk path escapes workspace"));
}

// Follows one store through its states: missing, ready, stale, ready again, cleared. The number of
// notifications at each step shows whether work was done or a state merely reported.
TEST_F(IndexMethodsTest, SearchIndexWarmupRebuildStaleAndClear) {
  write_text(work_ / "notes.txt", "alpha beta gamma\n");
  auto missing = result("search_index/status").at("status");
  EXPECT_EQ(missing.at("state"), Json("missing"));
  EXPECT_EQ(missing.at("message"), Json("persistent search index has not been built"));
  // A status request announces nothing, so polling it does not disturb listeners.
  EXPECT_EQ(drain().size(), 0u);

  // With no index stored, warmup builds one. One new file gives the counts 1 indexed, 1 changed
  // and 0 reused.
  auto warmed = result("search_index/warmup").at("status");
  EXPECT_EQ(warmed.at("state"), Json("ready"));
  EXPECT_EQ(warmed.at("documentCount"), Json(1));
  EXPECT_EQ(warmed.at("message"), Json("indexed 1 documents; changed 1; reused 0"));
  auto notes = drain();
  // A build announces itself twice: "building" at the start, then the same final status as the
  // reply.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].method, "search_index/statusChanged");
  EXPECT_EQ(notes[0].params.at("status").at("state"), Json("building"));
  EXPECT_EQ(notes[1].params.at("status"), warmed);

  auto ready = result("search_index/status").at("status");
  EXPECT_EQ(ready.at("state"), Json("ready"));
  // The message with the counts belongs to the build's reply. A later status for a ready index
  // leaves the key out.
  EXPECT_EQ(ready.find("message"), nullptr);

  // The new text is longer, 35 bytes against 17, so the change shows in the size as well as the
  // content and does not hang on the file's time stamp.
  write_text(work_ / "notes.txt", "alpha beta gamma delta, now longer\n");
  auto stale = result("search_index/warmup").at("status");
  EXPECT_EQ(stale.at("state"), Json("stale"));
  EXPECT_EQ(stale.at("stale"), Json(true));
  EXPECT_EQ(drain().size(), 1u);  // reported, not rebuilt

  auto rebuilt = result("search_index/rebuild").at("status");
  EXPECT_EQ(rebuilt.at("state"), Json("ready"));
  // An explicit rebuild of a stale index goes through both notifications again, where warmup sent
  // one.
  EXPECT_EQ(drain().size(), 2u);

  auto cleared = result("search_index/clear").at("status");
  EXPECT_EQ(cleared.at("state"), Json("cleared"));
  EXPECT_EQ(cleared.at("message"), Json("persistent search index cleared"));
  // Clearing removes the store folder itself, and the reply has no document count, not even a
  // zero.
  EXPECT_FALSE(fs::exists(fs::path(cleared.at("storeDir").get_string())));
  EXPECT_EQ(cleared.find("documentCount"), nullptr);
  // Clearing twice is no error; only the message tells that there was nothing left to remove.
  auto again = result("search_index/clear").at("status");
  EXPECT_EQ(again.at("message"), Json("persistent search index was already absent"));
}

// The switch governs the status and warmup, not an explicit rebuild, which still builds the index
// and reports it as ready.
TEST_F(IndexMethodsTest, SearchIndexSwitchedOffStillRebuilds) {
  write_text(work_ / "a.txt", "some text\n");
  auto switched = result("settings/set_search_index", R"({"enabled":false})");
  // Takes the notification sent by the settings change itself, so the count after the warmup
  // starts from zero.
  auto notes = drain();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].params.at("status").at("state"), Json("disabled"));

  auto status = result("search_index/status").at("status");
  EXPECT_EQ(status.at("state"), Json("disabled"));
  EXPECT_EQ(status.at("message"), Json("indexed search is disabled"));
  // Warmup builds nothing while the index is off. It answers "disabled" without a message, where
  // the status explains itself, and sends one notification.
  auto warm = result("search_index/warmup").at("status");
  EXPECT_EQ(warm.at("state"), Json("disabled"));
  EXPECT_EQ(warm.find("message"), nullptr);
  EXPECT_EQ(drain().size(), 1u);
  auto rebuilt = result("search_index/rebuild").at("status");
  EXPECT_EQ(rebuilt.at("state"), Json("ready"));
  // State and switch are separate: the index is ready, yet `enabled` stays false because
  // rebuilding does not turn the setting back on.
  EXPECT_EQ(rebuilt.at("enabled"), Json(false));
}

// The index the server stores is loaded as it was built: a search without
// case still finds the text spelling "class" with long s's.
TEST_F(IndexMethodsTest, SearchIndexStoreKeepsFoldedCaseTexts) {
  write_text(work_ / "plain.hpp", "template <class Allocator>\n");
  // The bytes C5 BF are the UTF-8 form of the long s, U+017F, which case folding turns into a
  // plain "s". Folded, both files hold the same text.
  write_text(work_ / "long_s.hpp", "template <cla\xC5\xBF\xC5\xBF Allocator>\n");
  auto rebuilt = result("search_index/rebuild", R"({"workspace":")" + work_.string() + R"("})").at("status");
  ASSERT_EQ(rebuilt.at("state"), Json("ready"));
  // Reads the store straight from its folder, bypassing the server, so the check covers what was
  // written and not what the server may hold in memory.
  auto loaded = kelvo_search::store::load_persistent_index(fs::path(rebuilt.at("storeDir").get_string()), work_,
                                                           kelvo_search::SearchRequest{});
  ASSERT_TRUE(loaded);
  const auto& index = loaded->first;
  // The query has a small "allocator" where the files have a capital A, so a match with either
  // file needs folding.
  auto query = kelvo_search::CompiledQuery::compile(kelvo_search::SearchRequest{.query = "template <class allocator>"});
  auto candidates = index.candidate_file_ids(query);
  ASSERT_TRUE(candidates);
  std::vector<std::string> paths;
  // Candidate ids are positions in the index's document table. Paths are collected in the order
  // the ids come out, and the comparison below depends on that order.
  for (std::uint32_t id : *candidates) paths.push_back(index.documents.at(id).path);
  EXPECT_EQ(paths, (std::vector<std::string>{"long_s.hpp", "plain.hpp"}));
  EXPECT_EQ(result("search_index/status", R"({"workspace":")" + work_.string() + R"("})").at("status").at("state"),
            Json("ready"));
}

// A catalogue written by hand: one group of three items.
dc::DiscoveryCatalog sample_catalog() {
  dc::DiscoveryCatalog catalog;
  catalog.id = "kelvo";
  catalog.title = "Capabilities";
  dc::DiscoveryCatalogGroup group;
  group.id = "tools:builtin";
  group.catalog_id = "kelvo";
  group.title = "Tools";
  // The order counts: the lines after the loop reach the items by position, 0 for read and 2 for
  // escape. Item 1, grep, stays without a schema.
  for (const char* id : {"tool:read", "tool:grep", "tool:escape"}) {
    dc::DiscoveryCatalogItem item;
    item.id = id;
    item.group_id = group.id;
    // Cuts off the five characters of "tool:", so "tool:read" gets the name "read" and the title
    // "The read Tool".
    item.name = std::string(id).substr(5);
    item.title = "The " + item.name + " Tool";
    group.items.push_back(std::move(item));
  }
  // Only this item has tags, which is why a search for both words finds it alone.
  group.items[0].tags = {"file", "reader"};
  // The schema is optional and has to be given a value before its `uri` can be set.
  group.items[0].schema = dc::DiscoverySchemaReference{};
  group.items[0].schema->uri = "tools/read.md";
  group.items[2].schema = dc::DiscoverySchemaReference{};
  // The two dots sit inside a file name, yet they are enough for the read to be refused as leaving
  // the catalogue.
  group.items[2].schema->uri = "tools/a..b.md";
  catalog.groups.push_back(std::move(group));
  return catalog;
}

TEST_F(IndexMethodsTest, DiscoveryBrowsesAHandWrittenCatalogue) {
  const fs::path root = dir_ / "catalog";
  // With an index.json in place the server serves this catalogue instead of building its own,
  // which keeps the counts below exact.
  write_text(root / "index.json", kelvo_base::to_json_string(sample_catalog()));
  std::string lines;
  // 250 numbered lines make two full pages of 100 and a last one of 50, and each line's text tells
  // where a page begins.
  for (int i = 1; i <= 250; ++i) lines += "line " + std::to_string(i) + "\n";
  write_text(root / "tools" / "read.md", lines);

  // As with index/search, a limit of 0 does not mean none: the one group is returned.
  auto groups = result("discovery/groups", R"({"limit":0})");
  EXPECT_EQ(groups.at("catalogId"), Json("kelvo"));
  ASSERT_EQ(groups.at("groups").size(), 1u);

  // Matching ignores case and the outer spaces, while the reply repeats the query unchanged.
  auto found = result("discovery/search", R"({"query":"  FILE READER "})");
  EXPECT_EQ(found.at("query"), Json("  FILE READER "));  // as sent
  ASSERT_EQ(found.at("items").size(), 1u);
  EXPECT_EQ(found.at("items").get_array()[0].at("id"), Json("tool:read"));
  // All three ids contain "tool", so it is the limit that brings the result down to 2.
  EXPECT_EQ(result("discovery/search", R"({"query":"tool","limit":2})").at("items").size(), 2u);
  EXPECT_EQ(kelvo_base::to_json_string(method("discovery/search", R"({"query":"   "})").at("error")),
            R"({"code":-32602,"message":"discovery/search requires query"})");

  // Reading promotes the item unless told otherwise. `promote` is false here so that the check for
  // a missing promotions file further down holds.
  auto first = result("discovery/read", R"({"itemId":"tool:read","promote":false})").at("page");
  EXPECT_EQ(first.at("endLine"), Json(100));
  EXPECT_EQ(first.at("truncated"), Json(true));
  auto last = result("discovery/read", R"({"itemId":"tool:read","promote":false,"startLine":201})").at("page");
  EXPECT_EQ(last.at("text").get_string().substr(0, 8), "line 201");
  EXPECT_EQ(last.at("endLine"), Json(250));
  EXPECT_EQ(last.at("truncated"), Json(false));
  // An item without a schema reads as a fixed sentence, not as an error.
  auto plain = result("discovery/read", R"({"itemId":"tool:grep","promote":false})").at("page");
  EXPECT_EQ(plain.at("text"), Json("item has no detailed schema or instruction file"));
  EXPECT_EQ(kelvo_base::to_json_string(method("discovery/read", R"({"itemId":"tool:escape"})").at("error")),
            R"({"code":-32602,"message":"discovery schema path escapes catalog root"})");
  EXPECT_EQ(method("discovery/read", R"({"itemId":"tool:none"})").at("error").at("message"),
            Json("discovery item not found: tool:none"));
  // The two failed reads above did not switch promotion off, so this also shows that a read that
  // fails records nothing.
  EXPECT_FALSE(fs::exists(dir_ / "state-dir" / "discovery" / "promotions.json"));

  write_text(root / "index.json", "{not json");
  // Both methods need the catalogue and get the same parameters. The code -32000 shows that the
  // damaged file stopped them, not a complaint about the parameters.
  for (const char* name : {"discovery/groups", "discovery/promote"}) {
    auto error = method(name, R"({"itemId":"tool:read","threadId":"t"})").at("error");
    EXPECT_EQ(error.at("code"), Json(-32000)) << name;
    EXPECT_TRUE(error.find("data")) << name;
  }
  // Refresh does not depend on the old index.json being readable: it replaces the damaged file and
  // lists it first among those written.
  auto rebuilt = result("discovery/refresh");
  EXPECT_EQ(rebuilt.at("catalogRoot"), Json(root.string()));
  EXPECT_EQ(rebuilt.at("writtenFiles").get_array()[0], Json((root / "index.json").string()));
  // Parsing the file again shows that what was written is a complete catalogue.
  EXPECT_NO_THROW(kelvo_base::from_json_text<dc::DiscoveryCatalog>(kelvo_base::read_file(root / "index.json")));
}

TEST_F(IndexMethodsTest, TheWorkspacesImportableWorkflowsJoinTheBuiltCatalogue) {
  // Two kinds of importable file, an instruction file at the top and a command in its own folder.
  // They end up in two different groups.
  write_text(work_ / "AGENTS.md", "Always run the linter first.\n");
  write_text(work_ / ".claude" / "commands" / "review.md", "Review the diff.\n");

  // No index.json yet: the catalogue is built, imports included.
  auto groups = result("discovery/groups").at("groups");
  std::vector<std::string> ids;
  for (const auto& g : groups.get_array()) ids.push_back(g.at("id").get_string());
  // Looks for the two import groups by id and ignores the others, since the built catalogue may
  // hold more.
  for (const char* id : {"workflow-imports:workflow-imports", "workflow-imports:commands"}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
  // The lower-case query finds AGENTS.md, and the item's `source` records which file it came from.
  auto found = result("discovery/search", R"({"query":"agents.md"})").at("items");
  ASSERT_EQ(found.size(), 1u) << kelvo_base::to_json_string(found);
  const auto& item = found.get_array()[0];
  EXPECT_EQ(item.at("source").at("kind"), Json("workflowImports"));
  EXPECT_EQ(item.at("source").at("origin"), Json("AGENTS.md"));

  // The item's id is taken from the search result, as a client would do. The page then holds the
  // imported file's own text.
  auto read = result("discovery/read",
                     R"({"itemId":")" + item.at("id").get_string() + R"(","promote":false})").at("page");
  EXPECT_NE(read.at("text").get_string().find("Always run the linter first."), std::string::npos)
      << kelvo_base::to_json_string(read);

  // A file that goes away leaves the catalogue at the next refresh.
  fs::remove(work_ / "AGENTS.md");
  // The refresh is needed because an index.json, once written, is served as it stands.
  result("discovery/refresh");
  EXPECT_EQ(result("discovery/search", R"({"query":"agents.md"})").at("items").size(), 0u);
}

TEST_F(IndexMethodsTest, PromotionsAreCreatedReusedListedAndCleared) {
  write_text(dir_ / "catalog" / "index.json", kelvo_base::to_json_string(sample_catalog()));
  // Subscribed before the first promotion, so the list of events below is complete from the start.
  auto events = server_->runtime()->subscribe_events();
  auto first = result("discovery/promote", R"({"itemId":"tool:grep","threadId":"t1","turnId":"u1"})").at("record");
  EXPECT_EQ(first.at("promotion"), Json("promoted"));
  EXPECT_EQ(first.at("cacheStatus"), Json("warm"));
  EXPECT_EQ(first.at("reusedCount"), Json(0));
  // The same item and thread find the existing record: its count goes from 0 to 1 and the state
  // from "warm" to "hit". This request names no turn, so the reply has no `turnId`, not the
  // earlier "u1".
  auto again = result("discovery/promote", R"({"itemId":"tool:grep","threadId":"t1"})").at("record");
  EXPECT_EQ(again.at("promotion"), Json("reused"));
  EXPECT_EQ(again.at("cacheStatus"), Json("hit"));
  EXPECT_EQ(again.at("reusedCount"), Json(1));
  EXPECT_EQ(again.find("turnId"), nullptr);
  // A read promotes into the default thread and turn.
  EXPECT_EQ(result("discovery/read", R"({"itemId":"tool:grep"})").at("promoted"), Json(true));
  // A different item in a different thread, so the list can be filtered by thread and cleared by
  // item with different results.
  result("discovery/promote", R"({"itemId":"tool:read","threadId":"t2"})");

  std::vector<std::string> kinds;
  while (auto got = loop_.block_on(events.recv_for(std::chrono::milliseconds(50)))) {
    if (!got->has_value()) break;
    // `rfind` with position 0 tests for a prefix. Events of other kinds are skipped, so they
    // cannot upset the exact list below.
    if (got->value().kind.rfind("discovery/", 0) == 0) kinds.push_back(got->value().kind);
  }
  // Four calls give five events, because the read reports both the reading and the promotion it
  // causes. That promotion is new, not reused: the read runs under another thread id than "t1".
  EXPECT_EQ(kinds, (std::vector<std::string>{"discovery/itemPromoted", "discovery/promotionReused",
                                             "discovery/itemRead", "discovery/itemPromoted",
                                             "discovery/itemPromoted"}));

  auto all = result("discovery/promoted/list").at("records");
  // Three records, since reuse adds none: grep in "t1", grep from the read, and read in "t2". The
  // read's record is second, in order of creation.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.get_array()[1].at("threadId"), Json("app-server"));
  EXPECT_EQ(all.get_array()[1].at("turnId"), Json("discovery-read"));
  EXPECT_EQ(result("discovery/promoted/list", R"({"threadId":"t2"})").at("records").size(), 1u);
  EXPECT_EQ(result("discovery/promoted/list", R"({"threadId":"zz"})").at("records").size(), 0u);
  // Clearing by item goes across threads. Both grep records go, "t1" and "app-server", and the one
  // for tool:read remains.
  EXPECT_EQ(result("discovery/promoted/clear", R"({"itemId":"tool:grep"})").at("cleared"), Json(2));
  EXPECT_EQ(result("discovery/promoted/list").at("records").size(), 1u);
  EXPECT_EQ(method("discovery/promote", R"({"itemId":"nope","threadId":"t"})").at("error").at("message"),
            Json("discovery item not found: nope"));

  // A damaged file is never overwritten by a change, but clearing
  // everything resets it.
  const fs::path file = dir_ / "state-dir" / "discovery" / "promotions.json";
  write_text(file, "[oops");
  // The item exists in the catalogue, so the error can only come from the damaged promotions file.
  EXPECT_EQ(method("discovery/promote", R"({"itemId":"tool:read","threadId":"t"})").at("error").at("code"),
            Json(-32000));
  // Clearing one thread has to keep the other records, so it needs a readable file and fails
  // without one.
  EXPECT_EQ(method("discovery/promoted/clear", R"({"threadId":"t"})").at("error").at("code"), Json(-32000));
  EXPECT_EQ(kelvo_base::read_file(file), "[oops");
  // Without a filter there is nothing to keep. The count is 0 because no record could be read, and
  // the list works again afterwards.
  EXPECT_EQ(result("discovery/promoted/clear").at("cleared"), Json(0));
  EXPECT_EQ(result("discovery/promoted/list").at("records").size(), 0u);
}

}  // namespace
}  // namespace kelvo_app_server::testing
