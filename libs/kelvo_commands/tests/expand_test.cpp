/*
 * Checks how a command record becomes a prompt message with context blocks, first through the
 * helpers for templates, ids, cuts and hosts, then through whole expansions. The latter start from
 * a small fixture, change a few fields of its request and call expand_command again, so later
 * checks in a test build on the state left by earlier ones. Refusals are told apart by their exact
 * message, which also fixes the order in which the conditions are tested.
 */
#include "kelvo_commands/expand.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kelvo_commands/builtins.hpp"
#include "kelvo_commands/template.hpp"
#include "test_support.hpp"

namespace kelvo_commands::expand {
namespace {

namespace fs = std::filesystem;
using kelvo_api::policy_mode::PolicyMode;
using template_lang::render_template;
using template_lang::TemplateContext;
using testing::error_of;
using testing::Scratch;

// Blank arguments give way to the default, while an argument that itself reads "{{arguments}}"
// comes out once and unchanged, which shows that inserted text is not rendered again. A closing
// "}}" with no opening pair is ordinary text.
TEST(CommandTemplate, RendersTheThreeExpressionForms) {
  // The include entry serves all cases; the arguments given here are replaced before each
  // rendering.
  TemplateContext context{"  x ", {{"files.readme", "[ref]"}}};
  struct Case {
    std::string_view text;
    std::string arguments;
    std::string_view out;
  } cases[] = {
      {"Review {{ arguments }} now", "x", "Review x now"},
      {"{{arguments|default('main')}}", "   ", "main"},
      {"{{arguments|default(\"main\")}}", "dev", "dev"},
      {"{{arguments|default('it\"s')}}", "", "it\"s"},
      {"{{arguments}}", "{{arguments}}", "{{arguments}}"},
      {"see {{include.files.readme}}", "", "see [ref]"},
      {"no braces } here { }}", "", "no braces } here { }}"},
  };
  for (const Case& c : cases) {
    context.arguments = c.arguments;
    EXPECT_EQ(render_template(c.text, context), c.out) << c.text;
  }
  // Messages quote the trimmed expression, so "{{ Arguments }}" is reported without its inner
  // spaces. Matching is literal: a capital letter or a space before the bar makes an expression
  // unknown.
  struct Bad {
    std::string_view text;
    std::string_view message;
  } bad[] = {
      {"{{arguments|default('main\")}}", "default value must be a quoted string"},
      {"{{arguments|default(main)}}", "default value must be a quoted string"},
      {"{{include.files.other}}", "unknown include template key `include.files.other`"},
      {"{{args}}", "unsupported template expression `{{args}}`"},
      {"{{ Arguments }}", "unsupported template expression `{{Arguments}}`"},
      {"{{}}", "unsupported template expression `{{}}`"},
      {"{{arguments | default('x')}}", "unsupported template expression `{{arguments | default('x')}}`"},
      {"open {{arguments", "template expression is missing closing `}}`"},
  };
  for (const Bad& b : bad) EXPECT_EQ(error_of([&] { render_template(b.text, context); }), b.message) << b.text;
}

TEST(CommandIncludes, DerivesIdsAndCutsContent) {
  EXPECT_EQ(template_lang::default_include_id("docs/User Guide.md", "file_0"), "docs_User_Guide_md");
  EXPECT_EQ(template_lang::default_include_id("--//..", "file_0"), "file_0");
  // The two bytes of the accented letter count as one character and give one "_", and the space
  // after it adds no second one.
  EXPECT_EQ(template_lang::default_include_id("caf\xC3\xA9 menu", "x"), "caf_menu");
  EXPECT_EQ(truncate_bytes("0123456789", 4), (std::pair<std::string, bool>{"0123", true}));
  // The limit of 4 falls inside the two-byte character that starts at byte 3. The half that is
  // left becomes U+FFFD, so the result has 6 bytes, more than the limit.
  EXPECT_EQ(truncate_bytes("abc\xC3\xA9xyz", 4), (std::pair<std::string, bool>{"abc\xEF\xBF\xBD", true}));
  EXPECT_EQ(truncate_bytes("abc", 4), (std::pair<std::string, bool>{"abc", false}));
  // User information and port are dropped, but the case of the host is kept, which matters for the
  // allowlist test further down.
  EXPECT_EQ(url_include_host("https://user:pw@Docs.Example.COM:8443/path?q#f"), "Docs.Example.COM");
  EXPECT_EQ(url_include_host("example.com/path"), std::nullopt);
  // A port without a host name counts as no host.
  EXPECT_EQ(url_include_host("https://:80/"), std::nullopt);
}

// Plays both the shell runner and the URL fetcher, so one object can fill either field of the
// request. Shell calls are noted with the timeout they were given; fetches are not noted, and a
// URL containing "down" fails.
class Recorder : public CommandShellRunner, public CommandUrlFetcher {
 public:
  std::string run(const std::string& command, std::uint64_t timeout) const override {
    calls.push_back(command + "@" + std::to_string(timeout));
    return "out of " + command;
  }
  std::string fetch(const std::string& url, std::uint64_t, std::uint64_t) const override {
    if (url.find("down") != std::string::npos) throw kelvo_base::Error("fetch failed");
    return "page " + url;
  }
  // Mutable because run() is const in the interface it overrides.
  mutable std::vector<std::string> calls;
};

// A request for a command `cmd` whose workspace is a subfolder of the scratch directory, which
// leaves room beside it for files that lie outside the workspace.
struct Fixture {
  Scratch dir;
  CommandExpansionRequest request;
  Fixture() {
    fs::create_directories(dir / "ws");
    request.workspace_root = dir / "ws";
    request.command.name = "cmd";
    request.command.source = spec::command_source::Workspace{};
  }
};

// Begins with a successful expansion, then replaces the include list for each refusal: a path that
// climbs out, a link that leads out, a pipe and a missing file.
TEST(CommandIncludes, GathersFilesInsideTheWorkspaceOnly) {
  Fixture f;
  f.dir.write("ws/docs/User Guide.md", "0123456789");
  f.dir.write("secret.txt", "secret");
  // Cuts the ten bytes of the guide to "0123" and sets `truncated` in the metadata.
  f.request.max_include_bytes = 4;
  // The first entry has no id, so one is derived from its path; the second does not exist but is
  // optional.
  f.request.command.include.files = {{"docs/User Guide.md", std::nullopt, false}, {"gone.md", "gone", true}};
  f.request.command.template_text = "{{include.files.docs_User_Guide_md}}|{{include.files.gone}}|";
  ExpandedCommand out = expand_command(f.request);
  // The file appears in the message only as a reference, with its text in the block. The missing
  // optional file leaves nothing between the two bars.
  EXPECT_EQ(out.message, "[context:command.cmd.files.docs_User_Guide_md]||");
  ASSERT_EQ(out.context_blocks.size(), 1u);
  const kelvo_api::context::ContextBlock& block = out.context_blocks[0];
  EXPECT_EQ(block.id, "command.cmd.include.files.docs_User_Guide_md");
  EXPECT_EQ(block.text, "0123");
  EXPECT_EQ(block.priority, 70);
  // Compared as JSON text, so the order of the keys is fixed too.
  EXPECT_EQ(kelvo_base::to_json_string(block.metadata),
            R"({"source":"command_include","command":"cmd","include_kind":"file","include_id":"docs_User_Guide_md",)"
            R"("path":"docs/User Guide.md","truncated":true})");

  const std::string root = f.request.workspace_root.string();
  // The old template names includes that the next requests no longer have, and an unknown key
  // would be an error of its own.
  f.request.command.template_text.clear();
  f.request.command.include.files = {{"../secret.txt", std::nullopt, false}};
  EXPECT_EQ(error_of([&] { expand_command(f.request); }),
            "file include `../secret.txt` resolves outside workspace root " + root);
  // The link itself lies inside the workspace, so only a check of the resolved target can refuse
  // it.
  ASSERT_EQ(::symlink((f.dir / "secret.txt").c_str(), (f.dir / "ws/link.txt").c_str()), 0);
  f.request.command.include.files = {{"link.txt", std::nullopt, false}};
  EXPECT_EQ(error_of([&] { expand_command(f.request); }),
            "file include `link.txt` resolves outside workspace root " + root);
  // A FIFO would block the expansion until someone writes to it.
  ASSERT_EQ(::mkfifo((f.dir / "ws/pipe").c_str(), 0600), 0);
  f.request.command.include.files = {{"pipe", std::nullopt, false}};
  // The chain adds the cause after the outer message, and here the cause is what tells this case
  // from a missing file.
  EXPECT_EQ(testing::error_chain([&] { expand_command(f.request); }),
            "read include file " + root + "/pipe: not a regular file");
  f.request.command.include.files = {{"missing.md", std::nullopt, false}};
  EXPECT_EQ(error_of([&] { expand_command(f.request); }), "read include file " + root + "/missing.md");
}

// Shell includes pass the configuration switch first and then need a runner. URL includes pass the
// switch, then the host allowlist, and then need a fetcher. Each step below removes one obstacle
// so that the next one shows.
TEST(CommandIncludes, ShellAndUrlGatesComeInOrder) {
  Fixture f;
  auto recorder = std::make_shared<Recorder>();
  // The first command brings its own timeout of 30; the second has none and takes the 7 seconds
  // set on the request below, hence "ls@7".
  f.request.command.include.shell = {{"git status", std::nullopt, 30}, {"ls", "list", std::nullopt}};
  EXPECT_EQ(error_of([&] { expand_command(f.request); }), "shell includes are disabled by command configuration");
  f.request.allow_shell_includes = true;
  EXPECT_EQ(error_of([&] { expand_command(f.request); }), "shell include requested but no shell runner is configured");
  // Plan mode refuses writes, not processes.
  f.request.policy_mode = PolicyMode::Plan;
  f.request.shell_runner = recorder;
  f.request.include_timeout_seconds = 7;
  ExpandedCommand out = expand_command(f.request);
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"git status@30", "ls@7"}));
  ASSERT_EQ(out.context_blocks.size(), 2u);
  EXPECT_EQ(out.context_blocks[0].id, "command.cmd.include.shell.git_status");
  EXPECT_EQ(out.context_blocks[0].metadata.at("timeout_seconds"), kelvo_base::Json(30));
  EXPECT_EQ(out.context_blocks[1].metadata.at("timeout_seconds"), kelvo_base::Json(7));
  EXPECT_EQ(out.context_blocks[1].priority, 60);

  f.request.command.include.shell.clear();
  f.request.command.include.urls = {{"https://user@Docs.Example.com:8443/a", std::nullopt, false}};
  EXPECT_EQ(error_of([&] { expand_command(f.request); }), "URL includes are disabled by command configuration");
  f.request.allow_url_includes = true;
  // Hosts are compared with their case, so this lower-case entry does not match
  // `Docs.Example.com`. User information and port play no part in the comparison.
  f.request.allowed_url_hosts = {"docs.example.com"};
  EXPECT_EQ(error_of([&] { expand_command(f.request); }),
            "URL include host `Docs.Example.com` is not in the allowlist");
  f.request.allowed_url_hosts = {"Docs.Example.com"};
  EXPECT_EQ(error_of([&] { expand_command(f.request); }), "URL include requested but no URL fetcher is configured");
  f.request.command.include.urls.push_back({"no-scheme", std::nullopt, false});
  // With a fetcher set, the first URL no longer fails, so the error comes from the second one,
  // which has no host.
  f.request.url_fetcher = recorder;
  EXPECT_EQ(error_of([&] { expand_command(f.request); }), "URL include `no-scheme` has no host");
  // The host is on the allowlist, so the scheme alone causes the refusal.
  f.request.command.include.urls = {{"ftp://Docs.Example.com/a", std::nullopt, false}};
  EXPECT_EQ(error_of([&] { expand_command(f.request); }), "URL include `ftp://Docs.Example.com/a` must use http or https");
  // The URL holds a single backslash before the "@". URL parsers differ on whether that ends the
  // host, so the URL is refused as a whole instead of being matched against the allowlist.
  f.request.command.include.urls = {{"https://Docs.Example.com\\@evil.test/", std::nullopt, false}};
  EXPECT_EQ(error_of([&] { expand_command(f.request); }),
            "URL include `https://Docs.Example.com\\@evil.test/` is not a valid URL");
  // The first fetch throws, but being optional it only leaves its key empty. The second still runs
  // and gets a block, although the template does not mention it.
  f.request.command.include.urls = {{"https://Docs.Example.com/down", "d", true},
                                    {"https://Docs.Example.com/up", "u", false}};
  f.request.command.template_text = "[{{include.urls.d}}]";
  out = expand_command(f.request);
  EXPECT_EQ(out.message, "[]");
  ASSERT_EQ(out.context_blocks.size(), 1u);
  EXPECT_EQ(out.context_blocks[0].text, "page https://Docs.Example.com/up");
  EXPECT_EQ(out.context_blocks[0].metadata.at("host"), kelvo_base::Json("Docs.Example.com"));
}

kelvo_api::skills::Skill skill(std::string name, std::string path, kelvo_api::skills::SkillActivationState state) {
  kelvo_api::skills::Skill s;
  s.descriptor.name = std::move(name);
  s.descriptor.canonical_path = std::move(path);
  // Reads the path back from the descriptor because the parameter has been moved from by now.
  s.descriptor.id = "builtin:" + s.descriptor.canonical_path;
  s.descriptor.activation = state;
  s.body = "\n  Do it.\n\n";
  return s;
}

// Takes one command through the states of its skill: no registry, an empty registry, skill
// disabled, binding made optional, skill enabled. Only the last yields a skill block, and it
// follows the block of the file include.
TEST(CommandExpansion, BindsSkillsAfterIncludeBlocks) {
  Fixture f;
  std::vector<spec::CommandSpec> builtins = built_in_commands();
  // Returns a copy, so changes made to the request leave the list of built-in commands alone. An
  // unknown name is reported as a failure, and an empty record lets the test go on.
  auto find = [&](std::string_view name) {
    for (const spec::CommandSpec& c : builtins) {
      if (c.name == name) return c;
    }
    ADD_FAILURE() << name;
    return spec::CommandSpec{};
  };

  f.request.command = find("help");
  EXPECT_EQ(expand_command(f.request).message, "List available commands and explain the current command surface.");
  f.request.command = find("review");
  f.request.arguments = "look at main";
  // The template of this command does not use the arguments, and expansion does not append them by
  // itself.
  EXPECT_EQ(expand_command(f.request).message.find("look at main"), std::string::npos);

  f.request.command = find("pagewick:run");
  EXPECT_EQ(error_of([&] { expand_command(f.request); }),
            "command `pagewick:run` requires skill bindings but no skill registry is configured");
  auto registry = std::make_shared<kelvo_skills::registry::SkillRegistry>();
  // The request shares this registry, so skills pushed or cleared below take effect at the next
  // expansion without setting the field again.
  f.request.skill_registry = registry;
  EXPECT_EQ(error_of([&] { expand_command(f.request); }),
            "command `pagewick:run` required skill pagewick could not be activated: skill not found");
  registry->push_skill(skill("pagewick", "kelvo-builtin://pagewick/SKILL.md",
                             kelvo_api::skills::SkillActivationState::Disabled));
  EXPECT_EQ(error_of([&] { expand_command(f.request); }),
            "command `pagewick:run` required skill pagewick could not be activated: skill disabled: "
            "kelvo-builtin://pagewick/SKILL.md");
  // The skill is still disabled; with an optional binding it is passed over instead of failing the
  // expansion.
  f.request.command.skill_bindings[0].required = false;
  EXPECT_TRUE(expand_command(f.request).context_blocks.empty());

  // Removes the disabled entry first, so the name stands for one skill only.
  registry->skills.clear();
  registry->push_skill(skill("pagewick", "kelvo-builtin://pagewick/SKILL.md",
                             kelvo_api::skills::SkillActivationState::Enabled));
  f.dir.write("ws/a.md", "A");
  f.request.command.include.files = {{"a.md", "a", false}};
  f.request.command.allowed_tools = {"Read"};
  ExpandedCommand out = expand_command(f.request);
  ASSERT_EQ(out.context_blocks.size(), 2u);
  EXPECT_EQ(out.context_blocks[0].id, "command.pagewick:run.include.files.a");
  EXPECT_EQ(out.context_blocks[1].id, "skills.body.builtin:kelvo-builtin://pagewick/SKILL.md");
  EXPECT_EQ(out.allowed_tools, (std::vector<std::string>{"Read"}));
  EXPECT_NE(out.message.find("Mode: run\nOption contract:"), std::string::npos);
  // The arguments set for the earlier command are still in the request and end up in this
  // template.
  EXPECT_TRUE(out.message.ends_with("Task and options:\nlook at main"));
}

}  // namespace
}  // namespace kelvo_commands::expand
