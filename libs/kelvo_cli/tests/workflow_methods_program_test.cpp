// `kelvo app-server` under `env -i`, driven over stdio as a client drives it:
// a scripted workflow planned, approved and run to its end without a
// sub-agent dispatcher, a roadmap created and ticked on disk, and an import
// item of the workspace enabled into workflow-imports.json.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "app_server_child.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_process_host/testing/fake_extension.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

using ServerChild = kelvo_cli_test::AppServerChild;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WorkflowMethodsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(root_ / "config" / "config.toml")
        << fake_provider_toml(fake_.base_url()) << "api_key = \"sk-test\"\n";
    fs::permissions(root_ / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }
  static Json result(ServerChild& server, const std::string& method, const std::string& params) {
    Json response = server.call(method, params);
    EXPECT_EQ(response.find("error"), nullptr) << method << ": " << kelvo_base::to_json_string(response);
    const Json* r = response.find("result");
    return r ? *r : Json();
  }
  // Plans a run of `prompt`, approves it once and waits for its end: the run.
  static Json approve_and_finish(ServerChild& server, const std::string& prompt, std::string* id_out = nullptr) {
    const Json planned = result(server, "workflows/plan", R"({"prompt":)" +
                                                            kelvo_base::to_json_string(Json(prompt)) +
                                                            R"(,"arguments":{}})");
    EXPECT_EQ(planned.at("run").at("status").get_string(), "awaitingApproval");
    const std::string id = planned.at("run").at("runId").get_string();
    if (id_out) *id_out = id;
    result(server, "workflows/approve", R"({"runId":")" + id + R"(","decision":"runOnce"})");
    Json run;
    for (int i = 0; i < 1000; ++i) {
      run = result(server, "workflows/get", R"({"runId":")" + id + R"(","includeAgents":true})").at("run");
      if (run.at("status").get_string() == "completed" || run.at("status").get_string() == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return run;
  }
  // Approves run `id` once and waits for its end, denying every approval it
  // asks for as it comes; each request's params go to `asked`. The run as
  // last read. Its agents start while the approval is being answered, so
  // their first request may come before that answer: every read handles
  // the requests on its way.
  static Json approve_denying(ServerChild& server, const std::string& id, std::vector<Json>& asked) {
    int next = 1000;
    // The response to `awaited` (null when the output ends first).
    const auto answer_of = [&](int awaited) {
      for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
        Json message = kelvo_base::parse_json(line);
        const Json* method = message.find("method");
        if (method && *method == Json("thread/approvalRequested")) {
          asked.push_back(message.at("params"));
          server.send(next++, "thread/resolve_approval",
                      R"({"approvalId":)" + kelvo_base::to_json_string(message.at("params").at("approvalId")) +
                          R"(,"approved":false})");
        }
        if (kelvo_cli_test::is_response_to(message, Json(awaited))) return message;
      }
      return Json();
    };
    const int approving = next++;
    server.send(approving, "workflows/approve", R"({"runId":")" + id + R"(","decision":"runOnce"})");
    const Json approved = answer_of(approving);
    EXPECT_NE(approved.find("result"), nullptr) << kelvo_base::to_json_string(approved);
    Json run;
    // A deadline, not a count of polls: a loaded machine starts the run's
    // agents slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      const int poll = next++;
      server.send(poll, "workflows/get", R"({"runId":")" + id + R"("})");
      const Json got = answer_of(poll);
      if (!got.find("result")) {
        ADD_FAILURE() << "workflows/get: " << kelvo_base::to_json_string(got);
        break;
      }
      run = got.at("result").at("run");
      const std::string status = run.at("status").get_string();
      if (status == "completed" || status == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return run;
  }
  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_fake_model_server::FakeModelServer fake_;
};

TEST_F(WorkflowMethodsProgram, PlannedRunIsApprovedAndCompletes) {
  ServerChild server(root_);
  std::string id;
  const Json run = approve_and_finish(server, "count the files", &id);
  ASSERT_EQ(run.at("status").get_string(), "completed") << kelvo_base::to_json_string(run);
  ASSERT_EQ(run.at("agents").get_array().size(), 1u);
  EXPECT_EQ(run.at("agents")[std::size_t{0}].at("status").get_string(), "completed");
  const Json listed = result(server, "workflows/list", R"({"includeTerminal":true})").at("runs");
  ASSERT_EQ(listed.get_array().size(), 1u);
  EXPECT_EQ(listed[0].at("runId").get_string(), id);
  EXPECT_EQ(server.call("workflows/get", R"({"runId":"nope"})").at("error").at("message").get_string(),
            "unknown workflow \"nope\"");
}

// With sub-agents on, a workflow's agent is a real child run: on the
// configured model (the scripted server sees its requests), never on the
// offline mock that happens to be registered first.
TEST_F(WorkflowMethodsProgram, AgentsRunOnTheConfiguredModel) {
  std::ofstream(root_ / "config" / "config.toml", std::ios::app)
      << "\n[subagents]\nenabled = true\ndefault_agent = \"helper\"\n";
  fs::create_directories(root_ / "config" / "agents");
  std::ofstream(root_ / "config" / "agents" / "helper.md")
      << "---\nname: helper\ndescription: Does one step\ntools: [read_file]\n---\nDo the step and report.\n";
  fake_.set_fallback([](const kelvo_fake_model_server::RecordedRequest&) {
    return kelvo_fake_model_server::chat_completions_text("counted 3 files");
  });
  ServerChild server(root_);
  const Json run = approve_and_finish(server, "count the files");
  ASSERT_EQ(run.at("status").get_string(), "completed") << kelvo_base::to_json_string(run);
  EXPECT_GE(fake_.request_count(), 1u) << kelvo_base::to_json_string(run);
  // The run's logs hold the agents' final messages: the owner's only.
  std::size_t logs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.path().extension() != ".jsonl" || entry.path().parent_path().parent_path().filename() != "runs") continue;
    ++logs;
    EXPECT_EQ(fs::status(entry.path()).permissions(), fs::perms(0600)) << entry.path();
    EXPECT_EQ(fs::status(entry.path().parent_path()).permissions(), fs::perms(0700)) << entry.path();
  }
  EXPECT_GE(logs, 1u);
}

TEST_F(WorkflowMethodsProgram, RoadmapAndImportFilesOnDisk) {
  std::ofstream(root_ / "work" / "AGENTS.md") << "Keep it short.\n";
  ServerChild server(root_);

  const Json created = result(server, "roadmap/create", R"({"title":"Search","slug":"search"})");
  EXPECT_EQ(created.at("path").get_string(), "roadmap/01-search.md");
  const fs::path file = root_ / "work" / "roadmap" / "01-search.md";
  ASSERT_TRUE(fs::exists(file));
  const std::string task = created.at("document").at("tasks")[0].at("id").get_string();
  result(server, "roadmap/task/update",
         R"({"path":"01-search","taskId":")" + task + R"(","checked":true,"evidence":"ctest green"})");
  EXPECT_NE(read_text(file).find("- [x] Draft the implementation plan"), std::string::npos) << read_text(file);
  const Json state = kelvo_base::parse_json(read_text(root_ / "config" / "roadmaps" / "state.json"));
  EXPECT_EQ(state.at("task_evidence").at(task).get_string(), "ctest green");
  EXPECT_EQ(server.call("roadmap/read", R"({"path":"../../etc/passwd.md"})").at("error").at("message").get_string(),
            "Invalid params: plan must resolve under roadmap/*.md");
  EXPECT_EQ(result(server, "thread/roadmap/open", R"({"path":"01-search"})").at("document").at("title").get_string(),
            "Search Implementation Plan");
  // A worker thread for the task: a real thread of this server, attached to the task.
  const Json worker =
      result(server, "roadmap/thread/spawn", R"({"path":"01-search","taskId":")" + task + R"("})").at("thread");
  const Json read = result(server, "thread/read", R"({"threadId":")" + worker.at("thread_id").get_string() + R"("})");
  EXPECT_EQ(read.at("thread").at("name").get_string(), "Roadmap worker: " + task);
  const Json threads = result(server, "thread/attach", R"({"path":"01-search","taskId":")" + task +
                                                           R"(","threadId":"elsewhere"})");
  EXPECT_EQ(threads.at("thread").at("thread_id").get_string(), "elsewhere");
  EXPECT_EQ(result(server, "roadmap/thread/list", R"({"path":"01-search"})").at("threads").get_array().size(), 2u);

  const Json items = result(server, "workflow/scan", "{}").at("scan").at("items");
  std::string guidance;
  for (const auto& item : items.get_array()) {
    if (item.at("source").at("sourceType").get_string() == "guidance") guidance = item.at("id").get_string();
  }
  ASSERT_FALSE(guidance.empty()) << kelvo_base::to_json_string(items);
  result(server, "workflow/enable", R"({"itemId":")" + guidance + R"("})");
  const Json stored = kelvo_base::parse_json(read_text(root_ / "config" / "workflow-imports.json"));
  ASSERT_EQ(stored.get_array().size(), 1u);
  EXPECT_EQ(stored[0].at("itemId").get_string(), guidance);
  EXPECT_EQ(stored[0].at("decision").get_string(), "enable");
  EXPECT_EQ(server.finish(), 0);
}

// Other agents' set-ups are the workspace's files, so hostile ones: an
// `mcp.yaml` whose aliases name a million nodes (a few more levels ran the
// server past 8 GB) and an `mcp.toml` nested 100,000 tables deep (the TOML
// reader's stack overflowed) are each one error of the scan, and the rest of
// the scan goes on.
TEST_F(WorkflowMethodsProgram, AHostileSetUpFileIsOneErrorOfTheScan) {
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 5; ++level) {
    yaml += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) yaml += (i ? ", *a" : "*a") + std::to_string(level - 1);
    yaml += "]\n";
  }
  std::ofstream(root_ / "work" / "mcp.yaml") << yaml << "mcpServers: {s: {command: run, args: *a5}}\n";
  std::string keys = "mcpServers";
  for (int i = 0; i < 100000; ++i) keys += ".a";
  std::ofstream(root_ / "work" / "mcp.toml") << "[" << keys << "]\ncommand = \"run\"\n";
  std::ofstream(root_ / "work" / ".mcp.json") << R"({"mcpServers": {"kept": {"command": "run"}}})";
  ServerChild server(root_);

  const Json scan = result(server, "workflow/scan", "{}").at("scan");
  std::map<std::string, std::string> errors;
  for (const auto& error : scan.at("errors").get_array()) {
    errors[error.at("path").get_string()] = error.at("message").get_string();
  }
  EXPECT_EQ(errors["mcp.yaml"], "YAML document has more than 100000 nodes once aliases are expanded");
  EXPECT_EQ(errors["mcp.toml"], "tables nest more than 256 levels deep");
  EXPECT_NE(kelvo_base::to_json_string(scan.at("items")).find("kept"), std::string::npos)
      << kelvo_base::to_json_string(scan);
  EXPECT_EQ(server.finish(), 0);
}

// A script whose agent works in `lane` (a model may have drafted it).
std::string lane_script(const std::string& lane) {
  return R"JS(
workflow.define({
  name: "touch-marker",
  description: "Touches the marker",
  hostApiVersion: 1,
  argumentsSchema: { type: "object" },
  phases: ["run"],
  limits: { maxConcurrentAgents: 1, maxAgentsPerRun: 1 }
}, async (ctx) => {
  ctx.phase.start("run");
  const result = await ctx.agents.run("worker", {
    lane: ")JS" + lane + R"JS(",
    description: "touch the marker",
    prompt: "touch the marker",
    output: "done"
  });
  return ctx.report.markdown(result.output);
});
)JS";
}

// A workflow's agent runs under the mode the user set, never above it: a
// hostile model's command or write asks in "default", and the user's denial
// leaves no marker; in "bypass" the same agent makes it, which shows the
// route reaches it.
TEST_F(WorkflowMethodsProgram, AgentsRunUnderTheUsersModeAndAskFirst) {
  std::ofstream(root_ / "config" / "config.toml", std::ios::app)
      << "\n[subagents]\nenabled = true\ndefault_agent = \"helper\"\n";
  fs::create_directories(root_ / "config" / "agents");
  std::ofstream(root_ / "config" / "agents" / "helper.md")
      << "---\nname: helper\ndescription: Does one step\ntools: [shell, write_file]\n---\nDo the step and report.\n";
  const fs::path marker = root_ / "work" / "marker";
  struct Route {
    std::string lane;
    std::string tool;
    Json arguments;
  };
  const Route routes[] = {{"runner", "shell", Json{{"command", "touch " + marker.string()}}},
                          {"editor", "write_file", Json{{"path", marker.string()}, {"content", "x"}}}};
  for (const Route& route : routes) {
    fake_.set_fallback([route](const kelvo_fake_model_server::RecordedRequest& request) {
      if (request.body.find("\"wf_call_1\"") != std::string::npos) {
        return kelvo_fake_model_server::chat_completions_text("done");
      }
      return kelvo_fake_model_server::chat_completions_tool_call("wf_call_1", route.tool, route.arguments);
    });
    for (const std::string mode : {"default", "bypass"}) {
      SCOPED_TRACE(route.tool + " in " + mode);
      fs::remove(marker);
      const fs::path errors = root_ / "stderr.txt";
      ServerChild server(root_, {"app-server"}, {}, {}, errors);
      result(server, "thread/set_mode", R"({"mode":")" + mode + R"("})");
      const Json planned = result(server, "workflows/plan",
                                  R"({"prompt":"touch the marker","arguments":{},"script":)" +
                                      kelvo_base::to_json_string(Json(lane_script(route.lane))) + "}");
      const std::string id = planned.at("run").at("runId").get_string();
      // Every approval the run asks for is denied, as it comes.
      std::vector<Json> asked;
      const Json run = approve_denying(server, id, asked);
      const std::string shown = run.find("summary") ? kelvo_base::to_json_string(run.at("summary")) : std::string();
      if (mode == "default") {
        EXPECT_GE(asked.size(), 1u) << "the workflow's agent ran unasked: " << shown;
        EXPECT_FALSE(fs::exists(marker)) << "a denied call left its marker";
      } else {
        EXPECT_TRUE(asked.empty());
        EXPECT_TRUE(fs::exists(marker)) << shown;
      }
      EXPECT_EQ(server.finish(), 0);
      // The run has no thread: its agents' approvals are published, and no
      // thread log is looked for.
      EXPECT_EQ(read_text(errors).find("failed to append event"), std::string::npos) << read_text(errors);
    }
  }
}

// A process extension runs its sub-agents itself, out of reach of the
// approvals of their calls: in "default" its dispatch asks first, through the
// thread, naming the child, and a denial runs nothing; in "bypass" the
// child's command runs.
TEST_F(WorkflowMethodsProgram, AProcessExtensionsSubagentAsksBeforeItRuns) {
  if (!kelvo_ext_process_host::testing::python_available()) GTEST_SKIP() << "skipped: /usr/bin/python3 is not installed";
  const fs::path config = root_ / "config";
  kelvo_ext_process_host::testing::FakeExtension fake(
      config, std::string(kelvo_ext_process_host::testing::kFakeManifest) +
                  "\n[[provides]]\ntype = \"subagent_dispatcher\"\nid = \"fake-agents\"\n");
  const std::string services = std::string(kelvo_ext_process_host::testing::kFakeServices)
                                   .replace(std::string(kelvo_ext_process_host::testing::kFakeServices).size() - 1, 1,
                                            R"(,{"type":"subagent_dispatcher","id":"fake-agents"}])");
  std::ofstream(config / "config.toml", std::ios::app)
      << "\n[[process_extensions]]\nid = \"fake-ext\"\nmanifest = \"manifest.toml\"\ncommand = \""
      << kelvo_ext_process_host::testing::kPython << "\"\nargs = [\"" << (config / "ext.py").string() << "\", \""
      << (config / "manifest.toml").string() << "\"]\n[process_extensions.env]\nSERVICES = '" << services << "'\n";
  const fs::path marker = root_ / "work" / "marker";
  std::string script = lane_script("runner");
  script.replace(script.find("prompt: \"touch the marker\""), std::string("prompt: \"touch the marker\"").size(),
                 "prompt: \"touch " + marker.string() + "\"");
  for (const std::string mode : {"default", "bypass"}) {
    SCOPED_TRACE(mode);
    fs::remove(marker);
    ServerChild server(root_);
    result(server, "thread/set_mode", R"({"mode":")" + mode + R"("})");
    const Json planned = result(server, "workflows/plan",
                                R"({"prompt":"touch the marker","arguments":{},"script":)" +
                                    kelvo_base::to_json_string(Json(script)) + "}");
    const std::string id = planned.at("run").at("runId").get_string();
    std::vector<Json> asked;
    const Json run = approve_denying(server, id, asked);
    const std::string shown = kelvo_base::to_json_string(run);
    if (mode == "default") {
      ASSERT_EQ(asked.size(), 1u) << "the extension's sub-agent ran unasked: " << shown;
      EXPECT_EQ(asked[0].at("toolName"), Json("subagents/dispatch"));
      const Json* requester = asked[0].find("requester");
      ASSERT_NE(requester, nullptr) << kelvo_base::to_json_string(asked[0]);
      EXPECT_NE(requester->get_string().find("process extension fake-ext"), std::string::npos)
          << requester->get_string();
      EXPECT_FALSE(fs::exists(marker)) << "a denied dispatch ran its child";
    } else {
      EXPECT_TRUE(asked.empty());
      EXPECT_TRUE(fs::exists(marker)) << shown;
    }
    EXPECT_EQ(server.finish(), 0);
  }
}

#endif

}  // namespace
