// The hosted sandbox service: where its key comes from, the key file, the
// tool calls of the sandbox actions and the listing records; and, through
// the real `kelvo exec` under an empty environment, its MCP server added with
// the user's key as bearer token (a loopback server stands in for the
// service), the key itself never shown.
#include "kelvo_cli/compute/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

namespace fs = std::filesystem;
namespace compute = kelvo::compute;
using kelvo_base::Json;
using compute::keys::KeySource;

// Sets (or unsets) a variable for one scope.
class ComputeEnvVariable {
 public:
  // Copies the old value out before the change, since a later setenv may invalidate the pointer
  // that getenv returned. Passing nullopt unsets the variable, which is not the same as setting it
  // to an empty string.
  ComputeEnvVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back exactly what was there before, including having no variable at all. Nested scopes
  // for the same name therefore have to end in reverse order, as block scopes do.
  ~ComputeEnvVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the old value a second time, possibly after another scope had set a new
  // one.
  ComputeEnvVariable(const ComputeEnvVariable&) = delete;
  ComputeEnvVariable& operator=(const ComputeEnvVariable&) = delete;

 private:
  // Borrowed, not copied: the name must outlive the object. The callers here pass string literals.
  const char* name_;
  // Empty when the variable was not set at construction, which tells the destructor to unset it.
  std::optional<std::string> old_;
};

// Isolates the key lookup from the environment of whoever runs the tests: the config folder is a
// fresh scratch folder, and the key and the service address start unset. The scratch folder is
// declared first because the next member takes its path, and so it is also destroyed last, after
// the variables are restored.
class ComputeKeys : public ::testing::Test {
 protected:
  kelvo_base::testing::TempDir scratch_;
  ComputeEnvVariable config_{"KELVO_CONFIG_DIR", scratch_.path().string()};
  ComputeEnvVariable key_{"COMPUTE_API_KEY", std::nullopt};
  ComputeEnvVariable service_{"KELVO_COMPUTESDK_API", std::nullopt};
};

// Walks one key file through its states, so the order of the steps matters: no key, an empty saved
// file, the variable over that file, a real saved key, then removal. Each step starts from the
// file that the previous one left.
TEST_F(ComputeKeys, TheKeyComesFromTheVariableThenTheSavedFile) {
  EXPECT_EQ(compute::keys::path(), scratch_.path() / "compute-api-key");
  EXPECT_EQ(compute::keys::key_source(), KeySource::None);
  // With no key there is no server configuration, so adding the hosted server below leaves the
  // list empty instead of adding an entry that cannot log in.
  EXPECT_FALSE(compute::keys::config());
  kelvo_ext_mcp::McpServerFiles servers;
  compute::add_hosted_sandbox_server(servers);
  EXPECT_TRUE(servers.http.empty());

  // An empty saved file still counts; the MCP client then finds no token.
  compute::keys::persist(compute::keys::path(), "");
  EXPECT_EQ(compute::keys::key_source(), KeySource::SavedFile);
  // The saved file exists throughout, so the cases show when the variable overrides it: unset and
  // blank ("   ") both fall through to the file, and only "sk-1" makes the environment the source.
  struct Case {
    std::optional<std::string> variable;
    KeySource source;
  } cases[] = {{std::nullopt, KeySource::SavedFile}, {"   ", KeySource::SavedFile}, {"sk-1", KeySource::Environment}};
  for (const Case& c : cases) {
    // Hides the fixture's unset variable for one pass of the loop; its destructor unsets the
    // variable again before the next case.
    ComputeEnvVariable key("COMPUTE_API_KEY", c.variable);
    EXPECT_EQ(compute::keys::key_source(), c.source) << c.variable.value_or("<unset>");
  }

  {
    ComputeEnvVariable key("COMPUTE_API_KEY", "sk-live-1");
    const auto server = compute::keys::config();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->name, "computesdk");
    EXPECT_EQ(server->url, "https://api.computesdk.com/mcp");
    // The vectors are compared element by element, so a change in the order of the allow list
    // fails here as well as a missing or added tool.
    EXPECT_EQ(server->enabled_tools, (std::vector<std::string>{"list_sandboxes", "get_sandbox", "create_sandbox",
                                                               "destroy_sandbox", "get_quote", "sandboxes_get_options"}));
    // Only where to read the key: never the key itself.
    EXPECT_EQ(server->bearer_token_env, "COMPUTE_API_KEY");
    EXPECT_FALSE(server->bearer_token);
    EXPECT_FALSE(server->bearer_token_file);
    // The configuration holds only the variable's name, so the value is looked up at this call,
    // which must happen while the variable is still set.
    EXPECT_EQ(server->resolve_auth_token(), "sk-live-1");
    // The variable wins, so the saved key is not the active one.
    try {
      compute::keys::remove_key();
      // FAIL() records the failure and returns from the test without throwing, so the catch below
      // cannot swallow it. The later try blocks work the same way.
      FAIL();
    } catch (const kelvo_base::Error& error) {
      EXPECT_STREQ(error.what(), "No active saved key.");
    }
    // The refused removal must leave the saved file alone, even though that file is empty at this
    // point.
    EXPECT_TRUE(fs::exists(compute::keys::path()));
  }

  // Overwrites the empty file from above. The leading space and the newline are there on purpose:
  // the token resolved below is "sk-saved-2", without either.
  compute::keys::persist(compute::keys::path(), " sk-saved-2\n");
  struct stat info {};
  ASSERT_EQ(::stat(compute::keys::path().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: 0600 lets the owner
  // read and write and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto saved = compute::keys::config();
  ASSERT_TRUE(saved);
  // The reverse of the environment case: now the file path is set and the variable name is not, so
  // the configuration names one source at a time.
  EXPECT_EQ(saved->bearer_token_file, compute::keys::path());
  EXPECT_FALSE(saved->bearer_token_env);
  EXPECT_EQ(saved->resolve_auth_token(), "sk-saved-2");

  // A configured server of the same name is replaced, others stay.
  for (const char* name : {"computesdk", "dict"}) {
    kelvo_ext_mcp::McpServerConfig configured;
    configured.name = name;
    configured.url = std::string("http://") + name + "/mcp";
    servers.http.push_back(std::move(configured));
  }
  // The list goes in as computesdk, dict and comes out as dict, computesdk: the configured entry
  // of the same name is dropped and the hosted one goes at the end. That is why dict moves from
  // index 1 to index 0 and the size stays 2.
  compute::add_hosted_sandbox_server(servers);
  ASSERT_EQ(servers.http.size(), 2u);
  EXPECT_EQ(servers.http[0].name, "dict");
  EXPECT_EQ(servers.http[1].url, "https://api.computesdk.com/mcp");

  // The variable is unset here, so the saved key is the active one and can be removed. The second
  // call finds no file and fails with the same message as when the variable wins.
  compute::keys::remove_key();
  EXPECT_FALSE(fs::exists(compute::keys::path()));
  EXPECT_EQ(compute::keys::key_source(), KeySource::None);
  try {
    compute::keys::remove_key();
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "No active saved key.");
  }
  try {
    // A bare file name has no parent folder, which is refused. A path whose parent folders merely
    // do not exist yet is accepted, as the last step shows.
    compute::keys::persist("compute-api-key", "k");
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "Missing key directory");
  }
  // Missing folders are made.
  compute::keys::persist(scratch_.path() / "a" / "b" / "key", "k");
  EXPECT_EQ(read_all(scratch_.path() / "a" / "b" / "key"), "k");
}

// Each action maps to one tool name and its JSON arguments. A listing without a cursor sends an
// empty object rather than an empty cursor, and a default creation still sends its size and label.
TEST(ComputeActions, RequestsAndListingRecords) {
  struct Case {
    compute::Action action;
    const char* tool;
    const char* args;
  } cases[] = {
      {compute::action::List{}, "list_sandboxes", "{}"},
      {compute::action::List{"c-2"}, "list_sandboxes", R"({"cursor":"c-2"})"},
      {compute::action::Create{}, "create_sandbox", R"({"size":"small","label":"Kelvo Zinto"})"},
      {compute::action::Destroy{"sb-1"}, "destroy_sandbox", R"({"id":"sb-1"})"},
  };
  for (const Case& c : cases) {
    auto [tool, args] = compute::request(c.action);
    EXPECT_EQ(tool, c.tool);
    // Compares serialized text, so the order of the keys counts too: "size" has to come before
    // "label".
    EXPECT_EQ(kelvo_base::to_json_string(args), c.args);
  }
}

#ifdef KELVO_PROGRAM

using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::RecordedRequest;
using kelvo_fake_model_server::ScriptedResponse;

// Stands in for the service's MCP endpoint: lists two allowed tools and one
// that is not on the allow list.
class FakeSandboxService {
 public:
  // One fallback handler answers whatever the program sends, in any order and number, so the tests
  // need not script the MCP handshake request by request.
  FakeSandboxService() {
    server_.set_fallback([](const RecordedRequest& request) {
      // In MCP over HTTP a DELETE ends the session and carries no JSON-RPC message, so it is
      // answered before the body is parsed.
      if (request.method == "DELETE") return ScriptedResponse::text(200, "");
      const Json body = request.json();
      // A JSON-RPC message without an id is a notification, which gets no result: 202 with an
      // empty body acknowledges it.
      if (!body.contains("id")) return ScriptedResponse::text(202, "");
      const std::string& method = body.at("method").get_string();
      // Stays an empty object for methods not handled below, so those still get a valid reply.
      Json result = Json::object();
      if (method == "initialize") {
        result = Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}};
      } else if (method == "tools/list") {
        Json tools = Json::array();
        // "run_anything" is missing from the enabled tools checked above, so it must be filtered
        // out before the model sees the tools.
        for (const char* name : {"list_sandboxes", "create_sandbox", "run_anything"}) {
          tools.push_back(Json{{"name", name}, {"description", name}, {"inputSchema", Json{{"type", "object"}}}});
        }
        result = Json{{"tools", std::move(tools)}};
      }
      // The request's id is echoed because the client matches replies to requests by it.
      const Json message{{"jsonrpc", "2.0"}, {"id", body.at("id")}, {"result", result}};
      return ScriptedResponse::text(200, kelvo_base::to_json_string(message)).header("mcp-session-id", "cs-1");
    });
  }
  std::string base_url() const { return server_.base_url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeModelServer server_;
};

// The names of the tools the model was offered in its first request.
std::vector<std::string> sandbox_offered_tools(const FakeModelServer& model) {
  std::vector<std::string> names;
  const auto requests = model.requests();
  // A run that never reached the model yields an empty list, the same as a run that offered no MCP
  // tools.
  if (requests.empty()) return names;
  const Json body = requests[0].json();
  for (const Json& tool : body.at("tools").get_array()) {
    const std::string& name = tool.at("function").at("name").get_string();
    // Keeps only MCP tools, named like "mcp__computesdk__list_sandboxes", so the program's
    // built-in tools do not affect the comparison.
    if (name.starts_with("mcp__")) names.push_back(name);
  }
  return names;
}

// Runs the built program in its own home, config and work folders. The one fake service lives for
// the whole test, so its recorded requests add up over several runs.
class ComputeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }
  kelvo_base::ProcessOutput exec(const FakeModelServer& model, std::optional<std::string> key) {
    // Rewritten for each run, because each fake model has its own address. The temporary stream
    // closes at the end of this statement, so the file is complete before the program starts.
    std::ofstream(root_ / "config" / "config.toml") << fake_provider_toml(model.base_url());
    std::vector<std::pair<std::string, std::string>> env{{"HOME", (root_ / "home").string()},
                                                         {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                                         {"KELVO_DATA_DIR", (root_ / "config").string()},
                                                         {"KELVO_COMPUTESDK_API", service_.base_url()}};
    // Without a key the variable is left out of the environment altogether, while a blank string
    // is passed on as it is.
    if (key) env.emplace_back("COMPUTE_API_KEY", *key);
    auto options = kelvo_program_options({"exec", "--json", "hello"}, root_ / "work", env);
    auto output = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out);
    return output;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  FakeSandboxService service_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(ComputeProgram, TheServiceJoinsWithTheUsersKeyAsBearerToken) {
  // Written in alphabetical order to match the sorted list below. Of the three tools that the
  // service lists, these two should remain.
  const std::vector<std::string> allowed{"mcp__computesdk__create_sandbox", "mcp__computesdk__list_sandboxes"};
  {
    // No key: the service is never contacted.
    FakeModelServer model;
    model.enqueue(chat_completions_text("hi"));
    const auto output = exec(model, std::nullopt);
    ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_TRUE(sandbox_offered_tools(model).empty());
  }
  const std::string secret = "sk-env-7f3a9c";
  {
    FakeModelServer model;
    model.enqueue(chat_completions_text("hi"));
    const auto output = exec(model, secret);
    ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
    std::vector<std::string> offered = sandbox_offered_tools(model);
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, allowed);
    const auto requests = service_.requests();
    // Without this check the loop below would pass even if the service had never been contacted.
    ASSERT_FALSE(requests.empty());
    for (const RecordedRequest& request : requests) {
      EXPECT_EQ(request.path(), "/mcp");
      EXPECT_EQ(request.header("authorization"), "Bearer " + secret);
    }
    EXPECT_EQ(output.stdout_bytes.find(secret), std::string::npos);
    EXPECT_EQ(output.stderr_bytes.find(secret), std::string::npos);
  }
  {
    // A saved key, read from its file; spaces in the variable do not count.
    std::ofstream(root_ / "config" / "compute-api-key") << "sk-file-51d0\n";
    // The service still holds the requests of the previous run, so the count taken here proves
    // that the last request below belongs to this run.
    const std::size_t before = service_.requests().size();
    FakeModelServer model;
    model.enqueue(chat_completions_text("hi"));
    const auto output = exec(model, "   ");
    ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
    const auto requests = service_.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests.back().header("authorization"), "Bearer sk-file-51d0");
    EXPECT_EQ(output.stdout_bytes.find("sk-file-51d0"), std::string::npos);
    EXPECT_EQ(output.stderr_bytes.find("sk-file-51d0"), std::string::npos);
  }
}

#endif

}  // namespace
