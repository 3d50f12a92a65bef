// Skills from SKILL.md files and their rules in config.toml; the browser
// bridge methods against a fake extension client; and services that the
// host registers directly being found by their methods.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "kelvo_api/chrome.hpp"
#include "kelvo_api/embeddings.hpp"
#include "kelvo_api/knowledge_store.hpp"
#include "kelvo_api/memory_store.hpp"
#include "kelvo_api/speech.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace fs = std::filesystem;
namespace ch = kelvo_api::chrome;
using kelvo_base::Json;

// Builds front matter followed by a one-line body. The tests look for the body's opening words, so
// changing them here means changing the read checks too.
std::string skill_file(const std::string& name) {
  return "---\nname: " + name + "\ndescription: about " + name + "\n---\nBody of " + name + ".\n";
}

// HOME belongs to the whole process, so this fixture points it into the test's folder and must put
// it back for the tests that follow.
class SkillMethodsTest : public AppServerTest {
 protected:
  // The user's own skill folders stay out of the list.
  void SetUp() override {
    AppServerTest::SetUp();
    // The old value is copied before setenv replaces it, because the pointer from getenv may not
    // survive that call.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means HOME was not set at all. It is then removed again, since an empty
    // HOME is not the same as a missing one.
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    AppServerTest::TearDown();
  }
  std::optional<std::string> saved_home_;
  // The params are pasted in as raw JSON text, so callers must pass a complete JSON value, and the
  // name is not escaped.
  Json method(const std::string& name, const std::string& params) {
    return call(R"({"id":1,"method":")" + name + R"(","params":)" + params + "}");
  }
  // The names of the workspace's skills, in list order (built-ins left out).
  std::vector<std::string> names(const Json& result) {
    std::vector<std::string> out;
    for (const auto& skill : result.at("skills").get_array()) {
      // The source is serialized and searched as text, so the filter works whether it is a plain
      // string or an object that mentions "workspace".
      if (kelvo_base::to_json_string(skill.at("source")).find("workspace") != std::string::npos) {
        out.push_back(skill.at("name").get_string());
      }
    }
    return out;
  }
  // Returns the first skill with this name, or a null Json if none matches. For a name held twice,
  // such as "dup", the second one cannot be reached this way.
  Json skill(const Json& result, const std::string& name) {
    for (const auto& skill : result.at("skills").get_array()) {
      if (skill.at("name") == Json(name)) return skill;
    }
    return Json();
  }
};

TEST_F(SkillMethodsTest, ListReadAndRulesWrittenBack) {
  const fs::path work = dir_ / "work";
  // The workspace has two skill folders, .agents and .claude. "dup" exists in both, which makes
  // its name ambiguous for every selector by name below.
  write_text(work / ".agents" / "skills" / "alpha" / "SKILL.md", skill_file("alpha"));
  write_text(work / ".agents" / "skills" / "dup" / "SKILL.md", skill_file("dup"));
  write_text(work / ".claude" / "skills" / "dup" / "SKILL.md", skill_file("dup"));

  // Without a workspace the current list is reported unchanged.
  EXPECT_EQ(method("skills/list", R"({"cwd":"/nowhere"})").at("result").at("skills").size(), 0u);
  auto [workspace_id, root_id] = create_workspace(work);
  auto listed = method("skills/list", R"({"workspaceId":")" + workspace_id + R"("})").at("result");
  // Both "dup" skills stay in the list; equal names are neither merged nor dropped.
  EXPECT_EQ(names(listed), (std::vector<std::string>{"alpha", "dup", "dup"}));
  // An unknown workspace id is an error, unlike the unknown cwd above, which just gave an empty
  // list.
  EXPECT_EQ(method("skills/list", R"({"workspaceId":"nope"})").at("error").at("message"), Json("unknown workspaceId"));

  // The request names no workspace, so it depends on the skills having been loaded by the calls
  // above.
  auto alpha = method("skills/read", R"({"selector":{"name":{"name":"alpha"}}})").at("result").at("skill");
  // Position 0 means that the body starts right after the front matter, which is not part of it.
  EXPECT_EQ(alpha.at("body").get_string().find("Body of alpha."), 0u);
  // Reading an ambiguous name succeeds with a null skill, whereas changing one, as below, is an
  // error.
  EXPECT_TRUE(method("skills/read", R"({"selector":{"name":{"name":"dup"}}})").at("result").at("skill").is_null());

  auto ambiguous = method("skills/setEnabled", R"({"selector":{"name":{"name":"dup"}},"enabled":false})").at("error");
  EXPECT_EQ(ambiguous.at("code"), Json(-32602));
  // rfind with start 0 tests for a prefix. The text after it is left open, since only the start of
  // the message is fixed here.
  EXPECT_EQ(ambiguous.at("message").get_string().rfind("skill name is ambiguous; select by path: ", 0), 0u);
  EXPECT_EQ(ambiguous.find("data"), nullptr);
  // The full text is compared, so an unknown name must give a plain code and message with no data
  // field.
  EXPECT_EQ(kelvo_base::to_json_string(
                method("skills/setEnabled", R"({"selector":{"name":{"name":"zed"}},"enabled":false})").at("error")),
            R"({"code":-32602,"message":"skill not found"})");
  // An exposure value outside the accepted ones fails while the params are read, hence the
  // different prefix.
  EXPECT_EQ(method("skills/setExposure", R"({"selector":{"name":{"name":"alpha"}},"exposure":"hidden"})")
                .at("error")
                .at("message")
                .get_string()
                .rfind("Invalid params: ", 0),
            0u);

  const fs::path config = kelvo_config::config_file_path();
  // Write-back off: the change is live, the file untouched.
  auto off = method("skills/setEnabled", R"({"selector":{"name":{"name":"alpha"}},"enabled":false})").at("result");
  // The response to the change already carries the updated list, so no second listing is needed.
  EXPECT_EQ(skill(off, "alpha").at("activation"), Json("disabled"));
  // The settings file did not exist before either, so its absence shows that the change was kept
  // in memory.
  EXPECT_FALSE(fs::exists(config));

  // From here on changes are also written to the settings file. The same disable is sent again
  // because the first one left nothing on disk.
  server_->set_settings_persistence(true);
  method("skills/setEnabled", R"({"selector":{"name":{"name":"alpha"}},"enabled":false})");
  // This second change concerns the same skill and must extend the rule already written for it,
  // not append another.
  method("skills/setExposure", R"({"selector":{"name":{"name":"alpha"}},"exposure":"direct_only"})");
  const std::string text = kelvo_base::read_file(config);
  // The first and the last match agree when the text occurs once; a second rule would move the
  // last one further down.
  EXPECT_EQ(text.find("path = "), text.rfind("path = ")) << text;  // one rule, both fields
  EXPECT_NE(text.find("enabled = false"), std::string::npos) << text;
  EXPECT_NE(text.find("exposure = \"direct_only\""), std::string::npos) << text;
  // Reading the skill again shows that the exposure reached the live list as well as the file.
  auto after = method("skills/read", R"({"selector":{"name":{"name":"alpha"}}})").at("result").at("skill");
  EXPECT_EQ(after.at("descriptor").at("exposure"), Json("direct_only"));
}

// The process's bridge, restored after each test: enabled, "assist", no clients.
class ChromeMethodsTest : public AppServerTest {
 protected:
  void TearDown() override {
    // The id is still set here if a relayed call was left early, for example by an exception.
    // Without this the fake client would stay on the shared bridge and the next test would find it
    // connected.
    if (client_id_) ch::bridge()->unregister_client(*client_id_);
    ch::bridge()->set_enabled(true);
    ch::bridge()->set_mode(ch::ChromePermissionMode::Assist);
    AppServerTest::TearDown();
  }
  // Params default to an empty object, so this helper cannot send a request without params; the
  // test for that case uses call directly.
  Json method(const std::string& name, const std::string& params = "{}") {
    return call(R"({"id":1,"method":")" + name + R"(","params":)" + params + "}");
  }
  // Sends one request while a fake extension answers the first frame it
  // gets with `result`; the response and the frame.
  std::pair<Json, Json> relayed(const std::string& line, Json result) {
    auto registration = ch::bridge()->register_client("127.0.0.1:1", Json::object());
    // Stored at once, so that TearDown can remove the client if anything below throws.
    client_id_ = registration.client_id;
    // The coroutine captures locals by reference. That holds because block_on below finishes it
    // before this function returns.
    auto run = [&]() -> kelvo_base::Task<std::pair<Json, Json>> {
      auto request = kelvo_protocol::read_request_text(line);
      // The request runs as its own task because it waits for the extension's answer, which this
      // same coroutine sends. Awaiting it here would block both sides for good.
      auto handle = kelvo_base::spawn(client_->send_request(std::move(request)));
      auto receiving = registration.outbox.recv();
      auto frame = co_await std::move(receiving);
      Json reply = Json::object();
      reply["type"] = "command/result";
      // The reply repeats the id of the received frame, which ties the answer to the waiting
      // command.
      reply["id"] = frame->at("id");
      reply["ok"] = true;
      reply["result"] = result;
      // The answer has to be delivered before the join below, or the request would still be
      // waiting for it.
      ch::bridge()->ingest_frame(true, registration.client_id, reply);
      auto joining = handle.join();
      auto response = co_await std::move(joining);
      // Moved out last, after the id has been read from the frame.
      Json sent = std::move(*frame);
      co_return std::make_pair(kelvo_base::to_json(response), std::move(sent));
    };
    auto out = loop_.block_on(run());
    // Leaves the bridge without clients, so relayed can be called several times in one test. The
    // reset keeps TearDown from unregistering the same id again.
    ch::bridge()->unregister_client(*client_id_);
    client_id_.reset();
    return out;
  }
  // Holds a value while a fake client is registered and is empty otherwise.
  std::optional<std::uint64_t> client_id_;
};

TEST_F(ChromeMethodsTest, ControlMethodsAndRefusalsWithoutAnExtension) {
  // The mode is trimmed and its case ignored: " Control " is stored as "control".
  auto enabled = method("chrome/enable", R"({"mode":" Control "})").at("result");
  EXPECT_EQ(enabled.at("enabled"), Json(true));
  EXPECT_EQ(enabled.at("mode"), Json("control"));
  EXPECT_EQ(kelvo_base::to_json_string(method("chrome/enable", R"({"mode":"loud"})").at("error")),
            R"({"code":-32602,"message":"Invalid params: unknown chrome permission mode \"loud\"; expected observe, assist, or control"})");
  // Still "control" from the first call, so the refused "loud" changed nothing.
  EXPECT_EQ(method("chrome/status").at("result").at("mode"), Json("control"));

  // Listing browsers works with none connected and gives an empty list; listing tabs needs an
  // extension and fails.
  EXPECT_EQ(kelvo_base::to_json_string(method("chrome/browsers/list").at("result")), R"({"browsers":[]})");
  EXPECT_EQ(kelvo_base::to_json_string(method("chrome/tabs/list").at("error")),
            R"({"code":-32010,"message":"no Chrome extension is connected"})");
  // No extension is connected here either, yet the error concerns the params, so they are checked
  // before the connection.
  EXPECT_EQ(method("chrome/tabs/group", R"({"tabIds":[]})").at("error").at("message"),
            Json("Invalid params: tabIds must contain at least one tab id"));
  // Action names are case-sensitive, unlike modes: "Click" is refused although "click" is in the
  // list.
  EXPECT_EQ(method("chrome/page/action", R"({"action":"Click"})").at("error").at("message"),
            Json("Invalid params: unsupported page action \"Click\"; expected one of click, type, keypress, scroll, "
                 "select, screenshot, highlight, eval"));
  // Sent through call because the helper would add an empty params object and lead to another
  // error.
  EXPECT_EQ(call(R"({"id":1,"method":"chrome/page/action"})").at("error").at("message"), Json("Missing params"));

  EXPECT_EQ(method("chrome/disable").at("result").at("enabled"), Json(false));
  // With the bridge off the code is -32011 instead of -32010, so being disabled is reported ahead
  // of the missing extension.
  EXPECT_EQ(method("chrome/tabs/list").at("error").at("code"), Json(-32011));
  // The mode changes while off, and the failed push stays silent.
  EXPECT_EQ(method("chrome/setMode", R"({"mode":"observe"})").at("result").at("mode"), Json("observe"));
  // Reconnecting does not turn a disabled bridge back on.
  EXPECT_EQ(method("chrome/reconnect").at("result").at("enabled"), Json(false));
}

TEST_F(ChromeMethodsTest, RelayedCommandsCarryTheirRecords) {
  // The action is trimmed and becomes part of the frame type: " type " gives "page/type". The
  // other params travel in the frame under their own names, while "action" itself is left out.
  auto [action, frame] = relayed(
      R"({"id":1,"method":"chrome/page/action","params":{"action":" type ","text":"hi","ref":"e1"}})", Json("typed"));
  // The extension's result comes back as the response's result without a wrapper.
  EXPECT_EQ(action.at("result"), Json("typed"));
  EXPECT_EQ(frame.at("type"), Json("page/type"));
  EXPECT_EQ(frame.at("text"), Json("hi"));
  EXPECT_EQ(frame.at("ref"), Json("e1"));
  EXPECT_EQ(frame.find("action"), nullptr);

  // Pairs a method with the command type the extension receives. The two need not look alike:
  // "chrome/permissions/list" is sent as "permissions/get".
  struct Case {
    const char* method;
    const char* params;
    const char* command;
  };
  for (const Case& c : {Case{"chrome/tabs/close", R"({"tabId":4})", "tab/close"},
                        Case{"chrome/permissions/list", "{}", "permissions/get"},
                        Case{"chrome/debug/console", R"({"limit":5})", "debug/console/read"}}) {
    // Each round registers a new client and removes it again, so the frame checked belongs to this
    // request.
    auto [response, sent] = relayed(std::string(R"({"id":2,"method":")") + c.method + R"(","params":)" + c.params + "}",
                                    Json::object());
    EXPECT_EQ(response.find("error"), nullptr) << c.method;
    EXPECT_EQ(sent.at("type"), Json(c.command)) << c.method;
  }
}

// ---------------------------------------------------------------------------
// Services the host registers directly.

namespace mem = kelvo_api::memory;
namespace emb = kelvo_api::embeddings;
namespace kn = kelvo_api::knowledge;
namespace sp = kelvo_api::speech;

// A minimal store in which list has something to show; the remaining methods return fixed or empty
// answers to satisfy the interface.
class OneMemoryStore final : public mem::MemoryStore {
 public:
  std::string id() const override { return "one"; }
  kelvo_base::Task<std::string> save(mem::MemoryRecord) override { co_return "m1"; }
  kelvo_base::Task<std::optional<mem::MemoryRecord>> get(std::string) override { co_return std::nullopt; }
  kelvo_base::Task<std::vector<mem::MemorySearchResult>> query(mem::MemoryQuery) override {
    co_return std::vector<mem::MemorySearchResult>{};
  }
  kelvo_base::Task<void> delete_memory(std::string) override { co_return; }
  // Ignores the scope and the limit and returns one record, whose text the test looks for in the
  // response.
  kelvo_base::Task<std::vector<mem::MemoryRecord>> list(std::optional<mem::MemoryScope>, std::uint64_t) override {
    mem::MemoryRecord record;
    record.id = "m1";
    record.text = "remember this";
    co_return std::vector<mem::MemoryRecord>{record};
  }
};
// Memory stores are registered through a factory, unlike the other services here, which are
// registered themselves.
class OneMemoryFactory final : public mem::MemoryStoreFactory {
 public:
  std::string id() const override { return "one"; }
  std::shared_ptr<mem::MemoryStore> store() const override { return store_; }

 private:
  // Created together with the factory, so repeated calls of store() share the same object.
  std::shared_ptr<mem::MemoryStore> store_ = std::make_shared<OneMemoryStore>();
};
class OneEmbedder final : public emb::EmbeddingProvider {
 public:
  // "emb" is the text the test searches for in the provider list.
  emb::EmbeddingProviderDescriptor descriptor() const override { return {"emb", "Embedder", "e1", {{"e1", 4, true}}}; }
  kelvo_base::Task<std::vector<std::vector<float>>> embed(std::string, std::vector<std::string>) const override {
    co_return std::vector<std::vector<float>>{};
  }
};
// Lookups and lists come back empty, while save, update and set_link throw. This is enough to show
// that a listing reaches the store.
class EmptyKnowledge final : public kn::KnowledgeStore {
 public:
  std::string id() const override { return "kb"; }
  // Without a co_return this is an ordinary function and not a coroutine, so the error is thrown
  // by the call itself and not when the task is awaited.
  kelvo_base::Task<kn::KnowledgeDocument> save(kn::KnowledgeNewDocument) override { throw kelvo_base::Error("no"); }
  kelvo_base::Task<std::optional<kn::KnowledgeDocument>> get(std::string) override { co_return std::nullopt; }
  kelvo_base::Task<std::optional<kn::KnowledgeDocument>> get_revision(std::string, std::uint32_t) override {
    co_return std::nullopt;
  }
  kelvo_base::Task<std::vector<kn::KnowledgeDocSummary>> list(kn::KnowledgeListQuery) override {
    co_return std::vector<kn::KnowledgeDocSummary>{};
  }
  kelvo_base::Task<std::vector<kn::KnowledgeSearchResult>> search(kn::KnowledgeSearchQuery) override {
    co_return std::vector<kn::KnowledgeSearchResult>{};
  }
  kelvo_base::Task<kn::KnowledgeDocument> update(std::string, kn::KnowledgeDocumentChange) override {
    throw kelvo_base::Error("no");
  }
  kelvo_base::Task<bool> archive(std::string) override { co_return false; }
  kelvo_base::Task<kn::KnowledgeDocument> set_link(kn::KnowledgeLinkChange) override { throw kelvo_base::Error("no"); }
  kelvo_base::Task<std::vector<kn::KnowledgeRevisionInfo>> revisions(std::string) override {
    co_return std::vector<kn::KnowledgeRevisionInfo>{};
  }
};
// The provider id "ears" is the key the test uses, both in the listing and in the registry lookup;
// transcribe throws if it is called.
class Ears final : public sp::SpeechTranscriber {
 public:
  std::string provider_id() const override { return "ears"; }
  sp::SpeechTranscriberInfo info() const override {
    sp::SpeechTranscriberInfo info;
    info.name = "Ears";
    return info;
  }
  kelvo_base::Task<sp::SpeechTranscription> transcribe(sp::SpeechTranscriptionRequest) const override {
    throw kelvo_base::Error("no");
  }
};
// The counterpart for speech output, found under the id "voice".
class Voice final : public sp::SpeechSynthesizer {
 public:
  std::string provider_id() const override { return "voice"; }
  sp::SpeechSynthesizerInfo info() const override {
    sp::SpeechSynthesizerInfo info;
    info.name = "Voice";
    return info;
  }
  kelvo_base::Task<sp::SpeechSynthesis> synthesize(sp::SpeechSynthesisRequest) const override {
    throw kelvo_base::Error("no");
  }
};

class RegisteredServicesTest : public AppServerTest {
 protected:
  // Overrides the fixture's hook to add one service of each kind to the registry builder, so the
  // test can reach them through the server.
  void extend_registry(kelvo_api::extension::ExtensionRegistryBuilder& builder) override {
    builder.memory_store(std::make_shared<OneMemoryFactory>());
    builder.embedding_provider(std::make_shared<OneEmbedder>());
    builder.knowledge_store(std::make_shared<EmptyKnowledge>());
    builder.speech_transcriber(std::make_shared<Ears>());
    builder.speech_synthesizer(std::make_shared<Voice>());
  }
};

TEST_F(RegisteredServicesTest, EachRegisteredServiceIsFoundByItsMethods) {
  auto memories = call(R"({"id":1,"method":"memory/list","params":{}})");
  // The assertion prints the whole response when there is no result; the at() below would not show
  // why.
  ASSERT_TRUE(memories.find("result")) << kelvo_base::to_json_string(memories);
  EXPECT_EQ(memories.at("result").at("memories").get_array().at(0).at("text"), Json("remember this"));
  auto embedders = call(R"({"id":2,"method":"memory/provider/list"})");
  // The quotes are part of the search, so a longer word such as "embedding" elsewhere in the
  // response does not count as a match.
  EXPECT_NE(kelvo_base::to_json_string(embedders).find("\"emb\""), std::string::npos)
      << kelvo_base::to_json_string(embedders);
  auto knowledge = call(R"({"id":3,"method":"knowledge/list","params":{}})");
  // A store with no documents still answers with a result, not with an error.
  EXPECT_EQ(knowledge.find("error"), nullptr) << kelvo_base::to_json_string(knowledge);
  auto ears = call(R"({"id":4,"method":"speech/providers/list"})");
  // The lower-case id is searched for, so the display name "Ears" alone would not satisfy this.
  EXPECT_NE(kelvo_base::to_json_string(ears).find("\"ears\""), std::string::npos) << kelvo_base::to_json_string(ears);
  auto voices = call(R"({"id":5,"method":"speech/synthesis/providers/list"})");
  EXPECT_NE(kelvo_base::to_json_string(voices).find("\"voice\""), std::string::npos)
      << kelvo_base::to_json_string(voices);
  // Looks the service up in the runtime's registry itself, without going through a method.
  EXPECT_NE(server_->runtime()->registry().speech_transcriber("ears"), nullptr);
  // A null memory store is refused at registration, before any server is built from the builder.
  EXPECT_THROW(kelvo_api::extension::ExtensionRegistryBuilder().memory_store(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace kelvo_app_server::testing
