/*
 * Follows inline completion from the typed text to the inserted one: recognising a query, matching
 * it against files or skills, and gathering those candidates. Files come from git, with a folder
 * walk when git gives nothing; skills come from the server, a registry loader or SKILL.md files on
 * disk. Tests that touch the disk build small trees in a scratch folder with write(), and those
 * needing git are skipped where it isn't installed. A fake client plays the server, keeping the
 * requests it receives so that they can be checked too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_tui/app/completion/inline_completions.hpp"
#include "kelvo_tui/app/completion/skill_sources.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_api::skills::SkillActivationState;
using kelvo_api::skills::SkillDescriptor;
using kelvo_api::skills::SkillExposure;
using namespace kelvo_tui::app;
using namespace kelvo_tui::app::inline_completions;

// The temporary stream is closed at the end of its statement, so the file is complete on return
// and a script written this way can be run at once. Binary mode keeps line endings as given, which
// the CRLF case needs.
void write(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int run(const std::string& command) { return std::system(command.c_str()); }

bool have_git() { return run("git --version >/dev/null 2>&1") == 0; }

// The name and email are passed along because a commit fails where git has no identity configured.
// The arguments follow these options directly, so a caller can put further -c options before the
// subcommand.
std::string git_in(const fs::path& dir, const std::string& args) {
  return "git -C '" + dir.string() + "' -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1";
}

std::vector<std::string> paths_of(const std::vector<FileCompletionItem>& items) {
  std::vector<std::string> out;
  for (const FileCompletionItem& item : items) out.push_back(item.path);
  return out;
}

SkillDescriptor workspace_skill(std::string name, std::string description = "",
                                SkillActivationState activation = SkillActivationState::Enabled) {
  SkillDescriptor d;
  // The id is built before the name is moved away; in the other order it would read a moved-from
  // string.
  d.id = "workspace:" + name;
  d.name = std::move(name);
  d.source = kelvo_api::skills::skill_source::Workspace{};
  d.description = std::move(description);
  d.activation = activation;
  return d;
}

// Reduces skills and files alike to one string, the skill's name or the file's path, so both
// matchers can be compared with plain lists.
std::vector<std::string> names_of(const std::vector<InlineCompletionItem>& items) {
  std::vector<std::string> out;
  for (const InlineCompletionItem& item : items) {
    if (const auto* s = std::get_if<inline_completion_item::Skill>(&item)) out.push_back(s->skill.name);
    if (const auto* f = std::get_if<inline_completion_item::File>(&item)) out.push_back(f->item.path);
  }
  return out;
}

// Leading white space is skipped, then "@" or "$" must come first and no white space may follow up
// to the end of the text. So "  \n @src/ma" asks for files matching "src/ma", while "@src " asks
// for nothing. Completed text ends in a space, which means that accepting an item also ends the
// query.
TEST(InlineCompletionQuery, OnlyWhileTheComposerIsOneToken) {
  struct Case {
    const char* text;
    std::optional<InlineCompletionQuery> want;
  };
  const Case cases[] = {
      {"@", InlineCompletionQuery{"", InlineCompletionKind::File}},
      {"  \n @src/ma", InlineCompletionQuery{"src/ma", InlineCompletionKind::File}},
      {"$dep", InlineCompletionQuery{"dep", InlineCompletionKind::Skill}},
      {"@src ", std::nullopt},
      {"@a\nb", std::nullopt},
      {"@a\u00a0b", std::nullopt},  // any Unicode white space
      {"see @a", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_completion_query(c.text), c.want) << c.text;
}

TEST(InlineCompletionMatching, SubstringInListOrderCappedAtTwelve) {
  std::vector<FileCompletionItem> files;
  for (int i = 0; i < 20; ++i) files.push_back({"src/file" + std::to_string(i) + ".md"});
  files.push_back({"README.md"});
  // An empty query matches all 21 files, so the result shows the cap of 12.
  EXPECT_EQ(matching_file_completions(files, "").size(), 12u);
  // "file1" matches file1 and file10 to file19. These 11 are below the cap, so none is cut off.
  EXPECT_EQ(names_of(matching_file_completions(files, "file1")),
            (std::vector<std::string>{"src/file1.md", "src/file10.md", "src/file11.md", "src/file12.md",
                                      "src/file13.md", "src/file14.md", "src/file15.md", "src/file16.md",
                                      "src/file17.md", "src/file18.md", "src/file19.md"}));
  EXPECT_EQ(names_of(matching_file_completions(files, "READ")), (std::vector<std::string>{"README.md"}));
  EXPECT_EQ(names_of(matching_file_completions(files, "readme")), (std::vector<std::string>{"README.md"}));
  // Case is ignored for ASCII letters alone: "README" and "readme" match, but an upper-case É does
  // not find é.
  EXPECT_EQ(names_of(matching_file_completions({{"\u00e9cole"}}, "\u00c9")), std::vector<std::string>{});
  EXPECT_EQ(insertion_text(matching_file_completions(files, "README")[0]), "@README.md ");

  // A skill matches by its name or its description, so "DEPLOY" finds "deploy" by the first and
  // "review" by the second. The disabled skill's description would match as well but is left out,
  // while the experimental one stays in the list.
  std::vector<SkillDescriptor> skills = {
      workspace_skill("deploy", "ships it"), workspace_skill("hidden", "deploy too", SkillActivationState::Disabled),
      workspace_skill("review", "checks a Deploy"), workspace_skill("lab", "", SkillActivationState::Experimental)};
  EXPECT_EQ(names_of(matching_skill_completions(skills, "DEPLOY")), (std::vector<std::string>{"deploy", "review"}));
  EXPECT_EQ(names_of(matching_skill_completions(skills, "")), (std::vector<std::string>{"deploy", "review", "lab"}));
  EXPECT_EQ(insertion_text(matching_skill_completions(skills, "lab")[0]), "$lab ");
}

class GitListing : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running at all.
  void SetUp() override {
    if (!have_git()) GTEST_SKIP() << "git is not installed";
  }
  kelvo_base::testing::TempDir dir;
};

TEST_F(GitListing, ListsTrackedAndUntrackedButNotIgnored) {
  const fs::path& root = dir.path();
  ASSERT_EQ(run(git_in(root, "init -q")), 0);
  write(root / ".gitignore", "*.log\n");
  write(root / "src" / "main.md");
  write(root / "Zeta.md");
  write(root / "debug.log");
  ASSERT_EQ(run(git_in(root, "add .gitignore src/main.md")), 0);
  ASSERT_EQ(run(git_in(root, "commit -q -m init")), 0);
  // Written after the commit and never added, so this file shows that untracked files are listed
  // as well.
  write(root / "untracked.txt");
  EXPECT_EQ(paths_of(workspace_file_completion_items(root)),
            (std::vector<std::string>{".gitignore", "Zeta.md", "src/main.md", "untracked.txt"}));
}

// Start-up lists the files beside everything else: made while git cannot
// answer yet, the pending listing gives git's answer once it has one.
TEST_F(GitListing, APendingListingIsMadeWithoutWaitingForGit) {
  const fs::path& root = dir.path();
  ASSERT_EQ(run(git_in(root, "init -q")), 0);
  write(root / "a.md");
  write(root / "debug.log");
  const fs::path bin = root / "bin";
  const fs::path go = root / "go";
  // An absolute path lets the script reach the installed git, as the fake comes first on PATH.
  const std::string real_git = [] {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      if (fs::exists(fs::path(dir) / "git")) return (fs::path(dir) / "git").string();
    }
    return std::string("git");
  }();
  // A git that answers only once `go` exists (giving up after 20 s, when
  // the walk would list the ignored file too).
  write(bin / "git", "#!/bin/sh\nfor i in $(seq 200); do [ -e '" + go.string() +
                         "' ] && exec " + real_git + " \"$@\"; sleep 0.1; done\nexit 1\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The fake and its signal file are ignored as well, which keeps them out of the expected list.
  // debug.log tells the two sources apart: git leaves it out, the walk would show it.
  write(root / ".gitignore", "*.log\nbin/\ngo\n");
  std::optional<PendingFileCompletions> pending;
  {
    // The old PATH is kept behind the new folder because the script needs seq and sleep. The inner
    // block restores it when it ends.
    kelvo_base::testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    // The signal file doesn't exist yet, so git can't answer at this point. If the constructor
    // waited for it, the file would never be written in time, the fake would give up and the walk
    // would add debug.log to the list.
    pending.emplace(root);
    write(go);
    // take() is where the waiting happens: it returns once the listing is there.
    EXPECT_EQ(paths_of(pending->take()), (std::vector<std::string>{".gitignore", "a.md"}));
  }
}

// core.fsmonitor names a program that git runs to learn which files changed. It can be set in the
// repository's own config, so listing a folder would otherwise run whatever program that folder
// names.
TEST_F(GitListing, DoesNotRunTheRepositorysFsmonitor) {
  const fs::path& root = dir.path();
  ASSERT_EQ(run(git_in(root, "init -q")), 0);
  fs::path marker = root / "ran";
  fs::path hook = root / "monitor.sh";
  write(hook, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(hook, fs::perms::owner_all);
  ASSERT_EQ(run(git_in(root, "config core.fsmonitor '" + hook.string() + "'")), 0);
  write(root / "a.txt");
  // The setting is switched off for this command, as the add itself could run the hook and create
  // the marker before the listing is tested.
  ASSERT_EQ(run(git_in(root, "-c core.fsmonitor=false add a.txt")), 0);  // an index makes git ask the monitor
  // Makes sure that git really answered. After a fallback to the walk the marker would be absent
  // too, and the next check would mean nothing.
  ASSERT_TRUE(git_file_completion_paths(root).has_value());
  EXPECT_FALSE(fs::exists(marker));
}

// An empty answer from git counts as no answer, so the result is nullopt and not an empty list.
// The pattern "*" ignores .gitignore itself, which leaves git with nothing to list while the walk
// finds both files. The walk doesn't show the contents of .git.
TEST_F(GitListing, EmptyListingFallsBackToTheWalk) {
  const fs::path& root = dir.path();
  ASSERT_EQ(run(git_in(root, "init -q")), 0);
  EXPECT_EQ(git_file_completion_paths(root), std::nullopt);  // only .git
  // A repository with only ignored files lists nothing, so the walk shows them.
  write(root / ".gitignore", "*\n");
  write(root / "ignored.txt");
  EXPECT_EQ(git_file_completion_paths(root), std::nullopt);
  EXPECT_EQ(paths_of(workspace_file_completion_items(root)), (std::vector<std::string>{".gitignore", "ignored.txt"}));
}

TEST(WalkFallback, SkipsGeneratedFoldersAndStopsAtTheCap) {
  kelvo_base::testing::TempDir dir;
  const fs::path& root = dir.path();  // not a repository: git fails, the walk runs
  // node_modules, target and .kelvo are skipped below the root too, and so is .DS_Store. Names
  // starting with a dot are not skipped as such: .env must be listed.
  write(root / "a" / "node_modules" / "x.js");
  write(root / "a" / "target" / "out");
  write(root / "deep" / ".kelvo" / "state");
  write(root / ".DS_Store");
  write(root / "keep" / "B.md");
  write(root / "keep" / "a.md");
  write(root / ".env");
  // The link leads back to the root, so a walk that didn't remember the folders it had read would
  // list the same files again under keep/loop.
  fs::create_directory_symlink(root, root / "keep" / "loop");  // followed, but read once
  EXPECT_EQ(paths_of(workspace_file_completion_items(root)), (std::vector<std::string>{".env", "keep/B.md", "keep/a.md"}));

  // Adds 1200 files to the 3 listed so far, to go over the cap.
  for (int folder = 0; folder < 3; ++folder) {
    for (int i = 0; i < 400; ++i) write(root / ("d" + std::to_string(folder)) / ("f" + std::to_string(i)));
  }
  std::vector<FileCompletionItem> items = workspace_file_completion_items(root);
  EXPECT_EQ(items.size(), kMaxFiles);
  // The list must still be in order when the cap has cut it short.
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(),
                             [](const FileCompletionItem& a, const FileCompletionItem& b) { return a.path < b.path; }));
}

// An empty plain value is passed over, so "name:" followed by "name:  later  " gives "later",
// while a quoted empty value is a real answer. One pair of quotes is removed, so quotes inside
// another kind stay. "names: other" is a different key, and a block marker such as ">" comes back
// as it stands.
TEST(SkillSources, YamlScalarReadsOneLineValues) {
  struct Case {
    const char* matter;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"name: deploy", "deploy"},
      {"name:\nname:  later  ", "later"},
      {"name: \"quoted\"", "quoted"},
      {"name: '\"inner\"'", "\"inner\""},
      {"name: \"\"", ""},
      {"  name: nested\r\n", "nested"},
      {"names: other", std::nullopt},
      {"description: x", std::nullopt},
      {"name: >", ">"},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml_scalar(c.matter, "name"), c.want) << c.matter;
}

// Two of the five folders give a skill. "crlf" is left out because its marker lines end in CR LF,
// "open" because its front matter is never closed, and "none" because it has no SKILL.md.
TEST(SkillSources, DirectScanReadsFrontMatter) {
  kelvo_base::testing::TempDir dir;
  fs::path folder = dir.path() / ".agents" / "skills";
  write(folder / "named" / "SKILL.md", "---\nname: deploy\ndescription: Ships it\n---\nbody");
  write(folder / "bare" / "SKILL.md", "---\ntitle: x\n---\n");
  write(folder / "crlf" / "SKILL.md", "---\r\nname: crlf\r\n---\r\n");
  write(folder / "open" / "SKILL.md", "---\nname: open\n");
  write(folder / "none" / "README.md", "---\nname: none\n---\n");
  std::vector<SkillDescriptor> got = direct_skill_descriptors(folder, "workspace://.agents/skills");
  // Sorted here so that the checks don't depend on the order in which the folders are read.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(got.size(), 2u);
  // With neither a name nor a description in the front matter, both are taken from the folder's
  // name.
  SkillDescriptor want = workspace_skill("bare", "bare");
  want.canonical_path = "workspace://.agents/skills/bare/SKILL.md";
  want.exposure = SkillExposure::DirectOnly;
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1].name, "deploy");
  EXPECT_EQ(got[1].id, "workspace:deploy");
  EXPECT_EQ(got[1].description, "Ships it");
  // The path is built from the skill's name: the file lies in the folder "named", which doesn't
  // appear here.
  EXPECT_EQ(got[1].canonical_path, "workspace://.agents/skills/deploy/SKILL.md");
  // Pins the field names, their order and the plain-string form of the source, which comparing the
  // objects wouldn't show.
  EXPECT_EQ(kelvo_base::to_json_string(got[1]),
            R"({"id":"workspace:deploy","name":"deploy","canonicalPath":"workspace://.agents/skills/deploy/SKILL.md",)"
            R"("source":"workspace","exposure":"direct_only","activation":"enabled","description":"Ships it",)"
            R"("experimental":false})");
}

// The registry's skills come first, then those read from disk, starting in the workspace and going
// up through its parents; the first skill with a given name is kept. Here one registry skill and
// four on disk make five, and two repeat an earlier name, which leaves three.
TEST(SkillSources, LocalSkillsMergeRegistryAndAncestorsFirstNameWins) {
  kelvo_base::testing::TempDir dir;
  fs::path parent = dir.path() / "home";
  fs::path workspace = parent / "project";
  write(workspace / ".claude" / "skills" / "near" / "SKILL.md", "---\nname: shared\ndescription: near\n---\n");
  write(parent / ".agents" / "skills" / "far" / "SKILL.md", "---\nname: shared\ndescription: far\n---\n");
  write(parent / ".agents" / "skills" / "up" / "SKILL.md", "---\nname: parent-only\n---\n");
  write(parent / ".claude" / "skills" / "builtin" / "SKILL.md", "---\nname: builtin-name\n---\n");

  std::vector<CompletionSkillRoot> seen_roots;
  fs::path seen_workspace;
  // Records what it was called with and returns a single built-in skill, whose name is also used
  // by a SKILL.md in the parent folder.
  SkillRegistryLoader loader = [&](const fs::path& ws, const std::vector<CompletionSkillRoot>& roots) {
    seen_workspace = ws;
    seen_roots = roots;
    SkillDescriptor builtin = workspace_skill("builtin-name", "from the registry");
    builtin.source = kelvo_api::skills::skill_source::BuiltIn{};
    return std::vector<SkillDescriptor>{builtin};
  };
  std::vector<SkillDescriptor> got = local_skill_completion_items(workspace, loader);
  EXPECT_EQ(seen_workspace, workspace);
  // The parent's skill folders exist too but are not handed to the loader: they are read directly,
  // which is why "parent-only" ends up as DirectOnly.
  ASSERT_EQ(seen_roots.size(), 1u);  // only the folders that exist
  EXPECT_EQ(seen_roots[0], (CompletionSkillRoot{workspace / ".claude/skills", "workspace://.claude/skills"}));

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].description, "from the registry");  // shadows the direct one
  EXPECT_EQ(got[1].name, "shared");
  EXPECT_EQ(got[1].description, "near");  // the nearer folder wins
  EXPECT_EQ(got[1].canonical_path, "workspace://.claude/skills/shared/SKILL.md");
  EXPECT_EQ(got[2].name, "parent-only");
  EXPECT_EQ(got[2].exposure, SkillExposure::DirectOnly);
}

// Answers "skills/list" with a fixed response and records what was asked.
class SkillsClient final : public kelvo_app_client::AppClient {
 public:
  explicit SkillsClient(kelvo_protocol::JsonRpcResponse response) : response_(std::move(response)) {}
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    // The request is kept for the test to examine after the call. The answer is a copy of the
    // stored one, so repeated requests get the same reply.
    requests.push_back(std::move(request));
    co_return response_;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return nullptr; }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }
  std::vector<kelvo_protocol::JsonRpcRequest> requests;

 private:
  kelvo_protocol::JsonRpcResponse response_;
};

// The extra "ignored" entry goes along with the skills and must not turn up in the composer's
// list.
kelvo_protocol::JsonRpcResponse answer(std::vector<SkillDescriptor> skills) {
  kelvo_protocol::JsonRpcResponse response;
  response.id = kelvo_base::Json("skills/list");
  response.result = kelvo_base::to_json(kelvo_protocol::SkillsListResult{std::move(skills), {"ignored"}});
  return response;
}

kelvo_protocol::JsonRpcResponse failure() {
  kelvo_protocol::JsonRpcResponse response;
  response.id = kelvo_base::Json("skills/list");
  // -32601 is the JSON-RPC code for an unknown method, as sent by a server that has no
  // skills/list.
  response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
  return response;
}

// Sorting goes by byte value, so "Zed" stands before "beta" although it was sent after it. The two
// skills named "beta" are both kept, unlike in the merge of local skills, and the sort must be
// stable to leave "1" before "2".
TEST(SkillSources, ComposerListPrefersTheServerSortedByBytes) {
  kelvo_base::Runtime runtime;
  auto client = std::make_shared<SkillsClient>(
      answer({workspace_skill("beta", "1"), workspace_skill("Zed"), workspace_skill("beta", "2")}));
  std::vector<SkillDescriptor> got =
      runtime.block_on(skills_list_for_composer(client, ProjectRoot(project_root::Remote{"/x"})));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "Zed");
  EXPECT_EQ(got[1].description, "1");  // equal names keep the server's order
  EXPECT_EQ(got[2].description, "2");
  // Exactly one request is expected, and the check must stop the test before the first element is
  // read from an empty list.
  ASSERT_EQ(client->requests.size(), 1u);
  EXPECT_EQ(kelvo_base::to_json_string(client->requests[0]),
            R"({"jsonrpc":"2.0","id":"skills/list","method":"skills/list","params":{}})");
}

// An empty answer from the server sends a local project to the skills on disk. With a remote
// project there is no local folder to read, so a server error gives an empty list and doesn't
// reach the caller as an exception.
TEST(SkillSources, ComposerListFallsBackToDiskOrNothing) {
  kelvo_base::Runtime runtime;
  kelvo_base::testing::TempDir dir;
  write(dir.path() / ".agents" / "skills" / "disk" / "SKILL.md", "---\nname: disk-skill\n---\n");

  auto empty = std::make_shared<SkillsClient>(answer({}));
  std::vector<SkillDescriptor> got =
      runtime.block_on(skills_list_for_composer(empty, ProjectRoot(project_root::Local{dir.path()})));
  // Looks for this one skill and not for an exact list, because the folders above the scratch
  // folder are searched too and may hold skills of their own.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const SkillDescriptor& s) { return s.name == "disk-skill"; }));

  auto failing = std::make_shared<SkillsClient>(failure());
  EXPECT_TRUE(runtime.block_on(skills_list_for_composer(failing, ProjectRoot(project_root::Remote{"/x"}))).empty());
}

}  // namespace
