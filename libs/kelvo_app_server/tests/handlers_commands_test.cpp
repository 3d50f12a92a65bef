// "commands/list", "commands/expand" and "commands/run" over the registry a
// server builds from the built-in, user and workspace commands: once, or
// at each listing while live reload is on.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "handlers_test_support.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;
using kelvo_base::to_json_string;

// SetUp prepares the engine and the command files but does not start the server. Each test calls
// start() itself, so it can first write its own config.toml or further commands.
class CommandsTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    // The provider and model chosen below have to match this engine; greet also names "mock" as
    // its model.
    engines_.push_back(std::make_shared<ModelEngine>("mock", std::vector<ie::ModelDescriptor>{model("mock")}));
    settings_.provider = "mock";
    settings_.model = "mock";
    // One command in the user's folder, with all the optional fields the tests check, and one in
    // the project folder, so that both sources show up beside the built-ins.
    write_file(dir_ / "config" / "commands" / "greet.md",
               "---\ndescription: Greet someone\nargument-hint: <name>\nmodel: mock\n---\nSay hello to {{ arguments }}.\n");
    write_file(dir_ / "work" / ".kelvo" / "commands" / "ws.md", "---\ndescription: From the project\n---\nProject work.\n");
  }
  std::vector<std::string> names(const Json& response) {
    std::vector<std::string> out;
    for (const auto& c : response.at("result").at("commands").get_array()) out.push_back(c.at("name").get_string());
    return out;
  }
  // The pointer leads into the response passed in. Keep that response in a variable, unless the
  // pointer is used within the same expression.
  const Json* command(const Json& response, std::string_view name) {
    for (const auto& c : response.at("result").at("commands").get_array()) {
      if (c.at("name").get_string() == name) return &c;
    }
    return nullptr;
  }
};

TEST_F(CommandsTest, ListsEveryCommandWhateverTheParams) {
  start();
  const Json listed = call("commands/list", std::nullopt);
  auto all = names(listed);
  // The order runs across all sources, so built-in, user and workspace commands are mixed by name.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  ASSERT_NE(command(listed, "help"), nullptr);
  EXPECT_EQ(command(listed, "help")->at("source"), Json("built-in"));
  ASSERT_NE(command(listed, "greet"), nullptr);
  // The full text pins the field names and order: "argument-hint" in the file is listed as
  // "argument_hint", and a missing agent is null, not left out.
  EXPECT_EQ(to_json_string(*command(listed, "greet")),
            R"({"name":"greet","description":"Greet someone","argument_hint":"<name>","source":"user","model":"mock",)"
            R"("agent":null,"has_shell_includes":false,"has_url_includes":false})");
  EXPECT_EQ(command(listed, "ws")->at("source"), Json("workspace"));
  // Values of the wrong type and unknown threads are all accepted, and the answer must match the
  // one without params to the byte.
  for (const std::string params : {"null", "\"text\"", "[1]", R"({"threadId":""})", R"({"thread_id":"t"})"}) {
    EXPECT_EQ(to_json_string(call("commands/list", params)), to_json_string(listed)) << params;
  }
}

TEST_F(CommandsTest, RegistryIsBuiltOnceAndAFailedBuildIsRetried) {
  // Written before start(). With live reload off, the registry is kept once it has been built.
  write_file(dir_ / "config" / "config.toml", "[commands]\nenabled = false\nlive_reload = false\n");
  start();
  auto refused = call("commands/list", std::nullopt);
  EXPECT_EQ(error_message(refused), "commands are disabled by configuration");
  EXPECT_EQ(refused.at("error").at("data").at("details"), Json("commands are disabled by configuration"));
  EXPECT_EQ(error_message(call("commands/expand", R"({"name":"greet"})")), "commands are disabled by configuration");

  // The refusal above was not kept: the same server reads the changed settings at the next request
  // and now succeeds.
  write_file(dir_ / "config" / "config.toml", "[commands]\nenabled = true\nlive_reload = false\n");
  auto listed = call("commands/list", std::nullopt);
  ASSERT_EQ(listed.find("error"), nullptr) << to_json_string(listed);
  // Built now: later files and settings wait for the next server.
  write_file(dir_ / "config" / "commands" / "later.md", "---\ndescription: x\n---\nx\n");
  write_file(dir_ / "config" / "config.toml", "[commands]\nenabled = false\nlive_reload = false\n");
  // Equal text shows that neither the new file nor the switch back to disabled was taken up.
  EXPECT_EQ(to_json_string(call("commands/list", std::nullopt)), to_json_string(listed));
}

// Live reload (on by default): each listing sees the folders as they are
// now, and what it listed expands.
TEST_F(CommandsTest, WithLiveReloadAListingSeesFilesAddedMeanwhile) {
  start();
  auto listed = call("commands/list", std::nullopt);
  ASSERT_EQ(listed.find("error"), nullptr) << to_json_string(listed);
  // Checked before the file is written, so that finding the command later can be put down to the
  // new listing.
  EXPECT_EQ(command(listed, "later"), nullptr);
  write_file(dir_ / "config" / "commands" / "later.md", "---\ndescription: x\n---\nlater body\n");
  // This listing has to come before the expand below, because listing is what picks up the new
  // file.
  EXPECT_NE(command(call("commands/list", std::nullopt), "later"), nullptr);
  auto expanded = call("commands/expand", R"({"name":"later"})");
  EXPECT_NE(to_json_string(expanded).find("later body"), std::string::npos) << to_json_string(expanded);
}

TEST_F(CommandsTest, ACommandNamedLikeABuiltInGivesWayToIt) {
  write_file(dir_ / "config" / "commands" / "help.md", "---\ndescription: mine\n---\nmine\n");
  start();
  // The list still answers: the built-in stays, every other command is
  // there, and the file that gave way is named.
  auto listed = call("commands/list", std::nullopt).at("result");
  // Missing names read as empty text through operator[], so an absent command fails the comparison
  // instead of throwing.
  std::map<std::string, std::string> sources;
  for (const auto& c : listed.at("commands").get_array()) sources[c.at("name").get_string()] = c.at("source").get_string();
  EXPECT_EQ(sources["help"], "built-in");
  EXPECT_EQ(sources["greet"], "user");
  EXPECT_EQ(to_json_string(listed.at("diagnostics")), R"(["command /help from user is shadowed by the built-in command"])");
  // Expanding follows the same precedence as the list and does not fall back to the user's file.
  EXPECT_EQ(call("commands/expand", R"({"name":"help"})").at("result").at("command").at("source"), Json("built-in"));
  std::filesystem::remove(dir_ / "config" / "commands" / "help.md");
  // With the conflicting file gone, the diagnostics field disappears altogether; it is not sent as
  // an empty list.
  EXPECT_EQ(call("commands/list", std::nullopt).at("result").find("diagnostics"), nullptr);
}

TEST_F(CommandsTest, ExpandsWithArgumentsAndRefusesUnknownNames) {
  start();
  auto expanded = call("commands/expand", R"({"name":"greet","arguments":"Ada"})").at("result");
  // The argument replaces the placeholder in the file's body: "Ada" turns it into "Say hello to
  // Ada." Only the start is compared, so text after it does not matter.
  EXPECT_EQ(expanded.at("message").get_string().find("Say hello to Ada."), 0u) << to_json_string(expanded);
  EXPECT_EQ(expanded.at("command").at("name"), Json("greet"));
  EXPECT_EQ(expanded.at("model"), Json("mock"));
  EXPECT_EQ(expanded.at("agent"), Json(nullptr));
  EXPECT_EQ(expanded.at("context_blocks"), Json::array());
  // Absent arguments are the empty text.
  EXPECT_EQ(call("commands/expand", R"({"name":"ws"})").at("result").at("message").get_string().find("Project work."), 0u);

  // The name contains a quote, which the message must show escaped within its own quotes.
  auto unknown = call("commands/expand", R"({"name":"no\"pe"})");
  EXPECT_EQ(unknown.at("error").at("code"), Json(std::int64_t{-32602}));
  EXPECT_EQ(error_message(unknown), "unknown command \"no\\\"pe\"");
  // Unlike the refusal for disabled commands, this error carries no details.
  EXPECT_EQ(unknown.at("error").find("data"), nullptr);
}

TEST_F(CommandsTest, RunStartsATurnWithTheExpandedPrompt) {
  start();
  const std::string thread = new_thread();
  // An unknown command is refused before the thread is looked at.
  EXPECT_EQ(error_message(call("commands/run", R"({"thread_id":"nobody","name":"nope"})")), "unknown command \"nope\"");
  // "greet" exists, so this request gets as far as the thread, and the code is -32000 instead of
  // the -32602 for bad params.
  auto unknown_thread = call("commands/run", R"({"thread_id":"nobody","name":"greet"})");
  EXPECT_EQ(unknown_thread.at("error").at("code"), Json(std::int64_t{-32000}));
  // The thread is real, so the spelling of the field is the one thing wrong: "threadId" is not
  // accepted in place of "thread_id".
  EXPECT_EQ(error_message(call("commands/run", R"({"threadId":")" + thread + R"(","name":"greet"})")),
            "Invalid params: missing field `thread_id`");

  // Subscribed before the run, or the turn could complete before anyone listens and the wait below
  // would miss it.
  auto notes = server_->subscribe_notifications();
  auto ran = call("commands/run", R"({"thread_id":")" + thread + R"(","name":"greet","arguments":"Bo"})");
  ASSERT_EQ(ran.find("error"), nullptr) << to_json_string(ran);
  EXPECT_FALSE(ran.at("result").at("turn_id").get_string().empty());
  EXPECT_EQ(ran.at("result").at("expanded").at("command").at("name"), Json("greet"));
  // Runs the loop until the turn has ended; before that the engine may not have been asked yet.
  notifications_until(loop_, notes, "turn/completed");
  // A single entry means the turn asked the engine once, with provider and model joined as
  // "mock/mock". The cast to a reference throws if the first engine is of another type.
  EXPECT_EQ(dynamic_cast<ModelEngine&>(*engines_[0]).seen_models(), (std::vector<std::string>{"mock/mock"}));
}

}  // namespace
}  // namespace kelvo_app_server::testing
