/*
 * Checks the path of a workflow script from its text to a slash command and back to disk. Small
 * scripts made by script() are written to scratch folders, scanned into command records and
 * compared field by field. The built-in deep-research script goes through the same parser and must
 * agree with its separately declared metadata. The save tests reuse one request and change a field
 * at a time, so their steps depend on the order in which save_workflow_command makes its checks.
 */
#include "kelvo_commands/workflows.hpp"

#include <set>

#include <gtest/gtest.h>

#include "kelvo_commands/builtins.hpp"
#include "kelvo_commands/registry.hpp"
#include "kelvo_dynamic_workflows/script.hpp"
#include "test_support.hpp"

namespace kelvo_commands::workflows {
namespace {

namespace fs = std::filesystem;
namespace src = spec::command_source;
using testing::error_of;
using testing::Scratch;

// Builds the least script the parser accepts. The metadata is pasted in as script source, which is
// why the callers may write unquoted keys and single quotes.
std::string script(std::string_view metadata) {
  return "workflow.define(" + std::string(metadata) + ", async (ctx) => ctx.report.markdown([]));\n";
}

TEST(BuiltInCommands, ListsTwentyOneCommandsThenDeepResearch) {
  std::vector<spec::CommandSpec> commands = built_in_commands();
  ASSERT_EQ(commands.size(), 22u);
  std::set<std::string> names;
  for (const spec::CommandSpec& c : commands) names.insert(c.name);
  // A set as large as the list shows that no two commands share a name.
  EXPECT_EQ(names.size(), 22u);
  EXPECT_EQ(commands.front().name, "init");
  const spec::CommandSpec& research = commands.back();
  EXPECT_EQ(research.name, "deep-research");
  EXPECT_EQ(research.source, spec::CommandSource(src::BuiltIn{}));
  EXPECT_EQ(research.argument_hint, "<question>");
  EXPECT_EQ(research.description, "Run a multi-agent deep research workflow with web search when available.");
  ASSERT_TRUE(research.workflow.has_value());
  // The id ends in the first 12 characters of the script hash, so it changes along with the script
  // text.
  EXPECT_EQ(research.workflow->script_id, "workflow-command:deep-research:" + research.workflow->script_hash.substr(0, 12));
  EXPECT_EQ(research.workflow->body, std::string(deep_research_script()));
  EXPECT_FALSE(research.path.has_value());
  // The index depends on the listing order, so a command added before this one moves it.
  EXPECT_EQ(commands[11].name, "snapshot");
  ASSERT_EQ(commands[11].skill_bindings.size(), 1u);
  EXPECT_EQ(commands[11].skill_bindings[0].display_name, "command:snapshot");
}

TEST(BuiltInCommands, DeepResearchDeclaresItsMetadata) {
  auto d = kelvo_dynamic_workflows::script::parse_workflow_definition(deep_research_script());
  EXPECT_EQ(d.phases, (std::vector<std::string>{"scope", "parallel-research", "synthesis", "verification"}));
  EXPECT_EQ(d.limits.max_concurrent_agents, 8u);
  EXPECT_EQ(d.limits.max_agents_per_run, 64u);
  EXPECT_EQ(d.limits.default_agent_timeout_seconds, 900u);
  EXPECT_EQ(d.limits.default_run_timeout_seconds, 7200u);
  // 1048576 bytes are 1 MiB.
  EXPECT_EQ(d.limits.default_checkpoint_bytes, 1048576u);
  EXPECT_EQ(d.arguments_schema.at("additionalProperties"), kelvo_base::Json(false));
  EXPECT_EQ(d.arguments_schema.at("required"), kelvo_base::Json::array({"question"}));
  // The command list takes the definition from the declared metadata: it must
  // be what evaluating the script gives, member order included.
  auto declared = kelvo_dynamic_workflows::script::parse_definition_json(deep_research_metadata(), {});
  EXPECT_EQ(declared, d);
  // The serialized text is compared as well because it shows the order of the members.
  EXPECT_EQ(kelvo_base::to_json_string(declared.arguments_schema), kelvo_base::to_json_string(d.arguments_schema));
}

TEST(WorkflowCommands, ArgumentHintFollowsTheSchema) {
  using kelvo_base::parse_json;
  // The cases cover one required name, several in the order of "required", a required name that is
  // no property, no required names with two properties, and two schemas without "properties".
  struct Case {
    std::string_view schema;
    std::optional<std::string> hint;
  } cases[] = {
      {R"({"properties":{"question":{},"queries":{}},"required":["question"]})", "<question>"},
      {R"({"properties":{"question":{},"queries":{}},"required":["queries","question"]})",
       R"({"queries": ..., "question": ...})"},
      {R"({"properties":{"p":{}},"required":["other"]})", "<p>"},
      {R"({"properties":{"a":{},"b":{}}})", "<json-args>"},
      {R"({"type":"object"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(argument_hint_from_schema(parse_json(c.schema)), c.hint) << c.schema;
}

TEST(WorkflowCommands, ScansScriptsByTheirDeclaredNames) {
  Scratch dir;
  // The declared name decides: research.workflow.js becomes the command deep-dive.
  fs::path research = dir.write("wf/research.workflow.js", script("{name: 'deep-dive'}"));
  // A file name that consists of the suffix alone still counts, and subfolders are scanned too.
  dir.write("wf/sub/.workflow.js", script("{name: 'weekly_report-final'}"));
  dir.write("wf/plan.js", script("{name: 'plan'}"));
  // The suffix match is exact, so neither a plain .js file nor one with a capital suffix is found.
  dir.write("wf/plan.WORKFLOW.JS", script("{name: 'plan2'}"));
  std::vector<spec::CommandSpec> found = scan_workflow_directory(dir / "wf", src::Workspace{});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "deep-dive");
  EXPECT_EQ(found[0].path, research);
  EXPECT_EQ(found[0].template_text,
            "Run dynamic workflow command `deep-dive` using its saved workflow script. Parse command arguments with "
            "the workflow argument schema and pass the resulting JSON object to the workflow runner.\n\nArguments:\n"
            "{{arguments}}");
  EXPECT_EQ(found[1].name, "weekly_report-final");
  // With no declared description, one is made from the name, with "_" and "-" turned into spaces.
  // The name itself keeps them.
  EXPECT_EQ(found[1].description, "Run the weekly report final dynamic workflow.");
  EXPECT_EQ(found[1].argument_hint, std::nullopt);

  fs::path bad = dir.write("bad/x.workflow.js", "let x = 1;");
  // One script that does not parse fails the whole scan, and the message starts with its path.
  EXPECT_EQ(error_of([&] { scan_workflow_directory(dir / "bad", src::User{}); }),
            bad.string() + ": script must call workflow.define(metadata, handler)");
  EXPECT_TRUE(scan_workflow_directory(dir / "none", src::User{}).empty());

  dir.write("dup/a.workflow.js", script("{name: 'same'}"));
  fs::path second = dir.write("dup/b.workflow.js", script("{name: 'same'}"));
  // The file names differ, so the clash comes from the declared names. Path order makes b the
  // newcomer.
  EXPECT_EQ(error_of([&] {
              registry::CommandsRegistry::from_directories_with_workflows({}, {{src::User{}, dir / "dup"}}, false,
                                                                          false);
            }),
            "duplicate command `same` from user command at " + second.string() + " conflicts with user command at " +
                (dir / "dup/a.workflow.js").string());
}

TEST(WorkflowCommands, SavesValidScriptsUnderSafeNames) {
  Scratch dir;
  SaveWorkflowCommandRequest request;
  // Neither folder level exists yet; saving creates both.
  request.dir = dir / "saved/deep";
  // The error texts quote the name with its blanks, while the file name further down is built from
  // the trimmed form.
  request.script.name = " weekly ";
  EXPECT_EQ(error_of([&] { save_workflow_command(request); }),
            "workflow script ` weekly ` cannot be saved because the script body is missing");
  request.script.body = "let x = 1;";
  EXPECT_EQ(error_of([&] { save_workflow_command(request); }),
            "workflow script ` weekly ` failed validation before save: script must call workflow.define(metadata, "
            "handler)");
  request.script.body = script("{name: 'weekly'}");
  fs::path written = save_workflow_command(request);
  EXPECT_EQ(written, dir / "saved/deep/weekly.workflow.js");
  EXPECT_EQ(kelvo_base::read_file(written), *request.script.body);
  // Without overwrite an existing file is refused, even though its text is the same.
  EXPECT_EQ(testing::error_chain([&] { save_workflow_command(request); }),
            "save workflow command " + written.string() + ": File exists (os error 17)");
  request.overwrite = true;
  EXPECT_EQ(save_workflow_command(request), written);

  // The body is still valid, so the request gets past validation and fails at the name check.
  request.script.name = "a/b";
  request.dir = dir / "fresh";
  EXPECT_EQ(error_of([&] { save_workflow_command(request); }),
            "workflow command name `a/b` cannot be used as a file name");
  // The folder is created before the name is checked, so it exists although the save was refused.
  EXPECT_TRUE(fs::is_directory(dir / "fresh"));
  // Blanks alone trim to an empty name.
  request.script.name = "  ";
  EXPECT_EQ(error_of([&] { save_workflow_command(request); }), "workflow command name must not be empty");
}

}  // namespace
}  // namespace kelvo_commands::workflows
