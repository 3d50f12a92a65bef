// The knowledge methods over an in-memory store, and without any store.
#include "kelvo_app_server/handlers/workspace_knowledge.hpp"

#include <gtest/gtest.h>

#include <map>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/knowledge_store.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace kn = kelvo_api::knowledge;
using kelvo_base::Json;

// A store that keeps documents in a map and notes the revision and limits it was asked for, so
// tests can see what a knowledge method passed on. None of its coroutines awaits anything, so each
// runs straight through.
class MemoryKnowledgeStore final : public kn::KnowledgeStore {
 public:
  std::string id() const override { return "memory"; }
  kelvo_base::Task<kn::KnowledgeDocument> save(kn::KnowledgeNewDocument d) override {
    kn::KnowledgeDocument doc;
    // The id comes from the number of documents held, so the first one saved is "doc1".
    doc.id = "doc" + std::to_string(docs_.size() + 1);
    doc.scope = d.scope;
    doc.kind = d.kind;
    doc.title = d.title;
    doc.body = d.body;
    doc.tags = d.tags;
    // Revisions start at 1, which makes 0 a number that no stored document can match.
    doc.revision = 1;
    docs_[doc.id] = doc;
    co_return doc;
  }
  kelvo_base::Task<std::optional<kn::KnowledgeDocument>> get(std::string id) override {
    auto it = docs_.find(id);
    if (it == docs_.end()) co_return std::nullopt;
    co_return it->second;
  }
  kelvo_base::Task<std::optional<kn::KnowledgeDocument>> get_revision(std::string id, std::uint32_t revision) override {
    // The request is noted before the lookup, so it can be checked even when nothing is found.
    asked_revision = revision;
    auto it = docs_.find(id);
    // Older revisions are not kept; any number but the current one yields nothing.
    if (it == docs_.end() || it->second.revision != revision) co_return std::nullopt;
    co_return it->second;
  }
  kelvo_base::Task<std::vector<kn::KnowledgeDocSummary>> list(kn::KnowledgeListQuery query) override {
    // The limit is noted but not applied: all documents are returned, in the map's order by id.
    list_limit = query.limit;
    std::vector<kn::KnowledgeDocSummary> out;
    for (const auto& [id, doc] : docs_) out.push_back(doc.summary());
    co_return out;
  }
  kelvo_base::Task<std::vector<kn::KnowledgeSearchResult>> search(kn::KnowledgeSearchQuery query) override {
    search_limit = query.limit;
    co_return std::vector<kn::KnowledgeSearchResult>{};
  }
  kelvo_base::Task<kn::KnowledgeDocument> update(std::string id, kn::KnowledgeDocumentChange change) override {
    auto it = docs_.find(id);
    // Thrown inside the coroutine, this reaches whoever awaits the task, and the tests expect it
    // back as an error reply with code -32000.
    if (it == docs_.end()) throw kelvo_base::Error("knowledge document " + id + " not found");
    // Of the possible changes only a new title is applied. The revision goes up even when no title
    // is given.
    if (change.title) it->second.title = *change.title;
    ++it->second.revision;
    co_return it->second;
  }
  // erase returns the number of entries removed, so archiving the same id twice gives true and
  // then false.
  kelvo_base::Task<bool> archive(std::string id) override { co_return docs_.erase(id) > 0; }
  kelvo_base::Task<kn::KnowledgeDocument> set_link(kn::KnowledgeLinkChange change) override {
    co_return docs_.at(change.from);
  }
  kelvo_base::Task<std::vector<kn::KnowledgeRevisionInfo>> revisions(std::string) override {
    // One fixed entry is returned whatever the id, enough to check that the list reaches the
    // reply.
    co_return std::vector<kn::KnowledgeRevisionInfo>{{1, "h", {}}};
  }

  // Optional, so that a request for revision 0 can be told apart from no request at all.
  std::optional<std::uint32_t> asked_revision;
  // Both limits start at 0, so the values seen later must have come from a method's call.
  std::uint32_t list_limit = 0;
  std::uint32_t search_limit = 0;

 private:
  std::map<std::string, kn::KnowledgeDocument> docs_;
};

// No extension registers a knowledge store yet: the bodies are driven with
// the in-memory one, params decoded as the method table decodes them.
class KnowledgeMethodsTest : public AppServerTest {
 protected:
  // This hides the fixture's own call() and hands the request straight to answer_knowledge_method
  // with the in-memory store. The outcome is wrapped under "error" or "result" to look like a
  // normal reply; the request's id is not used.
  Json call(const std::string& line) {
    auto request = kelvo_base::parse_json(line);
    auto outcome = loop_.block_on(
        answer_knowledge_method(*server_, store_, request.at("method").get_string(), request.at("params")));
    if (auto* error = std::get_if<JsonRpcError>(&outcome)) return Json{{"error", kelvo_base::to_json(*error)}};
    return Json{{"result", std::get<Json>(outcome)}};
  }
  std::shared_ptr<MemoryKnowledgeStore> store_ = std::make_shared<MemoryKnowledgeStore>();
};

// Drains the receiver until 100 ms pass without an event and keeps the kinds that begin with
// "knowledge/", in order of arrival. Events of other kinds are dropped.
std::vector<std::string> knowledge_kinds(kelvo_api::events::EventReceiver& events, kelvo_base::Runtime& loop) {
  std::vector<std::string> kinds;
  while (auto got = loop.block_on(events.recv_for(std::chrono::milliseconds(100)))) {
    if (!got->has_value()) break;
    if (got->value().kind.rfind("knowledge/", 0) == 0) kinds.push_back(got->value().kind);
  }
  return kinds;
}

TEST_F(KnowledgeMethodsTest, EachMethodIsOneStoreCallAndChangesAreAnnounced) {
  // The subscription must come before the first save, or that announcement would be missed.
  auto events = server_->runtime()->subscribe_events();
  auto saved =
      call(R"({"id":1,"method":"knowledge/save","params":{"scope":"Global","kind":"note","title":"T","body":"B"}})");
  ASSERT_TRUE(saved.find("result")) << kelvo_base::to_json_string(saved);
  EXPECT_EQ(saved.at("result").at("document").at("tags"), Json::array());
  const std::string id = saved.at("result").at("document").at("id").get_string();

  EXPECT_EQ(call(R"({"id":2,"method":"knowledge/list","params":{}})").at("result").at("documents").size(), 1u);
  // The request gave no limit, so 50 is the default filled in by the method; for a search it is
  // 10.
  EXPECT_EQ(store_->list_limit, 50u);
  call(R"({"id":3,"method":"knowledge/search","params":{"text":"x"}})");
  EXPECT_EQ(store_->search_limit, 10u);
  // Revision 0 must reach the store as a real number. Were it treated as absent, the current
  // document would come back instead of null.
  EXPECT_TRUE(call(R"({"id":4,"method":"knowledge/read","params":{"docId":")" + id + R"(","revision":0}})")
                  .at("result")
                  .at("document")
                  .is_null());
  EXPECT_EQ(store_->asked_revision, 0u);
  EXPECT_EQ(call(R"({"id":5,"method":"knowledge/update","params":{"docId":")" + id + R"(","title":"U"}})")
                .at("result")
                .at("document")
                .at("title"),
            Json("U"));
  // An unknown id makes the store throw; the reply repeats the message as details in its data.
  auto failed = call(R"({"id":6,"method":"knowledge/update","params":{"docId":"nope"}})").at("error");
  EXPECT_EQ(failed.at("code"), Json(-32000));
  EXPECT_EQ(failed.at("data").at("details"), failed.at("message"));
  call(R"({"id":7,"method":"knowledge/links/set","params":{"from":")" + id +
       R"(","to":"x","type":"supersedes","remove":true}})");
  EXPECT_EQ(call(R"({"id":8,"method":"knowledge/revisions/list","params":{"docId":")" + id + R"("}})")
                .at("result")
                .at("revisions")
                .size(),
            1u);
  EXPECT_EQ(kelvo_base::to_json_string(
                call(R"({"id":9,"method":"knowledge/delete","params":{"docId":")" + id + R"("}})").at("result")),
            R"({"archived":true})");
  // The second delete finds nothing. It is a normal answer and not an error, and it must not be
  // announced.
  EXPECT_EQ(kelvo_base::to_json_string(
                call(R"({"id":10,"method":"knowledge/delete","params":{"docId":")" + id + R"("}})").at("result")),
            R"({"archived":false})");
  // Four announcements for ten requests: reading methods, the failed update and the second delete
  // publish nothing.
  EXPECT_EQ(knowledge_kinds(events, loop_), (std::vector<std::string>{"knowledge/saved", "knowledge/updated",
                                                                      "knowledge/linked", "knowledge/archived"}));
}

// This test uses the plain fixture, so call() goes to the server itself, where no store is
// registered.
TEST_F(AppServerTest, KnowledgeWithoutAStoreSaysSo) {
  // The second id looks like a path, yet the answer is the same for all three requests, so the
  // missing store is reported before the id matters.
  for (std::string request : {R"({"id":1,"method":"knowledge/list","params":{}})",
                              R"({"id":1,"method":"knowledge/read","params":{"docId":"../x"}})",
                              R"({"id":1,"method":"knowledge/delete","params":{"docId":"d"}})"}) {
    EXPECT_EQ(kelvo_base::to_json_string(call(request).at("error")),
              R"({"code":-32000,"message":"No knowledge store is registered"})")
        << request;
  }
  // Absent params are reported ahead of the missing store.
  EXPECT_EQ(call(R"({"id":1,"method":"knowledge/delete"})").at("error").at("message"), Json("Missing params"));
}

}  // namespace
}  // namespace kelvo_app_server::testing
