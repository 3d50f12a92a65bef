/*
 * Runs the discovery tools against a catalogue written to disk and checks their text, their result
 * data and the promotion records they leave behind. The tools find their directories through
 * environment variables, so the fixture saves and clears these, points two of them at temporary
 * directories and puts the old values back at the end. Most tests call write_catalog() first; the
 * ones about roots and broken catalogues do without it. One test holds a catalogue build open on a
 * second thread to show that a waiting listing does not occupy the runtime's only worker.
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "kelvo_base/async.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tools/search/discovery_tools.hpp"
#include "tool_fixture.hpp"

namespace kelvo_tools::testing {
namespace {

namespace d = kelvo_api::discovery;
using kelvo_base::Json;

// The variables the root lookup is tested with. saved_ is indexed in step with this array, so both
// loops must walk it in the same order.
const char* const kVariables[] = {"KELVO_DISCOVERY_CATALOG_DIR", "KELVO_DISCOVERY_STATE_DIR", "KELVO_CONFIG_DIR",
                                  "KELVO_DATA_DIR", "HOME"};

// The environment belongs to the whole process, so tests using this fixture must not run in
// parallel threads of one process.
class DiscoveryToolsTest : public ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
      // Saved before it is cleared, as the pointer from getenv may not survive a change to the
      // environment. Clearing keeps the developer's own settings out of the results.
      if (const char* value = std::getenv(kVariables[i])) saved_[i] = value;
      ::unsetenv(kVariables[i]);
    }
    catalog_dir_ = base_ / "catalog";
    state_dir_ = base_ / "state";
    ::setenv("KELVO_DISCOVERY_CATALOG_DIR", catalog_dir_.c_str(), 1);
    ::setenv("KELVO_DISCOVERY_STATE_DIR", state_dir_.c_str(), 1);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
      // An empty optional means the variable was not set before, so it is removed again rather
      // than set to an empty string.
      if (saved_[i]) {
        ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
    ToolFixture::TearDown();
  }

  // Leaves status and promotion at their defaults, which the summary lines show as
  // Available/NotPromoted. Without a schema_uri the item has no document to read.
  static d::DiscoveryCatalogItem item(std::string id, std::string title, std::optional<std::string> description,
                                      std::optional<std::string> schema_uri = std::nullopt) {
    d::DiscoveryCatalogItem it;
    it.id = std::move(id);
    it.group_id = "tools:core";
    it.source.id = "core";
    it.source.display_name = "core";
    it.name = it.id;
    it.title = std::move(title);
    it.description = std::move(description);
    if (schema_uri) {
      d::DiscoverySchemaReference schema;
      schema.format = d::DiscoverySchemaFormat::Markdown;
      schema.uri = *schema_uri;
      it.schema = schema;
    }
    return it;
  }

  void write_catalog() {
    d::DiscoveryCatalog catalog;
    catalog.id = "default";
    catalog.title = "Catalog";
    // Stored as given and not derived from the groups: the four items below are all visible, and
    // the list tool still reports 3 hidden.
    catalog.hidden_item_count = 3;
    d::DiscoveryCatalogGroup first;
    first.id = "tools:core";
    first.title = "core";
    // The formatter has no description, so its summary line has to fall back on the title.
    first.items = {item("tool.git_log", "Git Log", "Show history"), item("tool.fmt", "Formatter", std::nullopt)};
    first.items[1].status = d::DiscoveryItemStatus::AuthRequired;
    first.items[1].promotion = d::DiscoveryPromotionState::WarmCacheHit;
    first.items[1].tags = {"style", "Ünicode"};
    d::DiscoveryCatalogGroup second;
    second.id = "skills:doc";
    second.title = "doc";
    // Schema paths are relative to the catalogue directory; the second one climbs out of it and
    // must be refused when read.
    second.items = {item("skill.docs", "Docs", "Write docs", "skills/docs.md"),
                    item("skill.bad", "Bad", "escapes", "../secret.md")};
    catalog.groups = {first, second};
    write_at(catalog_dir_ / "index.json", kelvo_base::to_json_string(catalog));
    std::string doc;
    // Lines end in CR LF so that the tests see the carriage return removed from the pages.
    for (int i = 1; i <= 10; ++i) doc += "line " + std::to_string(i) + "\r\n";
    write_at(catalog_dir_ / "skills" / "docs.md", doc);
  }
  static void write_at(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Returns the value as JSON text, so strings keep their quotes, and "<absent>" sets a missing
  // key apart from a null.
  static std::string meta(const Outcome& out, const char* key) {
    const Json* value = out.result.data.find(key);
    return value == nullptr ? "<absent>" : kelvo_base::to_json_string(*value);
  }
  // Reads the file the tools wrote instead of asking them, so it shows what was really stored. It
  // needs an earlier promotion, or there is no file to read.
  std::vector<d::DiscoveryPromotionRecord> promotions() const {
    return kelvo_base::from_json_text<std::vector<d::DiscoveryPromotionRecord>>(
        kelvo_base::read_file(state_dir_ / "discovery" / "promotions.json"));
  }

  fs::path catalog_dir_;
  fs::path state_dir_;
  std::optional<std::string> saved_[std::size(kVariables)];
};

TEST_F(DiscoveryToolsTest, RootsFollowTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string catalog;
    std::string state;
  };
  // From strongest to weakest: the two discovery variables, the config directory, the data
  // directory, then HOME with .kelvo added. Except for its own variable, the state directory lies
  // under threads/ of the same base, so /k gives /k/discovery and /k/threads/discovery-state.
  const Case cases[] = {
      {{{"KELVO_DISCOVERY_CATALOG_DIR", "/c"}, {"KELVO_DISCOVERY_STATE_DIR", "/s"}, {"KELVO_CONFIG_DIR", "/k"}},
       "/c",
       "/s"},
      {{{"KELVO_CONFIG_DIR", "/k"}, {"KELVO_DATA_DIR", "/d"}, {"HOME", "/h"}},
       "/k/discovery",
       "/k/threads/discovery-state"},
      {{{"KELVO_DATA_DIR", "/d"}}, "/d/discovery", "/d/threads/discovery-state"},
      {{{"HOME", "/h"}}, "/h/.kelvo/discovery", "/h/.kelvo/threads/discovery-state"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case set, or a stronger variable left over would hide the weaker
    // one under test. TearDown restores the saved values.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    EXPECT_EQ(discovery::catalog_root().string(), c.catalog);
    EXPECT_EQ(discovery::state_root().string(), c.state);
  }
}

TEST_F(DiscoveryToolsTest, MissingOrBrokenCatalog) {
  // A catalogue that was never built is an ordinary answer, not an error: the text tells the
  // caller to go on without discovery instead of retrying.
  Outcome out = call("discovery.read", R"({"item_id":"x"})");
  ASSERT_FALSE(out.failed()) << out.error;
  EXPECT_EQ(out.result.output, "Discovery catalog is unavailable: " + (catalog_dir_ / "index.json").string() +
                                   " has not been initialized. Do not retry discovery in this session. Use already "
                                   "exposed tools and read supplied skill files directly. Restart Kelvo to "
                                   "initialize the catalog.");
  EXPECT_EQ(kelvo_base::to_json_string(out.result.data), R"({"catalogAvailable":false,"retrieval_mode":"promotion"})");
  EXPECT_FALSE(out.result.is_error);
  // The same answer from search carries the mode "discovery", where read gives "promotion".
  EXPECT_EQ(meta(call("discovery.search", R"({"query":"x"})"), "retrieval_mode"), "\"discovery\"");

  // An empty file exists but is not valid JSON, so it counts as invalid and not as missing.
  write_at(catalog_dir_ / "index.json", "");
  EXPECT_EQ(call("discovery.list", "{}").error, "invalid discovery catalog " + (catalog_dir_ / "index.json").string());
  fs::remove(catalog_dir_ / "index.json");
  // A directory in place of the file exists but cannot be read as one, which brings out the third
  // message, for a failed read.
  fs::create_directories(catalog_dir_ / "index.json");
  EXPECT_EQ(call("discovery.list", "{}").error,
            "could not read discovery catalog " + (catalog_dir_ / "index.json").string());
}

TEST_F(DiscoveryToolsTest, ListAndSearchRenderSummaryLines) {
  write_catalog();
  Outcome out = call("discovery.list", "{}");
  EXPECT_EQ(out.result.output,
            "- tool.git_log [core Available/NotPromoted] Show history\n"
            "- tool.fmt [core AuthRequired/WarmCacheHit] Formatter\n"
            "- skill.docs [core Available/NotPromoted] Write docs\n"
            "- skill.bad [core Available/NotPromoted] escapes");
  EXPECT_EQ(meta(out, "groupCount"), "2");
  EXPECT_EQ(meta(out, "hiddenItemCount"), "3");
  // A limit of 0 is raised to 1 instead of giving an empty list.
  EXPECT_EQ(meta(call("discovery.list", R"({"limit":0})"), "items"),
            R"(["- tool.git_log [core Available/NotPromoted] Show history"])");

  out = call("discovery.search", R"({"query":"  Git  "})");
  // The query is trimmed and lower-cased before matching, and the result reports it in that form.
  EXPECT_EQ(meta(out, "query"), "\"git\"");
  EXPECT_EQ(out.result.output, "- tool.git_log [core Available/NotPromoted] Show history");
  // Fields are searched as one text joined by line feeds; non-ASCII keeps its case.
  EXPECT_EQ(meta(call("discovery.search", R"({"query":"log\nshow"})"), "matches"),
            R"(["- tool.git_log [core Available/NotPromoted] Show history"])");
  EXPECT_EQ(meta(call("discovery.search", R"({"query":"Ünicode"})"), "matches"),
            R"(["- tool.fmt [core AuthRequired/WarmCacheHit] Formatter"])");
  EXPECT_EQ(call("discovery.search", R"({"query":"ünicode"})").result.output,
            "no discovery items matched \"ünicode\"");
  // Blank text is empty once trimmed and gets its own message, different from that of a missing
  // field.
  EXPECT_EQ(call("discovery.search", R"({"query":"   "})").error, "query is required");
  EXPECT_EQ(call("discovery.search", "{}").error, "missing field `query`");
}

// A listing that waits for the start-up build of the catalogue waits off the
// workers: the only worker of a runtime goes on running other tasks.
TEST_F(DiscoveryToolsTest, WaitingForTheStartUpBuildLeavesTheWorkerFree) {
  write_catalog();
  // The executor is taken from the registry so that the listing can be spawned on the one-worker
  // runtime made below and left waiting there.
  auto executor = registry_.get("discovery.list");
  ASSERT_NE(executor, nullptr);
  kelvo_api::tools::ToolCall c;
  c.id = "call-1";
  c.name = "discovery.list";
  c.raw_arguments = "{}";
  c.arguments = Json::object();
  // Atomic because the builder thread clears it while a task on the runtime reads it.
  std::atomic<bool> building{true};
  std::mutex mutex;
  std::condition_variable asked;
  bool done = false;
  // Must come before the listing is spawned, or the listing would find no build to wait for.
  d::catalog_rebuild_started();
  // Ends the build when the test is done with it, or after a while if the
  // worker is held (the test then fails instead of hanging).
  std::thread builder([&] {
    std::unique_lock lock(mutex);
    // The predicate copes with spurious wake-ups and with a notification sent before the wait
    // began.
    asked.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    // Cleared before the build is declared finished, so a task that reads true has surely run
    // while the build was still open.
    building = false;
    d::catalog_rebuild_finished();
  });
  kelvo_base::Runtime one{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  auto listing = kelvo_base::spawn(one, executor->execute(c, context()));
  // The flag is passed as a parameter, which is copied into the coroutine's frame; a capture would
  // live in the lambda object instead.
  const bool ran_during_build = one.block_on([](std::atomic<bool>* building) -> kelvo_base::Task<bool> {
    co_await kelvo_base::yield_now();  // behind the listing
    co_return building->load();
  }(&building));
  {
    // Set under the mutex, so the builder cannot check the old value, miss the notification and
    // sleep until its ten seconds are over.
    std::lock_guard lock(mutex);
    done = true;
  }
  asked.notify_all();
  // A std::thread that is destroyed while still joinable ends the program, so it is joined before
  // the results are checked.
  builder.join();
  EXPECT_TRUE(ran_during_build);
  // The listing can finish now and must show the real catalogue with both groups.
  EXPECT_EQ(meta(Outcome{listing.join_blocking(), ""}, "groupCount"), "2");
}

TEST_F(DiscoveryToolsTest, ReadPagesAndRecordsPromotions) {
  write_catalog();
  Outcome out = call("discovery.read", R"({"item_id":"skill.docs","start_line":3,"limit":4})");
  ASSERT_FALSE(out.failed()) << out.error;
  EXPECT_EQ(out.result.output,
            "- skill.docs [core Available/NotPromoted] Write docs\npromotion: recorded for this thread\n"
            "line 3\nline 4\nline 5\nline 6");
  EXPECT_EQ(meta(out, "page"),
            R"({"text":"line 3\nline 4\nline 5\nline 6","startLine":3,"endLine":6,"totalLines":10,"truncated":true})");
  EXPECT_EQ(meta(out, "promoted"), "true");
  EXPECT_EQ(meta(call("discovery.read", R"({"item_id":"skill.docs","start_line":3,"limit":8})"), "page"),
            R"({"text":"line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10","startLine":3,)"
            R"("endLine":10,"totalLines":10,"truncated":false})");
  auto records = promotions();
  // Both reads promoted the same item in the same thread: the second updates the first one's
  // record to Reused, with a count of 1, instead of adding another.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].reused_count, 1u);
  EXPECT_EQ(records[0].promotion, d::DiscoveryPromotionState::Reused);
  EXPECT_EQ(records[0].cache_status, d::DiscoveryCacheStatus::Hit);

  // A start line of 0 is accepted. The new thread and item get a record of their own, in the state
  // Promoted.
  EXPECT_FALSE(call("discovery.read", R"({"item_id":"tool.fmt","start_line":0})", context("thread-2")).failed());
  records = promotions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].thread_id, "thread-2");
  EXPECT_EQ(records[1].promotion, d::DiscoveryPromotionState::Promoted);

  out = call("discovery.read", R"({"item_id":"tool.git_log","promote":false,"start_line":5})");
  EXPECT_EQ(out.result.output,
            "- tool.git_log [core Available/NotPromoted] Show history\npromotion: skipped\n"
            "item has no detailed schema or instruction file");
  EXPECT_EQ(meta(out, "page"),
            R"({"text":"item has no detailed schema or instruction file","startLine":1,"endLine":1,)"
            R"("totalLines":1,"truncated":false})");
  EXPECT_EQ(meta(out, "promoted"), "false");
  EXPECT_EQ(promotions().size(), 2u);

  out = call("discovery.read", R"({"item_id":"skill.docs","start_line":40,"promote":false})");
  // A start past the end is not an error: the text is empty, startLine stays 40 and endLine stops
  // at 10, so endLine can be smaller than startLine.
  EXPECT_EQ(meta(out, "page"), R"({"text":"","startLine":40,"endLine":10,"totalLines":10,"truncated":false})");

  EXPECT_EQ(call("discovery.read", R"({"item_id":"skill.bad"})").error, "discovery schema path escapes catalog root");
  // Ids are compared with their case, unlike search queries.
  EXPECT_EQ(call("discovery.read", R"({"item_id":"SKILL.DOCS"})").error, "discovery item not found: SKILL.DOCS");

  // A promotions file that does not parse fails the call and stays as it was.
  write_at(state_dir_ / "discovery" / "promotions.json", "{broken");
  EXPECT_NE(call("discovery.read", R"({"item_id":"skill.docs"})").error, "");
  EXPECT_EQ(kelvo_base::read_file(state_dir_ / "discovery" / "promotions.json"), "{broken");
}

}  // namespace
}  // namespace kelvo_tools::testing
