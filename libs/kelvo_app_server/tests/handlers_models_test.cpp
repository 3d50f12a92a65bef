// Model listing and selection, routing options, and the selection that
// thread start and turn start settle on.
#include <gtest/gtest.h>

#include "handlers_test_support.hpp"
#include "kelvo_app_server/handlers/model_selection.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;
using kelvo_base::to_json_string;

// Calls the resolver directly, without a server, so what counts is how the three inputs are read
// and not whether a provider or model exists.
TEST(ResolveNativeProviderModel, ReadsReferencesAndRefusesConflicts) {
  struct Case {
    // nullopt means that no backend was named, which is accepted just like "kelvo".
    std::optional<std::string> backend;
    // An empty string means that no provider was given. The field can also carry a full reference
    // such as kelvo/openai/gpt, which is then split into provider and model.
    std::string provider;
    std::optional<std::string> model;
    std::string expected;  // "provider|model" or the error message
  };
  // The backend is compared without regard to case or outer spaces, so " KELVO " passes. A
  // reference may come with a provider that agrees with it: "Anthropic" fits
  // kelvo/anthropic/claude-x, and the result takes the reference's spelling. " local " keeps its
  // spaces because vendor/family/model doesn't start with a known backend and nothing is
  // rewritten. The prefix codex is known but not supported, so it gives an error instead of
  // passing as a plain id.
  const Case cases[] = {
      {std::nullopt, "openai", "gpt-5", "openai|gpt-5"},
      {" KELVO ", "openai", "gpt-5", "openai|gpt-5"},
      {"codex", "openai", "gpt-5", "Invalid params: native app-server only supports backend \"kelvo\", got \"codex\""},
      {std::nullopt, "", "kelvo/anthropic/claude-x", "anthropic|claude-x"},
      {std::nullopt, "Anthropic", "kelvo/anthropic/claude-x", "anthropic|claude-x"},
      {std::nullopt, "openai", "kelvo/anthropic/claude-x",
       "Invalid params: provider openai conflicts with model reference kelvo/anthropic/claude-x"},
      {std::nullopt, "", "codex/openai/gpt-5",
       "Invalid params: native app-server only supports backend \"kelvo\", got \"codex\""},
      {std::nullopt, "kelvo/openai/gpt", std::nullopt, "openai|gpt"},
      {std::nullopt, "kelvo/openai/gpt", " gpt ", "openai|gpt"},
      {std::nullopt, "kelvo/openai/gpt", "other",
       "Invalid params: model other conflicts with model reference kelvo/openai/gpt"},
      // Not references of a built-in backend: plain ids, untouched.
      {std::nullopt, " local ", "vendor/family/model", " local |vendor/family/model"},
      {std::nullopt, "", std::nullopt, "|"},
  };
  // Both outcomes are turned into one text so that a single column can hold them. A missing model
  // is written as nothing after the bar, which is why the last row, with no provider and no model,
  // expects just "|".
  for (const auto& c : cases) {
    auto got = resolve_native_backend_provider_model(c.backend, c.provider, c.model);
    std::string text = std::holds_alternative<JsonRpcError>(got)
                           ? std::get<JsonRpcError>(got).message
                           : std::get<NativeProviderModel>(got).provider + "|" +
                                 std::get<NativeProviderModel>(got).model.value_or("");
    EXPECT_EQ(text, c.expected) << c.provider << " / " << c.model.value_or("-");
  }
}

// Sets up three engines and two routers but leaves start() to each test, so that a test can still
// change settings_, for example to turn routing on, before the server is made.
class ModelsTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    // a1 has reasoning efforts and a default one, a2 has neither, so the listing shows both forms.
    alpha_ = std::make_shared<ModelEngine>(
        "alpha", std::vector<ie::ModelDescriptor>{model("a1", "low", {"low", "high"}), model("a2")});
    // The order matters. The failing engine stands between the two working ones, so reaching beta
    // proves that a failure doesn't end the listing, and a later test picks beta as engines_[2].
    engines_ = {alpha_, std::make_shared<ModelEngine>("broken", std::vector<ie::ModelDescriptor>{}, ie::InferenceEngineMetadata{}, true),
                std::make_shared<ModelEngine>("beta", std::vector<ie::ModelDescriptor>{model("b1")})};
    // The options differ in the one thing that decides their fate: local:gone points to a model
    // that alpha doesn't serve, and x carries "other" as its router. local:cheap is offered ahead
    // of local:auto, so a sorted result can be told from the order offered.
    routers_ = {std::make_shared<FixedRouter>(
                    "local", std::vector<ir::InferenceRoutingOptionDescriptor>{
                                 option("local:cheap", "Cheap", "beta", "b1"), option("local:auto", "Auto", "alpha", "a2"),
                                 option("local:gone", "Gone", "alpha", "missing")}),
                std::make_shared<FixedRouter>(
                    "other", std::vector<ir::InferenceRoutingOptionDescriptor>{option("x", "X", "alpha", "a1", "other")})};
    settings_.provider = "alpha";
    settings_.model = "a1";
  }
  // The same object as engines_[0], kept under its own type so that a test can ask which models it
  // was called with.
  std::shared_ptr<ModelEngine> alpha_;
};

TEST_F(ModelsTest, ModelListSkipsAFailingEngineAndMarksTheDefault) {
  start();
  // Models come in engine order, and a1 alone is marked as default because the settings name alpha
  // and a1. For a model without efforts the default is null while the list is an empty array, not
  // a missing key.
  EXPECT_EQ(to_json_string(call("model/list", std::nullopt).at("result")),
            R"({"models":[)"
            R"({"id":"a1","name":"a1 name","backend":"kelvo","modelProvider":"alpha","defaultReasoningEffort":"low","reasoningEfforts":["low","high"],"isDefault":true},)"
            R"({"id":"a2","name":"a2 name","backend":"kelvo","modelProvider":"alpha","defaultReasoningEffort":null,"reasoningEfforts":[],"isDefault":false},)"
            R"({"id":"b1","name":"b1 name","backend":"kelvo","modelProvider":"beta","defaultReasoningEffort":null,"reasoningEfforts":[],"isDefault":false}]})");
}

// A choice without a threadId changes the running server's configuration. The test looks at it
// from three sides: the reply, the runtime's config and the active entries that providers/list
// reports.
TEST_F(ModelsTest, ManualSelectionWithoutThreadBecomesTheLiveDefault) {
  start();
  auto first = call("model/select", R"({"selection":{"type":"manual","provider":"beta","model":"b1"}})");
  // A reference into first, so first has to stay a named variable for as long as result is used.
  const auto& result = first.at("result");
  EXPECT_EQ(result.at("provider"), Json("beta"));
  EXPECT_EQ(result.at("model"), Json("b1"));
  EXPECT_EQ(result.at("backend"), Json("kelvo"));
  EXPECT_EQ(result.at("modelProfile"), Json("b1"));
  EXPECT_EQ(result.at("selectionMode").at("type"), Json("manual"));
  // The previous profile comes from the settings, alpha and a1, and the current one from this
  // request. Each is written as backend/provider/model.
  EXPECT_EQ(result.at("modelSwitchSummary"),
            Json("Model switch summary: previous profile kelvo/alpha/a1. Current profile kelvo/beta/b1."));
  EXPECT_EQ(server_->runtime()->config().provider, "beta");
  EXPECT_EQ(server_->runtime()->config().model, "b1");
  // Taken by value, since the response that at() reads from is a temporary that is gone after this
  // line.
  auto listed = call("providers/list", std::nullopt).at("result");
  EXPECT_EQ(listed.at("active_provider"), Json("beta"));
  EXPECT_EQ(listed.at("active_model"), Json("b1"));

  // The same model again: no summary key at all.
  auto again = call("model/select", R"({"selection":{"type":"manual","provider":"beta","model":"b1"}})");
  // The key must be absent, because a member holding null would still be found. The first call has
  // already made beta/b1 current, so nothing is switched this time.
  EXPECT_EQ(again.at("result").find("modelSwitchSummary"), nullptr);
}

TEST_F(ModelsTest, SelectionErrors) {
  start();
  struct Case {
    std::string params;
    std::int64_t code;
    std::string message;
  };
  // An unsupported backend or an unknown option is a fault in the params and gives -32602, while a
  // provider or thread that can't be found gives -32000. The codex row names the registered
  // provider alpha, so the backend alone can cause its refusal.
  const Case cases[] = {
      {R"({"selection":{"type":"manual","provider":"nobody"}})", -32000, "inference provider \"nobody\" is not registered"},
      {R"({"selection":{"type":"manual","backend":"codex","provider":"alpha"}})", -32602,
       "Invalid params: native app-server only supports backend \"kelvo\", got \"codex\""},
      {R"({"selection":{"type":"auto","option_id":"nope"}})", -32602,
       "Invalid params: unknown or unavailable routing option \"nope\""},
      {R"({"selection":{"type":"manual","provider":"alpha"},"threadId":"t-none"})", -32000, "thread not found: t-none"},
  };
  for (const auto& c : cases) {
    auto response = call("model/select", c.params);
    EXPECT_EQ(response.at("error").at("code"), Json(c.code)) << c.params;
    EXPECT_EQ(error_message(response), c.message) << c.params;
  }
  // Nothing changed on the way.
  EXPECT_EQ(server_->runtime()->config().provider, "alpha");
}

TEST_F(ModelsTest, RoutingOptionsAreFilteredAndSorted) {
  settings_.inference_router.enabled = true;
  settings_.inference_router.router = "local";
  start();
  // The two arguments are whether routing is on and which router is chosen. They are passed in
  // directly, and the last two checks use that to try other values on the same server.
  auto options = loop_.block_on(server_->selectable_routing_options(true, std::string("local")));
  std::vector<std::string> ids;
  // Sorting goes by label, so "Auto" comes before "Cheap" although the router offers them the
  // other way round.
  for (const auto& o : options) ids.push_back(o.id);
  // Another router's option and one whose model nobody serves are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"local:auto", "local:cheap"}));
  // Either condition alone is enough for an empty list: routing off with a router named, or
  // routing on with none named.
  EXPECT_TRUE(loop_.block_on(server_->selectable_routing_options(false, std::string("local"))).empty());
  EXPECT_TRUE(loop_.block_on(server_->selectable_routing_options(true, std::nullopt)).empty());
}

TEST(RoutingOptionOrder, EqualLabelsByIdAndEqualPairsKeepRouterOrder) {
  // Through a whole server: two routers offer options in a known order.
  kelvo_base::Runtime loop;
  // The fixture isn't used here, so the test makes its own loop and folder and has to clear them
  // away at the end.
  auto dir = scratch_folder("order");
  kelvo_core::runtime::RuntimeConfig settings;
  settings.workspace = dir / "work";
  settings.state_dir = dir / "state";
  settings.provider = "alpha";
  settings.model = "a1";
  // first and second share id, label and model. The metadata is the one thing that tells them
  // apart in the result.
  auto first = option("b", "Same", "alpha", "a1");
  first.metadata = Json("first");
  auto second = option("b", "Same", "alpha", "a1");
  second.metadata = Json("second");
  // The second router object is called "local-too", yet its option is kept when "local" is asked
  // for. The filter goes by the router named in the option itself, not by the object that offers
  // it.
  auto server = loop.block_on(make_server_with(
      {std::make_shared<ModelEngine>("alpha", std::vector<ie::ModelDescriptor>{model("a1")})},
      {std::make_shared<FixedRouter>("local", std::vector{first, option("a", "Same", "alpha", "a1"),
                                                          option("z", "Earlier", "alpha", "a1")}),
       std::make_shared<FixedRouter>("local-too", std::vector{second})},
      settings, dir));
  auto options = loop.block_on(server->selectable_routing_options(true, std::string("local")));
  std::vector<std::string> seen;
  for (const auto& o : options) seen.push_back(o.id + ":" + (o.metadata.is_string() ? o.metadata.get_string() : ""));
  // "Earlier" sorts before "Same", so z leads although its id is the last. Among the "Same" labels
  // a comes before b, and the two b options stay in the order of their routers, which needs a
  // stable sort.
  EXPECT_EQ(seen, (std::vector<std::string>{"z:", "a:", "b:first", "b:second"}));
  // The server is released while its loop still exists, then the loop is stopped, and the folder
  // goes last because the server's state lies inside it.
  server.reset();
  loop.stop();
  std::filesystem::remove_all(dir);
}

TEST_F(ModelsTest, AutoChoicePicksLocalAutoAndKeepsTheLiveSettings) {
  settings_.inference_router.enabled = true;
  settings_.inference_router.router = "local";
  start();
  // "AUTO" is matched without regard to case and stands for local:auto. The reply carries the
  // resolved id, so a caller sees which option was really taken.
  auto picked = call("model/select", R"({"selection":{"type":"auto","option_id":"AUTO"}})").at("result");
  EXPECT_EQ(picked.at("provider"), Json("alpha"));
  EXPECT_EQ(picked.at("model"), Json("a2"));
  EXPECT_EQ(picked.at("selectionMode").at("type"), Json("auto"));
  EXPECT_EQ(picked.at("selectionMode").at("option_id"), Json("local:auto"));
  EXPECT_EQ(server_->runtime()->config().model, "a1");  // an automatic choice never changes the settings
  auto cheap = call("model/select", R"({"selection":{"type":"auto","option_id":"local:cheap"}})").at("result");
  EXPECT_EQ(cheap.at("provider"), Json("beta"));
  // "auto" falls back to the first option when none is "local:auto"; with
  // routing off there is none at all.
  server_->runtime()->edit_config([](auto& c) { c.inference_router.enabled = false; });
  EXPECT_EQ(error_message(call("model/select", R"({"selection":{"type":"auto","option_id":"auto"}})")),
            "Invalid params: unknown or unavailable routing option \"auto\"");
}

// Follows one choice from the request to the engine: it is stored with the thread, shows up in the
// server's cached copy, and decides which engine gets the next turn.
TEST_F(ModelsTest, ThreadSelectionIsStoredAndUsedByTheNextTurn) {
  start();
  const std::string thread = new_thread();
  auto selected = call("model/select", R"({"selection":{"type":"manual","provider":"beta","model":"b1"},"threadId":")" +
                                           thread + "\"}");
  ASSERT_EQ(selected.find("error"), nullptr) << to_json_string(selected);
  EXPECT_EQ(selected.at("result").at("modelSwitchSummary"),
            Json("Model switch summary: previous profile kelvo/alpha/a1. Current profile kelvo/beta/b1."));
  // Only the thread changed.
  EXPECT_EQ(server_->runtime()->config().provider, "alpha");
  // The stored metadata and the cached thread are read separately, because updating one and not
  // the other would leave the thread with two different models.
  auto stored = loop_.block_on(server_->runtime()->load_thread_metadata(thread));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->provider, std::optional<std::string>("beta"));
  EXPECT_EQ(stored->model, std::optional<std::string>("b1"));
  auto cached = server_->cached_thread(thread);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->model_provider, "beta");
  EXPECT_EQ(cached->model, "b1");

  // Relies on the engine order from SetUp. The cast to a reference throws if that place ever holds
  // another type.
  auto& beta = dynamic_cast<ModelEngine&>(*engines_[2]);
  // The subscription is made before the turn starts, since a notification sent earlier than that
  // could be missed and the wait below would then have nothing to find.
  auto notes = server_->subscribe_notifications();
  auto turn = call("turn/start", R"({"threadId":")" + thread + R"(","input":[],"prompt":"hi"})");
  ASSERT_EQ(turn.find("error"), nullptr) << to_json_string(turn);
  // The engines are asked what they saw only after the turn is reported complete, as the reply to
  // turn/start alone doesn't show that the model has been called.
  notifications_until(loop_, notes, "turn/completed");
  EXPECT_EQ(beta.seen_models(), (std::vector<std::string>{"beta/b1"}));
  EXPECT_TRUE(alpha_->seen_models().empty());
}

TEST_F(ModelsTest, ThreadStartSettlesItsModel) {
  settings_.inference_router.enabled = true;
  settings_.inference_router.router = "local";
  start();
  // The folder is made first because its path is used as the root of the workspace created next.
  std::filesystem::create_directories(dir_ / "work");
  const std::string path = (dir_ / "work").string();
  auto ws = call("workspace/create", R"({"roots":[{"path":")" + path + R"("}],"defaultRootPath":")" + path + R"("})")
                .at("result")
                .at("workspace");
  // Ends in a comma, so the fields given to start_with must follow it directly and can't be empty.
  const std::string where = R"("workspaceId":")" + ws.at("id").get_string() + R"(",)";
  auto start_with = [&](const std::string& fields) {
    return call("thread/start", "{" + where + fields + "}");
  };
  auto automatic = start_with(R"("model":"Auto","modelProvider":null,"reasoning":null)");
  ASSERT_EQ(automatic.find("error"), nullptr) << to_json_string(automatic);
  EXPECT_EQ(automatic.at("result").at("model"), Json("a2"));
  EXPECT_EQ(automatic.at("result").at("selectionMode").at("type"), Json("auto"));

  // The reference fills both fields: kelvo/beta/b1 gives provider beta and model b1, although
  // routing is on and modelProvider is null.
  auto referenced = start_with(R"("model":"kelvo/beta/b1","modelProvider":null,"reasoning":null)");
  EXPECT_EQ(referenced.at("result").at("modelProvider"), Json("beta"));
  EXPECT_EQ(referenced.at("result").at("model"), Json("b1"));

  auto conflict = start_with(R"("model":"kelvo/beta/b1","modelProvider":"alpha","reasoning":null)");
  EXPECT_EQ(error_message(conflict), "Invalid params: provider alpha conflicts with model reference kelvo/beta/b1");

  // Neither provider, model nor effort: the server's default selection.
  call("model/select", R"({"selection":{"type":"auto","option_id":"local:cheap"}})");
  auto defaulted = start_with(R"("model":null,"modelProvider":null,"reasoning":null)");
  // Without the choice made just before, the thread would have no reason to land on beta, as the
  // settings name alpha. The option id in the reply shows that the choice is kept as automatic and
  // not turned into a manual one.
  EXPECT_EQ(defaulted.at("result").at("modelProvider"), Json("beta"));
  EXPECT_EQ(defaulted.at("result").at("selectionMode").at("option_id"), Json("local:cheap"));
}

TEST_F(ModelsTest, ConfigFileIsWrittenOnlyWithTheWriteBackSwitchOn) {
  start();
  const auto config_file = dir_ / "config" / "config.toml";
  // The leading comment line makes any rewrite visible, as the file must come back byte for byte
  // while the switch is off.
  const std::string original = "# kept as written\nmodel = \"kelvo/alpha/a1\"\n";
  write_file(config_file, original);
  auto off = call("model/select", R"({"selection":{"type":"manual","provider":"beta","model":"b1"}})");
  ASSERT_EQ(off.find("error"), nullptr) << to_json_string(off);
  EXPECT_EQ(read_file(config_file), original);
  EXPECT_EQ(server_->runtime()->config().provider, "beta");  // the live selection changed all the same

  server_->set_settings_persistence(true);
  // Goes back to alpha and adds an effort, so the file has something new to show even though the
  // original already names alpha/a1.
  auto on = call("model/select", R"({"selection":{"type":"manual","provider":"alpha","model":"a1","reasoning":"high"}})");
  ASSERT_EQ(on.find("error"), nullptr) << to_json_string(on);
  // Kept as the new yardstick for the automatic choice at the end.
  const std::string written = read_file(config_file);
  EXPECT_NE(written, original);
  EXPECT_NE(written.find("alpha"), std::string::npos) << written;
  EXPECT_NE(written.find("reasoning = \"high\""), std::string::npos) << written;

  // An automatic choice never writes, switch or not.
  settings_.inference_router.enabled = true;
  // The server is already running, so routing is switched on in its live config. Without this the
  // automatic choice would be refused and the file would stay unchanged for the wrong reason.
  server_->runtime()->edit_config([](auto& c) {
    c.inference_router.enabled = true;
    c.inference_router.router = "local";
  });
  // This option leads to beta and b1 while the file names alpha, so a write would show up in the
  // comparison below.
  call("model/select", R"({"selection":{"type":"auto","option_id":"local:cheap"}})");
  EXPECT_EQ(read_file(config_file), written);
}

}  // namespace
}  // namespace kelvo_app_server::testing
