// Workflow-import items: redaction, parsing and ids, and a scan of a
// repository holding other agents' setups.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_config/marketplaces/store.hpp"
#include "kelvo_config/workflow_import.hpp"
#include "test_support.hpp"

namespace kelvo_config::workflow_import {
namespace {

namespace fs = std::filesystem;
namespace wf = kelvo_api::workflow;
using kelvo_base::Json;
using kelvo_config::testing::put;

std::string redacted(const std::string& json) { return kelvo_base::to_json_string(redact_json(kelvo_base::parse_json(json))); }

TEST(WorkflowImportHelpers, RedactsSecretsInKeysArgumentsAndUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"env":{"A":"1"},"command":"npx"})", R"({"env":"[redacted]","command":"npx"})"},
      {R"([{"GITHUB_TOKEN":"x","name":"a"},{"clientSecret":{"k":1}}])",
       R"([{"GITHUB_TOKEN":"[redacted]","name":"a"},{"clientSecret":"[redacted]"}])"},
      {R"({"environment":"prod","authorName":"Ann","max_tokens":5})",
       R"({"environment":"prod","authorName":"Ann","max_tokens":"[redacted]"})"},
      {R"({"headers":{"Authorization":"Bearer abc","Cookie":"s=1"},"auth":{"u":"p"},"private_key":"k","credentials":"c"})",
       R"({"headers":{"Authorization":"[redacted]","Cookie":"[redacted]"},"auth":"[redacted]","private_key":"[redacted]","credentials":"[redacted]"})"},
      {R"({"args":["--api-key=abc123","--token","t0k3n","--port","80","sk-abcdefghijklmnop","-y"]})",
       R"({"args":["--api-key=[redacted]","--token","[redacted]","--port","80","[redacted]","-y"]})"},
      {R"({"url":"https://user:hunter2@example.com/mcp?api_key=s3cr3t&x=1#f","note":"Bearer xyz"})",
       R"({"url":"https://user:[redacted]@example.com/mcp?api_key=[redacted]&x=1#f","note":"Bearer [redacted]"})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redacted(in), out) << in;
  for (const char* key : {"GITHUB_TOKEN", "db_password", "OpenAI_API_KEY", "ENV", "apiKeys", "bearer_value"}) {
    EXPECT_TRUE(is_secret_key(key)) << key;
  }
  EXPECT_FALSE(is_secret_key("environment"));
}

TEST(WorkflowImportHelpers, ParsesFrontMatterTextsAndIds) {
  EXPECT_EQ(front_matter_value("---\nname: \"My Tool\"\ndescription: a: b\n---\nlate: x\n", "name"), "My Tool");
  EXPECT_EQ(front_matter_value("---\r\ndescription: a: b\r\n---\r\n", "description"), "a: b");
  EXPECT_FALSE(front_matter_value("---\nname: x\n---\nlate: y\n", "late"));
  EXPECT_FALSE(front_matter_value("\n---\nname: x\n", "name"));
  EXPECT_EQ(truncate(std::string(1200, 'a'), 1200), std::string(1200, 'a'));
  EXPECT_EQ(truncate(std::string(1201, 'a'), 1200), std::string(1200, 'a') + "\n...");
  EXPECT_EQ(truncate("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\n...");
  const std::string toml = "[mcpServers.a]\ncommand = \"x\"\n";
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_structured("mcp.json", toml)));
  EXPECT_EQ(kelvo_base::to_json_string(std::get<Json>(parse_structured("mcp.toml", toml))),
            R"({"mcpServers":{"a":{"command":"x"}}})");
  EXPECT_EQ(kelvo_base::to_json_string(std::get<Json>(parse_structured("mcp.yml", "servers:\n  b:\n    args: [1, two]\n"))),
            R"({"servers":{"b":{"args":[1,"two"]}}})");
  std::string id = import_id(wf::WorkflowSourceType::Skill, "a/SKILL.md", "h");
  EXPECT_EQ(id, "workflow-" + kelvo_base::hex_sha256("Skill:a/SKILL.md:h").substr(0, 16));
  EXPECT_NE(id, import_id(wf::WorkflowSourceType::Guidance, "a/SKILL.md", "h"));
}

TEST(WorkflowImportScanner, FindsEachSetupOnce) {
  testing::ScratchDir dir;
  fs::path ws = fs::canonical(dir.path());
  EXPECT_TRUE(scan_workflow_imports({ws / "none", {}, false, {}}).items.empty());

  put(ws / "CLAUDE.md", "Be brief.\n");
  put(ws / "README.md", "Notes for AGENTS working here.\n");
  put(ws / ".agents" / "skills" / "lint" / "SKILL.md", "no front matter\n");
  put(ws / ".claude" / "commands" / "review.md", "review it\n");
  put(ws / ".claude" / "commands" / "skip.MD", "not imported\n");
  put(ws / ".mcp.json",
      R"({"mcpServers":{"local":{"command":"node","env":{"KEY":"v"}},"remote":{"url":"https://h/?token=abc"}}})");
  put(ws / ".cursor" / "mcp.json", R"({"mcpServers":[]})");
  put(ws / "mcp.yaml", "servers: [unclosed\n");
  put(ws / ".codex" / "hooks.json", R"({"hooks":[{"run":"echo"}]})");
  put(ws / ".agents" / "plugins" / "p1" / "plugin.json", R"({"name":"tidy","apiKey":"k"})");

  // An installed marketplace plugin whose marker is missing.
  kelvo_config::marketplaces::MarketplaceStore store;
  kelvo_api::marketplace::InstalledPluginRecord record;
  record.marketplace_id = "acme";
  record.plugin_id = "lint";
  record.variant_key = "acme:lint";
  record.install_path = (ws / "gone").string();
  store.installed_plugins.push_back(record);
  auto env = testing::env_in(ws / "cfg", {{"KELVO_MARKETPLACES_PATH", (ws / "cfg" / "m.json").string()}});
  kelvo_config::marketplaces::save_marketplace_store(store, env);

  WorkflowImportScanOptions options{ws, {}, true, env};
  auto scan = scan_workflow_imports(options);
  std::vector<std::string> titles;
  for (const auto& item : scan.items) titles.push_back(item.title);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"/review", "CLAUDE.md", "Hook config", "MCP config", "MCP server local",
                                              "MCP server remote", "Marketplace plugin lint", "Plugin tidy",
                                              "README agent guidance", "lint"}));
  ASSERT_EQ(scan.errors.size(), 1u);
  EXPECT_EQ(scan.errors[0].path, "mcp.yaml");
  EXPECT_TRUE(std::is_sorted(scan.items.begin(), scan.items.end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));

  auto find = [&](const std::string& title) {
    return *std::find_if(scan.items.begin(), scan.items.end(), [&](const auto& i) { return i.title == title; });
  };
  auto local = find("MCP server local");
  auto remote = find("MCP server remote");
  EXPECT_NE(local.id, remote.id);  // each server its own id
  EXPECT_TRUE(local.command_capable);
  EXPECT_FALSE(remote.command_capable);
  EXPECT_EQ(local.risk, wf::WorkflowImportRisk::StartsProcess);
  EXPECT_EQ(kelvo_base::to_json_string(local.preview), R"({"command":"node","env":"[redacted]"})");
  EXPECT_EQ(kelvo_base::to_json_string(remote.preview), R"({"url":"https://h/?token=[redacted]"})");
  EXPECT_EQ(local.source.path, ".mcp.json");
  EXPECT_EQ(local.source.hash, file_hash(ws / ".mcp.json"));
  EXPECT_EQ(find("lint").summary, "Skill instructions imported as passive context.");
  auto plugin = find("Marketplace plugin lint");
  EXPECT_EQ(plugin.source.hash, "unreadable");
  EXPECT_EQ(*plugin.preview.find("manifest"), Json());
  EXPECT_FALSE(plugin.command_capable);
  EXPECT_EQ(plugin.risk, wf::WorkflowImportRisk::Passive);
  EXPECT_EQ(kelvo_base::to_json_string(find("Plugin tidy").preview), R"({"name":"tidy","apiKey":"[redacted]"})");

  // The same files give the same ids again.
  auto again = scan_workflow_imports(options);
  ASSERT_EQ(again.items.size(), scan.items.size());
  for (std::size_t i = 0; i < scan.items.size(); ++i) EXPECT_EQ(again.items[i].id, scan.items[i].id);

  // A stop asked part-way gives no partial scan, however far it got.
  int looks = 0;
  try {
    (void)scan_workflow_imports(options, [&looks] { return ++looks > 3; });
    ADD_FAILURE() << "a stopped scan gave a result";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "workflow import scan stopped");
  }
  EXPECT_EQ(looks, 4);
}

}  // namespace
}  // namespace kelvo_config::workflow_import
