// The memory methods over a fake store and fake embedding providers: the
// limits handed to the store, read-back before the events, update keeping
// what it should, deletes, recall citations and the provider selection in
// config.toml.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "app_server_fixture.hpp"
#include "kelvo_api/embeddings.hpp"
#include "kelvo_api/memory_store.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace fs = std::filesystem;
namespace mem = kelvo_api::memory;
namespace emb = kelvo_api::embeddings;
namespace sm = service_methods;
using kelvo_base::Json;

// In-memory store that both answers the methods and records what they asked for. The tests read
// and set its public fields directly, between calls that block_on has run to their end. The lock
// is held only inside bodies without a co_await, so it is never kept across a suspension.
class FakeStore final : public mem::MemoryStore {
 public:
  std::string id() const override { return "fake"; }
  kelvo_base::Task<std::string> save(mem::MemoryRecord record) override {
    std::lock_guard lock(mutex_);
    // Thrown inside the coroutine, so it reaches whoever awaits the save; the tests expect its
    // text back unchanged as the error message.
    if (fail_saves) throw kelvo_base::Error("disk full");
    // A record that brings an id keeps it and replaces the stored one, which is how an update
    // lands. Otherwise ids run m1, m2 and so on. The argument of value_or is evaluated either way,
    // so next_ also advances on updates.
    std::string id = record.id.value_or("m" + std::to_string(++next_));
    record.id = id;
    // With hide_saved set the caller still gets an id, but a later get finds nothing under it.
    if (!hide_saved) records[id] = std::move(record);
    co_return id;
  }
  kelvo_base::Task<std::optional<mem::MemoryRecord>> get(std::string id) override {
    std::lock_guard lock(mutex_);
    auto it = records.find(id);
    // Hands out a copy, so the caller's changes reach the map only through save.
    co_return it == records.end() ? std::nullopt : std::optional<mem::MemoryRecord>(it->second);
  }
  kelvo_base::Task<std::vector<mem::MemorySearchResult>> query(mem::MemoryQuery query) override {
    std::lock_guard lock(mutex_);
    // Kept whole, so a test can check the limit, the provider and include_global that arrived. The
    // answer is the prepared hits, whatever the query says.
    queries.push_back(query);
    co_return hits;
  }
  kelvo_base::Task<void> delete_memory(std::string id) override {
    std::lock_guard lock(mutex_);
    // Erasing an unknown id does nothing and the method returns no result, so a "deleted" answer
    // of false has to be worked out by the caller.
    records.erase(id);
    co_return;
  }
  // Only the limit matters here: the scope is ignored and the list is empty even when records
  // exist.
  kelvo_base::Task<std::vector<mem::MemoryRecord>> list(std::optional<mem::MemoryScope>, std::uint64_t limit) override {
    std::lock_guard lock(mutex_);
    limits.push_back(limit);
    co_return std::vector<mem::MemoryRecord>{};
  }

  std::map<std::string, mem::MemoryRecord> records;
  std::vector<mem::MemoryQuery> queries;
  std::vector<std::uint64_t> limits;
  std::vector<mem::MemorySearchResult> hits;
  bool fail_saves = false;
  bool hide_saved = false;

 private:
  std::mutex mutex_;
  int next_ = 0;
};

// Gives out the same store on each call, so switches the test sets through its own pointer take
// effect in the methods.
class FakeStoreFactory final : public mem::MemoryStoreFactory {
 public:
  explicit FakeStoreFactory(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {}
  std::string id() const override { return "fake"; }
  std::shared_ptr<mem::MemoryStore> store() const override { return store_; }

 private:
  std::shared_ptr<FakeStore> store_;
};

// Provider of which only the descriptor carries information: embed returns no vectors, whatever
// the texts.
class FakeEmbedder final : public emb::EmbeddingProvider {
 public:
  FakeEmbedder(std::string id, std::vector<std::string> models) : id_(std::move(id)), models_(std::move(models)) {}
  emb::EmbeddingProviderDescriptor descriptor() const override {
    // The first model is the default. Without models the default is an empty string and the model
    // list stays empty; models_[0] in the loop below is then not reached.
    emb::EmbeddingProviderDescriptor d{id_, id_ + " name", models_.empty() ? "" : models_[0], {}};
    for (const auto& m : models_) d.models.push_back({m, 8, m == models_[0]});
    return d;
  }
  kelvo_base::Task<std::vector<std::vector<float>>> embed(std::string, std::vector<std::string>) const override {
    co_return std::vector<std::vector<float>>{};
  }

 private:
  std::string id_;
  std::vector<std::string> models_;
};

// Sets the text alone, so the other fields keep their defaults and the tests can see which limit
// those lead to.
sm::MemoryQueryParams query(std::string text) {
  sm::MemoryQueryParams params;
  params.text = std::move(text);
  return params;
}

Json tagged(const std::string& tag) {
  Json metadata = Json::object();
  metadata["tag"] = tag;
  return metadata;
}

// Calls the service methods directly on a MemoryServices value, with no server in between. The
// store is reachable both through its factory in services_ and through store_.
class MemoryMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config folder is a scratch one, so a provider selection is written there and each test
    // starts without a config.toml. TearDown unsets the variable before it removes the folder.
    dir_ = scratch_folder("mem");
    ::setenv("KELVO_CONFIG_DIR", dir_.c_str(), 1);
    store_ = std::make_shared<FakeStore>();
    services_.stores.push_back(std::make_shared<FakeStoreFactory>(store_));
    services_.embedders.push_back(std::make_shared<FakeEmbedder>("local", std::vector<std::string>{"mini", "max"}));
    services_.embedders.push_back(std::make_shared<FakeEmbedder>("empty", std::vector<std::string>{}));
    // Events are kept in order as the kind, a space and the payload, for example: memory/deleted
    // {"memory_id":"m1"...}. That lets a test compare a prefix and leave the rest of the payload
    // open.
    services_.emit = [this](kelvo_api::events::KelvoEvent event) -> kelvo_base::Task<void> {
      events_.push_back(std::string(event.kind()) + " " + kelvo_base::to_json_string(event.payload_json()));
      co_return;
    };
    services_.write_back = true;
  }
  void TearDown() override {
    ::unsetenv("KELVO_CONFIG_DIR");
    fs::remove_all(dir_);
  }

  // Runs the task to its end and unwraps the answer. An error is recorded as a failure without
  // stopping the test, and a default Json comes back, so a later at() on it may fail as well.
  template <class Task>
  Json ok(Task task) {
    MethodOutcome outcome = loop_.block_on(std::move(task));
    if (auto* error = std::get_if<JsonRpcError>(&outcome)) ADD_FAILURE() << error->message;
    return std::holds_alternative<Json>(outcome) ? std::get<Json>(outcome) : Json();
  }
  // The reverse of ok(): an answer where an error was expected fails the test and gives a default
  // JsonRpcError.
  template <class Task>
  JsonRpcError fails(Task task) {
    MethodOutcome outcome = loop_.block_on(std::move(task));
    if (std::holds_alternative<Json>(outcome)) {
      ADD_FAILURE() << "answered " << kelvo_base::to_json_string(std::get<Json>(outcome));
      return {};
    }
    return std::get<JsonRpcError>(outcome);
  }
  std::string save(const std::string& text, Json metadata = Json()) {
    return ok(sm::memory_save(services_, {mem::memory_scope::Global{}, text, std::move(metadata)}))
        .at("memoryId")
        .get_string();
  }

  kelvo_base::Runtime loop_;
  fs::path dir_;
  std::shared_ptr<FakeStore> store_;
  sm::MemoryServices services_;
  std::vector<std::string> events_;
};

TEST_F(MemoryMethodsTest, WithoutAStoreOnlyTheProviderMethodsWork) {
  // Only the stores go; both embedders stay registered, which is what the provider methods need.
  services_.stores.clear();
  const JsonRpcError error = fails(sm::memory_list(services_, {}));
  EXPECT_EQ(error.code, -32000);
  EXPECT_EQ(error.message, "No memory store is registered");
  EXPECT_FALSE(error.data);
  EXPECT_EQ(fails(sm::memory_query(services_, query("q"))).message, "No memory store is registered");
  // With no [memories] table (and no config.toml at all): the defaults.
  EXPECT_EQ(kelvo_base::to_json_string(ok(sm::memory_provider_list(services_)).at("selected")),
            R"({"providerId":"openai","model":"text-embedding-3-large"})");
  EXPECT_EQ(kelvo_base::to_json_string(ok(sm::memory_provider_set(services_, {"local", "max"}))),
            R"({"providerId":"local","model":"max"})");
  // The one event comes from the provider change. The two refusals and the provider listing
  // announced nothing.
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(MemoryMethodsTest, DefaultLimitsReachTheStoreUnchanged) {
  ok(sm::memory_list(services_, {}));
  ok(sm::memory_list(services_, {std::nullopt, 5000}));
  ok(sm::memory_query(services_, query("q")));
  ok(sm::memory_recall_preview(services_, {"t", "u", std::nullopt, "q", std::nullopt, false}));
  // In call order: 50 is the default when no limit is given, and 5000 passes without being capped.
  EXPECT_EQ(store_->limits, (std::vector<std::uint64_t>{50, 5000}));
  // Both the plain query and the recall preview end in the store's query, with defaults of 10 and
  // 5.
  ASSERT_EQ(store_->queries.size(), 2u);
  EXPECT_EQ(store_->queries[0].limit, 10u);
  EXPECT_EQ(store_->queries[1].limit, 5u);
  // No embedder called "openai" is registered in this fixture: the default selection is handed on
  // without being checked against the list.
  EXPECT_EQ(store_->queries[0].provider.provider_id, "openai");
}

TEST_F(MemoryMethodsTest, SaveUpdateAndDeleteAnnounceWhatTheStoreHolds) {
  const std::string id = save("first", tagged("keep"));
  EXPECT_EQ(id, "m1");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].starts_with("memory/saved {\"memory\":{\"id\":\"m1\"")) << events_[0];

  // A saved record the store cannot give back is announced by nobody.
  store_->hide_saved = true;
  // The save itself succeeds and returns an id. The event is left out because the record cannot be
  // read back.
  save("ghost");
  EXPECT_EQ(events_.size(), 1u);
  store_->hide_saved = false;

  // Update without metadata keeps it, with the scope and creation time.
  const auto before = store_->records.at(id);
  EXPECT_EQ(ok(sm::memory_update(services_, {id, "second", std::nullopt})).at("memoryId").get_string(), id);
  // "before" is a copy while "after" refers to the map entry itself, so the two can differ once
  // the update has replaced the record.
  const auto& after = store_->records.at(id);
  EXPECT_EQ(after.text, "second");
  EXPECT_EQ(after.metadata, before.metadata);
  EXPECT_EQ(after.created_at, before.created_at);
  // Metadata that is given replaces the old value: the tag goes from "keep" to "new".
  ok(sm::memory_update(services_, {id, "third", tagged("new")}));
  EXPECT_EQ(store_->records.at(id).metadata.at("tag").get_string(), "new");
  EXPECT_TRUE(events_.back().starts_with("memory/updated ")) << events_.back();

  // The quote inside the id checks that the message escapes it. An unknown id is reported as
  // invalid params (-32602), unlike a failing store, which gives -32000.
  const JsonRpcError unknown = fails(sm::memory_update(services_, {"no\"pe", "x", std::nullopt}));
  EXPECT_EQ(unknown.code, -32602);
  EXPECT_EQ(unknown.message, "unknown memory \"no\\\"pe\"");
  // The refused update created no record, and "ghost" was never put in the map, so only the first
  // one is left.
  EXPECT_EQ(store_->records.size(), 1u);

  const std::size_t announced = events_.size();
  // Deleting an unknown id is a normal answer of false, without an event; only a real deletion is
  // announced.
  EXPECT_EQ(kelvo_base::to_json_string(ok(sm::memory_delete(services_, {"nope"}))), R"({"deleted":false})");
  EXPECT_EQ(events_.size(), announced);
  EXPECT_EQ(kelvo_base::to_json_string(ok(sm::memory_delete(services_, {id}))), R"({"deleted":true})");
  EXPECT_TRUE(events_.back().starts_with("memory/deleted {\"memory_id\":\"m1\"")) << events_.back();
  // Reading a deleted id gives null rather than an error.
  EXPECT_EQ(kelvo_base::to_json_string(ok(sm::memory_read(services_, {id}))), R"({"memory":null})");

  store_->fail_saves = true;
  const JsonRpcError failed = fails(sm::memory_save(services_, {mem::memory_scope::Global{}, "x", Json()}));
  EXPECT_EQ(failed.code, -32000);
  EXPECT_EQ(failed.message, "disk full");
}

TEST_F(MemoryMethodsTest, RecallCitesOnlyHitsThatCarryACitation) {
  mem::MemorySearchResult cited;
  cited.record.text = "a";
  cited.citation = mem::MemoryCitation{"m1", "global", "a", 900};
  mem::MemorySearchResult bare;
  bare.record.text = "b";
  // The cited hit sits in the middle, so the citation must be found by looking at the hits and not
  // by position. All three still appear in the results.
  store_->hits = {bare, cited, bare};
  const Json preview = ok(sm::memory_recall_preview(services_, {"th", "tu", std::nullopt, "q", 3, true}));
  EXPECT_EQ(preview.at("citations").get_array().size(), 1u);
  EXPECT_EQ(preview.at("results").get_array().size(), 3u);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].starts_with(R"(memory/recallReady {"thread_id":"th","turn_id":"tu","citations":[{"memoryId":"m1")"))
      << events_[0];
  // The last preview argument has to arrive in the store's query.
  EXPECT_TRUE(store_->queries.back().include_global);

  // The same three hits come back here, and the event counts all of them, cited or not. The scope
  // is null because the query named none.
  ok(sm::memory_query(services_, query("q")));
  EXPECT_TRUE(events_.back().starts_with(R"(memory/queried {"scope":null,"query":"q","result_count":3)"))
      << events_.back();
}

TEST_F(MemoryMethodsTest, ProviderSetChecksIdsWritesConfigAndHonoursTheSwitch) {
  // The rows show that ids are compared with case, that the model must belong to the named
  // provider, and that an empty model is refused for a provider without models even though its
  // descriptor gives an empty default.
  struct Case {
    std::string provider;
    std::string model;
    std::string message;
  };
  const Case refused[] = {
      {"Local", "mini", "Invalid params: unknown memory embedding provider \"Local\""},
      {"local", "huge", "Invalid params: unknown model \"huge\" for memory embedding provider \"local\""},
      {"empty", "", "Invalid params: unknown model \"\" for memory embedding provider \"empty\""},
  };
  for (const auto& c : refused) {
    const JsonRpcError error = fails(sm::memory_provider_set(services_, {c.provider, c.model}));
    EXPECT_EQ(error.message, c.message) << c.provider;
    EXPECT_EQ(error.code, -32602);
  }
  // Checks run before the write: a refusal does not even create the file.
  EXPECT_FALSE(fs::exists(dir_ / "config.toml"));

  ok(sm::memory_provider_set(services_, {"local", "mini"}));
  const std::string written = kelvo_base::read_file(dir_ / "config.toml");
  EXPECT_NE(written.find("embedding_provider = \"local\""), std::string::npos) << written;
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].starts_with(R"(memory/providerChanged {"provider":{"providerId":"local","model":"mini"})"));
  // The next search reads the new selection.
  ok(sm::memory_query(services_, query("q")));
  EXPECT_EQ(store_->queries.back().provider.model, "mini");
  const Json listed = ok(sm::memory_provider_list(services_));
  // The provider without models is listed too, although no model of it can be selected.
  EXPECT_EQ(listed.at("providers").get_array().size(), 2u);
  EXPECT_EQ(listed.at("selected").at("providerId").get_string(), "local");

  // With write-back off nothing is written or announced.
  services_.write_back = false;
  const std::size_t announced = events_.size();
  // "local" with "max" is a valid pair, so this refusal can only come from the switch. The file
  // text and the event count are compared with what they were before.
  const JsonRpcError off = fails(sm::memory_provider_set(services_, {"local", "max"}));
  EXPECT_EQ(off.code, -32000);
  EXPECT_EQ(off.message, "memory provider persistence is disabled for this app-server");
  EXPECT_EQ(kelvo_base::read_file(dir_ / "config.toml"), written);
  EXPECT_EQ(events_.size(), announced);
}

}  // namespace
}  // namespace kelvo_app_server::testing
