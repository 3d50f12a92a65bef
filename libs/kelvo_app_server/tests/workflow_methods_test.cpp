// The workflow-run, workflow-script, workflow-import and roadmap methods
// through the method table of a real server (no sub-agent dispatcher: agent
// steps complete by themselves).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "handlers_test_support.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_app_server/handlers/workflow_methods.hpp"
#include "kelvo_app_server/handlers/workflow_service.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace fs = std::filesystem;
using kelvo_base::Json;

// The script declares one phase and never calls for an agent, so its cost estimate is 0 child
// agents. The tests below use it for runs that stay drafts, are denied or are saved.
constexpr const char* kNoAgents = "workflow.define({name:'plain', phases:['one']}, async (ctx) => 'done')";

// The result includes the surrounding quotes, so callers splice it straight after a key, as in
// "script": followed by the returned text, and must not add quotes of their own.
std::string json_text(std::string_view text) {
  std::string out;
  kelvo_base::write_json_string(out, text);
  return out;
}

// Numbers are compared through their JSON text, so a count of 1 matches "1" however the Json value
// holds the integer. It also serves to print a whole reply in a failure message.
std::string num(const Json& value) { return kelvo_base::to_json_string(value); }

// Each test gets a server whose home folder, workspace and import decisions file lie under the
// base fixture's dir_. Requests go through result() when success is expected and through call()
// when the error itself is under test.
class WorkflowMethodsTest : public HandlersTest {
 protected:
  // The order matters: the base supplies dir_, then the environment, the workspace folder and the
  // engine are put in place, and start() comes last so the server never runs against the real home
  // folder.
  void SetUp() override {
    HandlersTest::SetUp();
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // that follows.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", dir_.c_str(), 1);
    // No step here creates the two parent folders. The import test expects the file to be absent
    // until a decision is recorded and readable afterwards.
    decisions_ = dir_ / "imports" / "nested" / "workflow-imports.json";
    ::setenv("KELVO_WORKFLOW_IMPORTS_PATH", decisions_.c_str(), 1);
    // This is the workspace: roadmaps are expected under work/roadmap, and the import test puts
    // its AGENTS.md and .mcp.json here for the scanner.
    fs::create_directories(dir_ / "work");
    engines_.push_back(std::make_shared<ModelEngine>("kelvo", std::vector{model("m1")}));
    start();
  }
  // The base is torn down first, so the variables still point into dir_ while it does its part;
  // only then is the environment put back for later tests in the same process.
  void TearDown() override {
    HandlersTest::TearDown();
    ::unsetenv("KELVO_WORKFLOW_IMPORTS_PATH");
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  // The params are raw JSON text, so "null" works as well as an object. An error reply is reported
  // with EXPECT, since ASSERT cannot be used in a function that returns a value; the caller then
  // gets a null Json and goes on.
  Json result(const std::string& method, const std::string& params) {
    Json response = call(method, params);
    EXPECT_EQ(response.find("error"), nullptr) << method << ": " << kelvo_base::to_json_string(response);
    const Json* r = response.find("result");
    return r ? *r : Json();
  }
  // Drafts a run and returns its id. The run is left awaiting approval, so a test that wants it to
  // execute must still call workflows/approve.
  std::string plan(const std::string& script) {
    return result("workflows/plan", R"({"prompt":"p","arguments":{},"script":)" + json_text(script) + "}")
        .at("run")
        .at("runId")
        .get_string();
  }
  // The script body is always requested; the agents are too unless the caller passes false. The id
  // is spliced in without escaping, which suits the ids that plan() returns.
  Json get(const std::string& run_id, bool agents = true) {
    return result("workflows/get", R"({"runId":")" + run_id + R"(","includeScriptBody":true,"includeAgents":)" +
                                       (agents ? "true" : "false") + "}")
        .at("run");
  }
  // Agent steps finish on their own after about 10 ms each.
  Json wait_for_end(const std::string& run_id) {
    // Up to 1000 polls with a 5 ms pause give a run at least 5 seconds to end before the helper
    // gives up.
    for (int i = 0; i < 1000; ++i) {
      Json run = get(run_id);
      const std::string status = run.at("status").get_string();
      // Failure and stopping also count as an end, so callers must check the status themselves
      // instead of taking a returned run as a success.
      if (status == "completed" || status == "failed" || status == "stopped") return run;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The test is marked as failed but not aborted; the caller receives a null Json.
    ADD_FAILURE() << "run did not end";
    return Json();
  }

  std::optional<std::string> saved_home_;
  fs::path decisions_;
};

// ---------------------------------------------------------------------------
// Scripts

TEST(WorkflowScripts, GeneratedScriptQuotesThePromptAsJson) {
  // The prompt holds a double quote and a line break, the two characters that would end or split a
  // JavaScript string literal if they were pasted in unescaped. In the generated source both must
  // appear as backslash sequences on a single line.
  const std::string text = prompt_workflow_source("say \"hi\"\nnow");
  EXPECT_EQ(text.front(), '\n');
  EXPECT_TRUE(text.ends_with("});\n"));
  EXPECT_NE(text.find("  const task = \"say \\\"hi\\\"\\nnow\";\n"), std::string::npos) << text;
  // It validates as it stands.
  const auto script = script_from_source(text, dw::WorkflowScriptSourceKind::Generated, std::nullopt, std::nullopt);
  EXPECT_EQ(script.name, "planned-workflow");
  // The id is derived from the first 12 characters of the hash, so scripts with the same hash
  // share an id.
  EXPECT_EQ(script.script_id, "script-" + script.hash.substr(0, 12));
  EXPECT_THROW(script_from_source("not a workflow", dw::WorkflowScriptSourceKind::Generated, {}, {}),
               kelvo_base::Error);
}

// Each case plans one run and compares its estimate; the refused script at the end must not add a
// fourth.
TEST_F(WorkflowMethodsTest, PlanEstimatesAndRefusesInvalidScripts) {
  struct Case {
    std::string script;  // empty: the prompt's generated script
    std::uint64_t agents;
    // Left empty for the generated script, whose length this test does not fix; the token estimate
    // is then not compared.
    std::optional<std::uint64_t> prompt_tokens;
  };
  std::string padded = kNoAgents;
  // A trailing line comment brings the script to exactly 4000 characters without changing what it
  // does: 70 for the script, 2 for the slashes and 3928 of filler.
  padded += "//" + std::string(4000 - padded.size() - 2, 'x');
  // The token estimate is the script length divided by 4, rounded down: 70 characters give 17 and
  // 4000 give 1000. The generated script asks for one agent, the other two for none.
  const Case cases[] = {{"", 1, std::nullopt}, {kNoAgents, 0, std::string(kNoAgents).size() / 4}, {padded, 0, 1000}};
  for (const auto& c : cases) {
    // With no script in the params the server builds one from the prompt. When a script is given
    // the prompt may be empty, which the other branch relies on.
    const std::string params = c.script.empty() ? R"({"prompt":"look around","arguments":null})"
                                                : R"({"prompt":"","arguments":null,"script":)" + json_text(c.script) + "}";
    const Json planned = result("workflows/plan", params);
    EXPECT_EQ(planned.at("approvalRequired"), Json(true));
    const Json& run = planned.at("run");
    EXPECT_EQ(run.at("status").get_string(), "awaitingApproval");
    // The lower and upper bounds are expected to agree, since the number of agents in these
    // scripts does not vary.
    EXPECT_EQ(num(run.at("costEstimate").at("minChildAgents")), std::to_string(c.agents));
    EXPECT_EQ(num(run.at("costEstimate").at("maxChildAgents")), std::to_string(c.agents));
    if (c.prompt_tokens) {
      EXPECT_EQ(num(run.at("costEstimate").at("estimatedPromptTokens")), std::to_string(*c.prompt_tokens));
    }
  }
  // A bare expression is valid JavaScript but defines no workflow, so validation refuses it before
  // a run is drafted.
  const Json refused = call("workflows/plan", R"({"prompt":"","arguments":null,"script":"1 + 1"})");
  EXPECT_EQ(refused.at("error").at("code"), Json(std::int64_t{-32000}));
  EXPECT_TRUE(error_message(refused).starts_with("workflow script failed validation: ")) << error_message(refused);
  // Nothing was stored for the refused plan: three drafted runs, no more.
  EXPECT_EQ(result("workflows/list", "{}").at("runs").get_array().size(), 3u);
}

// ---------------------------------------------------------------------------
// Runs

TEST_F(WorkflowMethodsTest, ApprovedRunCompletesWithoutADispatcher) {
  // No script is sent, so the run uses the generated one with its single agent. The thread id is
  // there for the filtered listing further down.
  const std::string id =
      result("workflows/plan", R"({"prompt":"inspect","arguments":{},"threadId":"t1"})").at("run").at("runId").get_string();
  EXPECT_TRUE(id.starts_with("workflow-"));
  const Json approved = result("workflows/approve", R"({"runId":")" + id + R"(","decision":"runOnce"})");
  // The approval id is built from the run id, so a client can work it out without looking it up.
  EXPECT_EQ(approved.at("approval").at("approvalId").get_string(), "approval-" + id);
  EXPECT_EQ(approved.at("approval").at("approvedCapabilities"), Json::array({Json("childAgents")}));

  // Approval may answer while the agent step is still going, so the end is polled for and not read
  // from the reply.
  const Json run = wait_for_end(id);
  EXPECT_EQ(run.at("status").get_string(), "completed") << kelvo_base::to_json_string(run);
  ASSERT_EQ(run.at("agents").get_array().size(), 1u);
  EXPECT_EQ(run.at("agents")[std::size_t{0}].at("status").get_string(), "completed");
  EXPECT_TRUE(run.at("script").contains("body"));

  // The body and agents are left out unless asked for.
  const Json bare = result("workflows/get", R"({"runId":")" + id + R"("})").at("run");
  EXPECT_FALSE(bare.at("script").contains("body"));
  EXPECT_EQ(bare.at("agents"), Json::array());

  // A finished run stays as it ended: stop, pause and resume change nothing.
  for (const std::string method : {"workflows/stop", "workflows/pause", "workflows/resume"}) {
    // result() also checks that these calls succeed. That differs from a denied or still drafted
    // run, for which the same three methods answer with an error.
    const Json after = result(method, R"({"runId":")" + id + R"("})").at("run");
    EXPECT_EQ(after.at("status").get_string(), "completed") << method;
  }
  // Listed only with terminal runs, and only under its own thread.
  EXPECT_EQ(result("workflows/list", "{}").at("runs"), Json::array());
  // Terminal runs are included here, so the empty list is due to the thread filter alone.
  EXPECT_EQ(result("workflows/list", R"({"includeTerminal":true,"threadId":"t2"})").at("runs"), Json::array());
  const Json listed = result("workflows/list", R"({"includeTerminal":true,"threadId":"t1"})").at("runs");
  ASSERT_EQ(listed.get_array().size(), 1u);
  EXPECT_EQ(listed[0].at("title").get_string(), "planned-workflow");
  EXPECT_EQ(num(listed[0].at("completedAgentCount")), "1");

  // One agent again: unknown ids are refused, a known one runs and completes.
  EXPECT_EQ(error_message(call("workflows/restartAgent", R"({"runId":")" + id + R"(","agentId":"agent-9"})")),
            "unknown workflow agent \"agent-9\"");
  // The reply already carries the finished agent, so no polling is needed after a restart, unlike
  // after an approval.
  const Json restarted = result("workflows/restartAgent", R"({"runId":")" + id + R"(","agentId":"agent-1"})");
  EXPECT_EQ(restarted.at("agent").at("status").get_string(), "completed");
}

// A denial ends the run as failed with a fixed error text, and the decision stays on record with
// the run. From then on it can be neither approved nor steered.
TEST_F(WorkflowMethodsTest, DeniedRunIsClosedAndRefusesSteering) {
  const std::string id = plan(kNoAgents);
  const Json denied = result("workflows/approve", R"({"runId":")" + id + R"(","decision":"deny","reason":"no"})");
  EXPECT_EQ(denied.at("run").at("status").get_string(), "failed");
  const Json run = get(id);
  EXPECT_EQ(run.at("error").get_string(), "workflow approval denied");
  EXPECT_EQ(run.at("approval").at("decision").get_string(), "deny");
  EXPECT_EQ(error_message(call("workflows/approve", R"({"runId":")" + id + R"(","decision":"runOnce"})")),
            "workflow \"" + id + "\" is not awaiting approval");
  // A denied run counts as terminal, so the default listing leaves it out.
  EXPECT_EQ(result("workflows/list", "{}").at("runs"), Json::array());
  // The second run is still awaiting approval. Both it and the denied one must give the same "is
  // not running" error, since neither was ever started.
  const std::string drafted = plan(kNoAgents);
  for (const std::string method : {"workflows/pause", "workflows/resume", "workflows/stop"}) {
    for (const auto& target : {id, drafted}) {
      EXPECT_EQ(error_message(call(method, R"({"runId":")" + target + R"("})")),
                "workflow \"" + target + "\" is not running")
          << method;
    }
  }
}

// The script passes validation and throws only when it executes. That happens inside the approve
// call, so the exception comes back as the answer to that request and the run can be read at once
// without waiting.
TEST_F(WorkflowMethodsTest, FailedApprovalKeepsTheRunFailedWithItsError) {
  const std::string id = plan("workflow.define({name:'boom'}, async (ctx) => { throw new Error('kaboom'); })");
  const Json answer = call("workflows/approve", R"({"runId":")" + id + R"(","decision":"runOnce"})");
  ASSERT_NE(answer.find("error"), nullptr);
  EXPECT_NE(error_message(answer).find("kaboom"), std::string::npos) << error_message(answer);
  const Json run = get(id);
  EXPECT_EQ(run.at("status").get_string(), "failed");
  // The stored error is the same text the caller received, so a later workflows/get explains the
  // failure just as well.
  EXPECT_EQ(run.at("error").get_string(), error_message(answer));
  // The approval is recorded although the script failed, which tells this run apart from a denied
  // one that also has the status failed.
  EXPECT_EQ(run.at("approval").at("decision").get_string(), "runOnce");
}

TEST_F(WorkflowMethodsTest, UnknownIdsAreQuoted) {
  // The id appears in the message in its JSON-escaped form. The expected texts are raw strings, so
  // the line break in the second id must show up as a backslash and an n, which keeps the message
  // on one line.
  EXPECT_EQ(error_message(call("workflows/get", R"({"runId":"a\"b"})")), R"(unknown workflow "a\"b")");
  EXPECT_EQ(error_message(call("workflows/stop", R"({"runId":"x\ny"})")), R"(unknown workflow "x\ny")");
  EXPECT_EQ(error_message(call("workflows/scripts/read", R"({"scriptId":"script-none"})")), "unknown workflow script");
}

// A run can be saved while it still awaits approval; nothing here approves it.
TEST_F(WorkflowMethodsTest, SavedScriptIsListedReadAndDeleted) {
  const std::string id = plan(kNoAgents);
  // It starts with the quote that closes the name, so both save requests below can append it
  // directly after the name's last letter.
  const std::string tail = R"(","scope":"workspace","overwrite":false})";
  // The comparison is case-sensitive: the script calls itself "plain", so saving it as "Plain" is
  // refused.
  EXPECT_EQ(error_message(call("workflows/save", R"({"runId":")" + id + R"(","name":"Plain)" + tail)),
            R"(workflow save name "Plain" must match script metadata name "plain")");
  const Json saved =
      result("workflows/save", R"({"runId":")" + id + R"(","name":"plain)" + tail).at("script");
  EXPECT_EQ(saved.at("source").at("kind").get_string(), "workspace");
  const fs::path file = saved.at("source").at("path").get_string();
  ASSERT_TRUE(fs::exists(file));

  const Json scripts = result("workflows/scripts/list", "{}").at("scripts");
  ASSERT_EQ(scripts.get_array().size(), 1u);
  const std::string script_id = scripts[0].at("scriptId").get_string();
  const Json read = result("workflows/scripts/read", R"({"scriptId":")" + script_id + R"("})").at("script");
  EXPECT_FALSE(read.contains("body"));
  // Without deleteFile the call succeeds but reports that nothing was deleted, and the file stays.
  // Only the request with the flag set removes it.
  const Json kept = result("workflows/scripts/delete", R"({"scriptId":")" + script_id + R"("})");
  EXPECT_EQ(kept.at("deleted"), Json(false));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(result("workflows/scripts/delete", R"({"scriptId":")" + script_id + R"(","deleteFile":true})").at("deleted"),
            Json(true));
  EXPECT_FALSE(fs::exists(file));
}

// ---------------------------------------------------------------------------
// Roadmaps

TEST(RoadmapPaths, ResolveOnlyFilesDirectlyInTheRoadmapFolder) {
  // Purely lexical cases come first, on files that do not exist: a name must resolve before its
  // file is there, or no new roadmap could be written. The cases with links follow.
  const fs::path w = scratch_folder("rp");
  fs::create_directories(w / "roadmap");
  // The roadmap/ prefix is optional. A bare name without .md gets it appended, so "x.txt" becomes
  // "x.txt.md", while the prefixed "roadmap/x.txt" must already end in .md and is refused.
  // Subfolders, parent steps and the empty name resolve to nothing.
  const struct {
    std::string plan;
    std::optional<std::string> file;
  } cases[] = {
      {"roadmap/03-x.md", "03-x.md"}, {"03-x.md", "03-x.md"},     {"03-x", "03-x.md"},
      {"x.txt", "x.txt.md"},          {"roadmap/sub/x.md", {}},   {"../x.md", {}},
      {"roadmap/x.txt", {}},          {"roadmap/../x.md", {}},    {"", {}},
  };
  for (const auto& c : cases) {
    const auto resolved = workflow_methods::resolve_roadmap_path(w, c.plan);
    if (c.file) {
      // ASSERT is used here because the next check dereferences the optional.
      ASSERT_TRUE(resolved) << c.plan;
      EXPECT_EQ(*resolved, w / "roadmap" / *c.file) << c.plan;
    } else {
      EXPECT_FALSE(resolved) << c.plan;
    }
  }
  // A link inside the folder that leads out of it is refused, whether its
  // target exists or not (writing through a dangling link would create it).
  fs::create_directories(w / "outside");
  // The temporary stream creates an empty file and closes it at the end of the statement, so the
  // link made to it below has an existing target.
  std::ofstream(w / "outside" / "there.md") << "";
  fs::create_symlink(w / "outside" / "evil.md", w / "roadmap" / "dangling.md");
  // A relative target is read from the folder that holds the link, so this one leads from roadmap
  // to outside/there.md.
  fs::create_symlink("../outside/there.md", w / "roadmap" / "link.md");
  EXPECT_FALSE(workflow_methods::resolve_roadmap_path(w, "dangling.md"));
  EXPECT_FALSE(workflow_methods::resolve_roadmap_path(w, "link.md"));
  // This target does not exist either, but it stays inside the folder. Being dangling is therefore
  // no reason for refusal; leading outside is.
  fs::create_symlink("04-real.md", w / "roadmap" / "04-alias.md");
  EXPECT_TRUE(workflow_methods::resolve_roadmap_path(w, "04-alias"));
  fs::remove_all(w);
}

TEST(RoadmapPaths, NextPhaseAndSlugs) {
  const fs::path d = scratch_folder("np");
  fs::create_directories(d);
  EXPECT_EQ(workflow_methods::next_roadmap_phase(d), 1u);
  // Just the first two names begin with a number, 1 and 7. The others must be ignored, including
  // "-x.md" with nothing before the hyphen and "x-1.md" with its digit in the wrong place.
  for (const char* name : {"01-a.md", "07-b.md", "notes.md", "-x.md", "x-1.md"}) std::ofstream(d / name) << "";
  // Folders count as well: 12 is now the highest number, so the next phase is 13 and not 8.
  fs::create_directories(d / "12-notes");
  EXPECT_EQ(workflow_methods::next_roadmap_phase(d), 13u);
  fs::remove_all(d);
  // The empty slug passes this check, so the function tests the characters and does not require
  // that there are any.
  for (const char* slug : {"", "auth", "a-1"}) EXPECT_TRUE(workflow_methods::valid_roadmap_slug(slug)) << slug;
  // Upper case, underscore, space, bytes outside ASCII and path characters are each refused, since
  // the slug becomes part of a file name.
  for (const char* slug : {"Auth", "a_b", "a b", "caf\xc3\xa9", "../x"}) {
    EXPECT_FALSE(workflow_methods::valid_roadmap_slug(slug)) << slug;
  }
}

// One document is taken through its life, and its file is read back after the changes, so the
// replies and the disk are both checked.
TEST_F(WorkflowMethodsTest, RoadmapCreatePatchTickAndValidate) {
  const Json created = result("roadmap/create", R"({"title":"Auth","slug":"auth","goal":"Sign in"})");
  EXPECT_EQ(created.at("path").get_string(), "roadmap/01-auth.md");
  const fs::path file = dir_ / "work" / "roadmap" / "01-auth.md";
  const std::string text = read_file(file);
  // The heading is the given title with " Implementation Plan" added, and the goal gets a line of
  // its own.
  EXPECT_TRUE(text.starts_with("# Auth Implementation Plan\n\n**Goal:** Sign in\n")) << text;
  EXPECT_EQ(created.at("document").at("title").get_string(), "Auth Implementation Plan");
  // The same slug again takes the next phase.
  EXPECT_EQ(result("roadmap/create", R"({"title":"Auth","slug":"auth"})").at("path").get_string(),
            "roadmap/02-auth.md");
  EXPECT_EQ(error_message(call("roadmap/create", R"({"title":"x","slug":"Bad_Slug"})")),
            "Invalid params: slug must contain only lowercase letters, digits, and hyphens");

  // Patching replaces the first occurrence only; an absent text changes nothing.
  EXPECT_EQ(result("roadmap/patch", R"({"path":"01-auth","oldText":"Plan","newText":"Roadmap"})").at("changed"),
            Json(true));
  // "Plan" occurs in the heading and again in "Plan is complete." further down; the first becomes
  // "Roadmap" and the second must survive.
  EXPECT_TRUE(read_file(file).starts_with("# Auth Implementation Roadmap\n"));
  EXPECT_NE(read_file(file).find("Plan is complete."), std::string::npos);
  const std::string before = read_file(file);
  const Json missing = call("roadmap/patch", R"({"path":"01-auth","oldText":"nowhere","newText":"x"})");
  EXPECT_EQ(error_message(missing), "roadmap patch oldText not found");
  EXPECT_EQ(read_file(file), before);
  for (const std::string bad : {"../x.md", "roadmap/sub/x.md", "roadmap/x.txt"}) {
    EXPECT_EQ(error_message(call("roadmap/read", R"({"path":")" + bad + R"("})")),
              "Invalid params: plan must resolve under roadmap/*.md")
        << bad;
  }

  // Ticking a task writes the box on disk.
  const Json document = result("roadmap/read", R"({"path":"roadmap/01-auth.md"})").at("document");
  // The task id is taken from the parsed document, so the test does not depend on how ids are
  // formed.
  const std::string task = document.at("tasks")[0].at("id").get_string();
  const Json ticked =
      result("roadmap/task/update", R"({"path":"01-auth.md","taskId":")" + task + R"(","checked":true})");
  EXPECT_EQ(ticked.at("checked"), Json(true));
  EXPECT_NE(read_file(file).find("- [x] Draft the implementation plan"), std::string::npos) << read_file(file);
  const Json listed = result("roadmap/list", "null").at("documents");
  ASSERT_EQ(listed.get_array().size(), 2u);

  // Without a path both roadmaps created above are validated; with one, just that document.
  EXPECT_EQ(result("roadmap/validate", "{}").at("results").get_array().size(), 2u);
  EXPECT_EQ(result("roadmap/validate", R"({"path":"01-auth"})").at("results").get_array().size(), 1u);
  // No thread "th-1" was started in this test, so attaching records the given id and does not
  // require a running thread.
  const Json attached =
      result("roadmap/thread/attach", R"({"path":"01-auth","taskId":")" + task + R"(","threadId":"th-1"})");
  EXPECT_EQ(attached.at("thread").at("thread_id").get_string(), "th-1");
  EXPECT_EQ(error_message(call("roadmap/thread/attach", R"({"path":"01-auth","threadId":"th-1"})")),
            "Invalid params: roadmap thread attach requires taskId");
  EXPECT_EQ(result("roadmap/thread/list", R"({"path":"01-auth"})").at("threads").get_array().size(), 1u);
}

TEST_F(WorkflowMethodsTest, ThreadRowsOpenARoadmapAndAttachAsTheRoadmapRowsDo) {
  const Json created = result("roadmap/create", R"({"title":"Auth","slug":"auth"})");
  const std::string task = created.at("document").at("tasks")[0].at("id").get_string();

  // Opening publishes the opening and the entry into roadmap mode, in order.
  auto events = server_->runtime()->subscribe_events();
  // The subscription is taken after the roadmap is created and before it is opened, so events from
  // the creation cannot mix with the two expected here.
  const Json opened = result("thread/roadmap/open", R"({"path":"01-auth"})");
  EXPECT_EQ(opened.at("document").at("title").get_string(), "Auth Implementation Plan");
  std::vector<std::string> kinds;
  // The loop ends once 200 ms pass without an event, or when the receiver no longer yields one.
  // The limit applies to each wait, not to the whole loop.
  while (auto got = loop_.block_on(events.recv_for(std::chrono::milliseconds(200)))) {
    if (!got->has_value()) break;
    const auto& envelope = got->value();
    // Opening may publish other kinds of events too; those are skipped, so the comparison below
    // covers the roadmap changes and their order.
    if (envelope.event.variant() != kelvo_api::events::EventKind::RoadmapChanged) continue;
    kinds.push_back(kelvo_api::events::get<kelvo_api::events::EventKind::RoadmapChanged>(envelope.event).event_kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"opened", "mode_changed"}));
  EXPECT_EQ(error_message(call("thread/roadmap/open", R"({"path":"../x.md"})")),
            "Invalid params: plan must resolve under roadmap/*.md");

  // "thread/attach" is "roadmap/thread/attach", messages included.
  for (const std::string params : {R"({"path":"01-auth","threadId":"t"})", R"({"path":"01-auth","taskId":"x"})"}) {
    EXPECT_EQ(error_message(call("thread/attach", params)), error_message(call("roadmap/thread/attach", params)))
        << params;
  }
  const Json attached = result("thread/attach", R"({"path":"01-auth","taskId":")" + task +
                                                    R"(","threadId":"th-9","title":"Mine"})");
  EXPECT_EQ(attached.at("thread").at("title").get_string(), "Mine");

  // A spawned worker is a real thread named after the task; "threadId" is not used.
  const Json spawned = result("roadmap/thread/spawn", R"({"path":"01-auth","taskId":")" + task +
                                                          R"(","threadId":"th-9"})").at("thread");
  // The worker's id comes from the server; the "th-9" in the request must not be taken over, or
  // the worker would be confused with the thread attached above.
  const std::string worker = spawned.at("thread_id").get_string();
  EXPECT_NE(worker, "th-9");
  EXPECT_EQ(spawned.at("title").get_string(), "Roadmap worker: " + task);
  const Json read = result("thread/read", R"({"threadId":")" + worker + R"("})");
  EXPECT_EQ(read.at("thread").at("name").get_string(), "Roadmap worker: " + task) << num(read);
  // The two entries are the attached thread and the spawned worker, so spawning also attaches.
  EXPECT_EQ(result("roadmap/thread/list", R"({"path":"01-auth"})").at("threads").get_array().size(), 2u);
  EXPECT_EQ(error_message(call("roadmap/thread/spawn", R"({"path":"01-auth"})")),
            "Invalid params: roadmap/thread/spawn requires taskId");
}

// ---------------------------------------------------------------------------
// Import decisions

TEST_F(WorkflowMethodsTest, ImportDecisionsAreRecordedOncePerItem) {
  // The two files give the scan one item of each sort: plain guidance that can be enabled
  // directly, and a server command that needs approval because enabling it has side effects.
  write_file(dir_ / "work" / "AGENTS.md", "Be kind.\n");
  write_file(dir_ / "work" / ".mcp.json", R"({"mcpServers":{"tool":{"command":"node","args":["x.js"]}}})");
  const Json items = result("workflow/scan", "{}").at("scan").at("items");
  std::string guidance, mcp;
  // Items are picked by their properties, so the test does not depend on the order of the scan.
  for (const auto& item : items.get_array()) {
    if (item.at("source").at("sourceType").get_string() == "guidance") guidance = item.at("id").get_string();
    if (item.at("approvalRequired") == Json(true)) mcp = item.at("id").get_string();
  }
  ASSERT_FALSE(guidance.empty());
  ASSERT_FALSE(mcp.empty());

  // Side effects need approval; refused, the file is not touched.
  const Json refused = call("workflow/enable", R"({"itemId":")" + mcp + R"("})");
  // The error has a code of its own and carries the item id in its data, so a client can ask for
  // approval and send the request again with approveSideEffects.
  EXPECT_EQ(refused.at("error").at("code"), Json(std::int64_t{-32040}));
  EXPECT_EQ(refused.at("error").at("data").at("itemId").get_string(), mcp);
  EXPECT_FALSE(fs::exists(decisions_));

  const Json enabled = result("workflow/enable", R"({"itemId":")" + guidance + R"("})");
  EXPECT_EQ(enabled.at("item").at("state").get_string(), "enabled");
  // Enabling the same item again must replace its entry: three successful enables leave two
  // entries in the file, with the guidance item still first.
  result("workflow/enable", R"({"itemId":")" + guidance + R"("})");
  result("workflow/enable", R"({"itemId":")" + mcp + R"(","approveSideEffects":true})");
  Json stored = kelvo_base::parse_json(read_file(decisions_));
  ASSERT_EQ(stored.get_array().size(), 2u);
  EXPECT_EQ(stored[std::size_t{0}].at("itemId").get_string(), guidance);
  EXPECT_EQ(stored[std::size_t{1}].at("approvedSideEffects"), Json(true));

  // A source whose hash differs from the one enabled is stale (the scanner
  // gives changed content a new id, so the old hash is written here);
  // ignoring the item replaces its enable, and it is stale no more.
  stored[std::size_t{0}]["sourceHash"] = "0000";
  write_file(decisions_, kelvo_base::to_json_pretty(stored));
  const Json refreshed = result("workflow/refresh", "{}");
  ASSERT_EQ(refreshed.at("stale").get_array().size(), 1u);
  EXPECT_EQ(refreshed.at("stale")[0].at("state").get_string(), "stale");
  EXPECT_EQ(read_file(decisions_), kelvo_base::to_json_pretty(stored));  // refresh writes nothing
  result("workflow/ignore", R"({"itemId":")" + guidance + R"("})");
  EXPECT_EQ(result("workflow/refresh", "{}").at("stale"), Json::array());
  // Removal is a recorded state and does not erase the entry, so the file still holds two.
  const Json removed = result("workflow/remove", R"({"itemId":")" + mcp + R"("})");
  EXPECT_EQ(removed.at("state").get_string(), "removed");
  EXPECT_EQ(kelvo_base::parse_json(read_file(decisions_)).get_array().size(), 2u);

  // An unknown id is no error for a preview, which just finds nothing, but ignoring one is refused
  // as invalid params because there is no item to decide on.
  EXPECT_EQ(result("workflow/preview", R"({"itemId":"workflow-none"})").at("items"), Json::array());
  EXPECT_EQ(call("workflow/ignore", R"({"itemId":"workflow-none"})").at("error").at("code"),
            Json(std::int64_t{-32602}));

  // A decisions file that is not an array fails every decision.
  write_file(decisions_, "{}");
  EXPECT_EQ(call("workflow/refresh", "{}").at("error").at("code"), Json(std::int64_t{-32000}));
  EXPECT_EQ(call("workflow/ignore", R"({"itemId":")" + guidance + R"("})").at("error").at("code"),
            Json(std::int64_t{-32000}));
  // The malformed file is left exactly as it was found; a failed decision must not overwrite it
  // with a fresh list.
  EXPECT_EQ(read_file(decisions_), "{}");
}

}  // namespace
}  // namespace kelvo_app_server::testing
