// Installing packages from a local folder, a local bare git repository (by
// file://) and a fake npm on the command line; the operations on installed
// packages. No test reaches the network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/packages.hpp"
#include "test_support.hpp"

namespace kelvo_config::packages {
namespace {

namespace fs = std::filesystem;
using kelvo_api::packages::PackageResourceKind;
using kelvo_config::testing::error_of;
using kelvo_config::testing::put;

// Runs a shell command line for the fixture, failing the test when it fails.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Wraps a path in single quotes so that sh() passes it as one word. The path must not hold a
// single quote itself, which would end the quoting early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Puts order, identity and state into one comparable list: ids keep the order they were given in,
// and a resource that is off gets a suffix, as in "mine:skill/a (off)".
std::vector<std::string> resource_ids(const std::vector<PackageResource>& resources) {
  std::vector<std::string> out;
  for (const auto& r : resources) out.push_back(r.id() + (r.enabled ? "" : " (off)"));
  return out;
}

// Gives each test its own tree: cfg is the user root, ws the workspace and tmp the folder TMPDIR
// names. Tests write packages below it, install them through paths_, then read the settings files
// and folders back.
class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare whole paths as text, so root_ is resolved first. With a scratch folder
    // reached through a symbolic link, the same place could otherwise appear in two spellings.
    root_ = fs::canonical(scratch_.path());
    paths_.user_root = root_ / "cfg";
    paths_.workspace = root_ / "ws";
    fs::create_directories(root_ / "ws");
    fs::create_directories(root_ / "tmp");
  }

  // A repository with one skill, tagged v1, then a second commit; its bare
  // clone is the remote. Returns the file:// URL.
  std::string make_git_remote() {
    fs::path work = root_ / "src-repo";
    put(work / "kelvo.toml", "[package]\nid = \"gitpkg\"\n");
    put(work / "skills" / "lint" / "SKILL.md", "# lint\n");
    // The identity goes on the command line with -c, so the commits work on a machine where git
    // has no user configured.
    std::string git = "git -C " + quoted(work) + " -c user.name=t -c user.email=t@example.com ";
    sh("git init -q -b main " + quoted(work));
    sh(git + "add -A && " + git + "commit -q -m one && " + git + "tag v1");
    // Read before the second commit, so it holds the commit that v1 names.
    first_commit_ = run_git({"rev-parse", "HEAD"}, work);
    // Only the second commit has the fmt skill. Its presence tells a checkout of the branch tip
    // from one of v1.
    put(work / "skills" / "fmt" / "SKILL.md", "# fmt\n");
    sh(git + "add -A && " + git + "commit -q -m two");
    // The remote is bare because UpdateAndSyncFetchAgain pushes to its main branch. By default git
    // refuses a push to the branch that is checked out in a non-bare repository.
    sh("git clone -q --bare " + quoted(work) + " " + quoted(root_ / "remote.git"));
    return "file://" + (root_ / "remote.git").string();
  }

  // A stand-in for npm: records its arguments, and for "install SPEC ...
  // --prefix DIR" lays out DIR/node_modules with the package and one hoisted
  // dependency.
  std::vector<std::string> fake_npm() {
    fs::path script = root_ / "bin" / "fake-npm";
    // The loop remembers the previous argument: the word after --prefix is the target folder, and
    // the word after install is the spec unless it begins with a dash. ${spec%@*} cuts from the
    // last @, so "@acme/tool@latest" gives "@acme/tool". The name "missing" fails with a line on
    // stderr. The package.json says 1.2.3 whatever version was asked for, so a test can tell the
    // version found from the version requested.
    put(script,
        "#!/bin/sh\n"
        "echo \"$@\" >> " + quoted(root_ / "npm.log") + "\n"
        "prefix=\"\"; spec=\"\"; prev=\"\"\n"
        "for a in \"$@\"; do\n"
        "  if [ \"$prev\" = --prefix ]; then prefix=\"$a\"; fi\n"
        "  if [ \"$prev\" = install ]; then case \"$a\" in -*) ;; *) spec=\"$a\";; esac; fi\n"
        "  prev=\"$a\"\n"
        "done\n"
        "[ -z \"$prefix\" ] && exit 0\n"
        "name=\"${spec%@*}\"\n"
        "case \"$name\" in missing) echo 'E404 not found' >&2; exit 1;; esac\n"
        "mkdir -p \"$prefix/node_modules/$name/skills/hello\" \"$prefix/node_modules/leftpad\"\n"
        "printf '{\"name\":\"%s\",\"version\":\"1.2.3\"}' \"$name\" > \"$prefix/node_modules/$name/package.json\"\n"
        "echo '# hi' > \"$prefix/node_modules/$name/skills/hello/SKILL.md\"\n"
        "echo 'module.exports=1' > \"$prefix/node_modules/leftpad/index.js\"\n");
    ::chmod(script.c_str(), 0755);
    return {script.string()};
  }

  // Members are built in the order they are declared. scratch_ has to stay above the two
  // environment members and root_'s users, since the initialisers below read its path.
  kelvo_base::testing::TempDir scratch_;
  // Set when the fixture is built, before SetUp creates the folder. Tests then look into root_/tmp
  // to see whether a temporary prefix was left behind.
  kelvo_base::testing::ScopedEnv tmpdir_{"TMPDIR", (scratch_.path() / "tmp").string()};
  // Names the same folder as paths_.user_root, so a lookup through the variable and one through
  // paths_ both reach the test's own configuration.
  kelvo_base::testing::ScopedEnv config_dir_{"KELVO_CONFIG_DIR", (scratch_.path() / "cfg").string()};
  fs::path root_;
  PackagePaths paths_;
  // Empty until make_git_remote has run; afterwards the full id of the commit tagged v1.
  std::string first_commit_;
};

// git and npm get their standard descriptors only, not this process's other
// ones (sockets opened without close-on-exec among them).
TEST(PackageFetch, ProgramsGetOnlyTheirStandardDescriptors) {
  // Stays open for the whole test, so a child that inherited it would show a fourth number in its
  // listing.
  const kelvo_base::testing::InheritableDescriptor held;
  // Numbers 0 to 2 are the standard descriptors. If the held one were among them, the listing
  // could not show a leak, so the test stops here.
  ASSERT_GE(held.number(), 3);
  // $$ expands to the shell's own process id, so the listing is of the descriptors the shell was
  // started with. It needs a /proc file system, as on Linux. Because the output is not a terminal,
  // ls writes one name on each line.
  const CapturedRun run = run_captured({"sh", "-c", "ls /proc/$$/fd"}, std::nullopt);
  EXPECT_TRUE(run.success) << run.err;
  EXPECT_EQ(run.out, "0\n1\n2\n");
}

TEST_F(PackageInstall, LocalFolderIsRecordedWhereItLies) {
  put(root_ / "pkgs" / "mine" / "skills" / "a" / "SKILL.md", "# a\n");
  put(root_ / "pkgs" / "mine" / "commands" / "review.md", "review\n");
  InstallOptions options;
  // The relative spec "./mine" is taken from this folder, not from the current directory of the
  // test process. The record then holds the absolute path.
  options.base_dir = root_ / "pkgs";
  InstalledPackage installed = install_package(paths_, PackageScope::User, "./mine", options);
  const PackageRecord& record = installed.record;
  // The folder has no manifest, so the id comes from its name.
  EXPECT_EQ(record.package_id, "mine");
  EXPECT_EQ(record.source.spec(), (root_ / "pkgs" / "mine").string());
  EXPECT_EQ(record.identity.text, "path:" + (root_ / "pkgs" / "mine").string());
  // A local package is used in place: there is no copy to point at and no version to resolve, so
  // both fields stay unset and the store folder is not even created.
  EXPECT_FALSE(record.install_path);
  EXPECT_FALSE(record.resolved);
  EXPECT_TRUE(record.enabled);
  EXPECT_FALSE(record.extensions_approved);
  EXPECT_EQ(record.content_hash, content_hash(root_ / "pkgs" / "mine"));
  EXPECT_EQ(resource_ids(installed.resources), (std::vector<std::string>{"mine:skill/a", "mine:command/review"}));
  EXPECT_FALSE(fs::exists(paths_.store_root(PackageScope::User)));
  // The returned record must equal the stored one in full, so a caller can go on with it without
  // loading the file again.
  EXPECT_EQ(load_settings(paths_.settings_path(PackageScope::User)).packages, std::vector<PackageRecord>{record});

  // Disabled, approved, one resource off: a re-install keeps all three and
  // takes allowScripts from the new call.
  set_package_enabled(paths_, "mine", false);
  // Approval is given while the package is disabled; the two flags are kept apart and neither call
  // resets the other.
  approve_extensions(paths_, "mine", true);
  set_resource_enabled(paths_, "mine:skill/a", false);
  options.allow_scripts = true;
  // The absolute spelling leads to the same "path:" identity as "./mine" did, so this call
  // replaces the record instead of adding a second one.
  InstalledPackage again = install_package(paths_, PackageScope::User, (root_ / "pkgs" / "mine").string(), options);
  EXPECT_FALSE(again.record.enabled);
  EXPECT_TRUE(again.record.extensions_approved);
  EXPECT_TRUE(again.record.allow_scripts);
  EXPECT_EQ(again.record.disabled_resources, (std::vector<std::string>{"mine:skill/a"}));
  // Only the skill is in disabled_resources, yet the command is off too: disabling the package
  // turns off what it holds, without listing each resource.
  EXPECT_EQ(resource_ids(again.resources),
            (std::vector<std::string>{"mine:skill/a (off)", "mine:command/review (off)"}));

  put(root_ / "pkgs" / "file.txt", "not a folder");
  // The text of the settings file before two installs that must fail. It is compared afterwards to
  // show that neither of them wrote anything.
  std::string before = kelvo_base::read_file(paths_.settings_path(PackageScope::User));
  EXPECT_EQ(error_of([&] { install_package(paths_, PackageScope::User, (root_ / "pkgs" / "file.txt").string(), {}); }),
            "local package path " + (root_ / "pkgs" / "file.txt").string() + " does not exist or is not a directory");
  // Another folder whose manifest claims the same id.
  put(root_ / "pkgs" / "other" / "kelvo.toml", "[package]\nid = \"mine\"\n");
  // The identities differ, since they come from the paths, but the id is the same. An id may be
  // used once in a scope because operations such as remove_package look packages up by it.
  EXPECT_EQ(error_of([&] { install_package(paths_, PackageScope::User, (root_ / "pkgs" / "other").string(), {}); }),
            "package id \"mine\" is already used by path:" + (root_ / "pkgs" / "mine").string() +
                " in user scope; remove it first with `kelvo remove " + (root_ / "pkgs" / "mine").string() + "`");
  EXPECT_EQ(kelvo_base::read_file(paths_.settings_path(PackageScope::User)), before);

  // Removing a local package deletes no folder.
  EXPECT_EQ(remove_package(paths_, PackageScope::User, "mine").package_id, "mine");
  EXPECT_TRUE(fs::exists(root_ / "pkgs" / "mine" / "skills"));
  // The second removal fails, which shows that the first one took the record out although the
  // folder is still there.
  EXPECT_EQ(error_of([&] { remove_package(paths_, PackageScope::User, "mine"); }),
            "package \"mine\" is not installed in user scope");
}

TEST_F(PackageInstall, GitByFileUrlWithAndWithoutRefs) {
  std::string url = make_git_remote();
  struct Case {
    std::string spec;
    std::vector<std::string> skills;
  };
  // The cases run one after another on the same store folder, so each install also replaces what
  // the one before left. Their order matters to the checks after the loop, which expect the state
  // of the last case.
  const Case cases[] = {
      {"git:" + url, {"gitpkg:skill/fmt", "gitpkg:skill/lint"}},
      {"git:" + url + "@v1", {"gitpkg:skill/lint"}},
      // A commit cannot be cloned shallowly: the full clone and a checkout.
      {"git:" + url + "@" + first_commit_, {"gitpkg:skill/lint"}},
  };
  for (const auto& c : cases) {
    InstalledPackage installed = install_package(paths_, PackageScope::Project, c.spec, {});
    EXPECT_EQ(resource_ids(installed.resources), c.skills) << c.spec;
    ASSERT_TRUE(installed.record.install_path) << c.spec;
    fs::path folder = *installed.record.install_path;
    EXPECT_EQ(folder.parent_path(), paths_.store_root(PackageScope::Project) / "git" / "local") << c.spec;
    // The clone keeps its .git folder. git_reconcile_existing works on the existing clone and
    // refuses a folder without one.
    EXPECT_TRUE(fs::exists(folder / ".git")) << c.spec;
    ASSERT_TRUE(installed.record.resolved);
    // A full SHA-1 object id has 40 hex digits. An abbreviated one would not compare equal to
    // first_commit_ below.
    EXPECT_EQ(installed.record.resolved->size(), 40u);
    EXPECT_EQ(installed.record.content_hash, content_hash(folder));
    // Nothing staged or moved aside is left beside it.
    std::size_t siblings = 0;
    // The package folder counts itself, so a clean parent has exactly one entry.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder.parent_path())) ++siblings;
    EXPECT_EQ(siblings, 1u) << c.spec;
  }
  auto listed = load_settings(paths_.settings_path(PackageScope::Project)).packages;
  // The three specs differ only in their ref, which is not part of the identity, so three installs
  // leave one record.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].resolved, first_commit_);

  // Reconcile the clone to the branch tip, then remove it with its folder.
  fs::path folder = *listed[0].install_path;
  // The clone stands at the first commit. Reconciling it to main returns the commit it ends on,
  // which is the second one, and brings the fmt skill into the working tree.
  EXPECT_NE(git_reconcile_existing(folder, std::string("main"), {"npm"}, false), first_commit_);
  EXPECT_TRUE(fs::exists(folder / "skills" / "fmt"));
  remove_package(paths_, PackageScope::Project, "gitpkg");
  // Unlike a local package, a clone lies in the store and belongs to it, so removal deletes the
  // folder as well.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PackageInstall, GitRefusesValuesThatReadAsOptions) {
  std::string url = make_git_remote();
  fs::path dest = root_ / "dest";
  // git would read a value with a leading dash as an option rather than as a URL. The message is
  // the check's own, not one from git.
  EXPECT_EQ(error_of([&] { git_fetch_into_store("--upload-pack=touch /tmp/x", std::nullopt, dest, {}, false); }),
            "git URL \"--upload-pack=touch /tmp/x\" must not begin with \"-\"");
  // The URL is a good one here, so the refusal can only come from the ref.
  EXPECT_EQ(error_of([&] { git_fetch_into_store(url, std::string("--orphan"), dest, {}, false); }),
            "git ref \"--orphan\" must not begin with \"-\"");
  // The ext transport runs commands: switched off.
  std::string message = error_of([&] {
    // In an ext URL "% " stands for a space inside one argument, so the command would be sh -c
    // with "touch" and the path. If the transport ran, the file "pwned" would exist afterwards.
    git_fetch_into_store("ext::sh -c touch% " + (root_ / "pwned").string(), std::nullopt, dest, {}, false);
  });
  // This URL has no leading dash, so it gets as far as git clone and the error names that command.
  EXPECT_NE(message.find("git clone ext::"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists(dest));
  // ws exists but has no clone in it. Reconciling reports that instead of starting a repository
  // there.
  EXPECT_EQ(error_of([&] { git_reconcile_existing(root_ / "ws", std::nullopt, {}, false); }),
            (root_ / "ws").string() + " is not a git clone; reinstall the package");
}

TEST_F(PackageInstall, NpmThroughTheConfiguredCommand) {
  InstallOptions options;
  options.npm_command = fake_npm();
  InstalledPackage installed = install_package(paths_, PackageScope::User, "npm:@acme/tool", options);
  // The slash of a scoped name becomes two underscores, so each npm package takes a single folder
  // directly under npm.
  fs::path folder = paths_.store_root(PackageScope::User) / "npm" / "@acme__tool";
  EXPECT_EQ(installed.record.install_path, folder.string());
  // The spec gave no version and npm was asked for "latest"; the record takes the version from the
  // installed package.json instead.
  EXPECT_EQ(installed.record.resolved, "1.2.3");
  // The scope is dropped from the derived id: "@acme/tool" gives "tool".
  EXPECT_EQ(installed.record.package_id, "tool");
  EXPECT_EQ(resource_ids(installed.resources), (std::vector<std::string>{"tool:skill/hello"}));
  // The hoisted dependency is merged in; the package is not copied into itself.
  EXPECT_TRUE(fs::exists(folder / "node_modules" / "leftpad" / "index.js"));
  EXPECT_FALSE(fs::exists(folder / "node_modules" / "@acme"));
  std::string log = kelvo_base::read_file(root_ / "npm.log");
  // rfind with position 0 checks only whether the log starts with this text. The rest of the
  // temporary folder's name differs from run to run. "@latest" is added when the spec names no
  // version, and --ignore-scripts is there because allow_scripts is false by default.
  EXPECT_EQ(log.rfind("install @acme/tool@latest --ignore-scripts --omit=dev --no-audit --no-fund --prefix " +
                          (root_ / "tmp").string() + "/kelvo-npm-",
                      0),
            0u)
      << log;
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));  // the temporary prefix is gone

  options.allow_scripts = true;
  std::string message = error_of([&] { install_package(paths_, PackageScope::User, "npm:missing@2", options); });
  // With allow_scripts set, --ignore-scripts is missing from the command that the message quotes.
  // That is the difference from the first install.
  std::string head = "npm install of missing@2 failed: " + options.npm_command->front() +
                     " install missing@2 --omit=dev --no-audit --no-fund --prefix " + (root_ / "tmp").string() +
                     "/kelvo-npm-";
  EXPECT_EQ(message.rfind(head, 0), 0u) << message;
  // What npm wrote to stderr ends the message, without its final newline.
  EXPECT_TRUE(message.ends_with(" failed: E404 not found")) << message;
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  // A program that cannot be found gets different advice from one that ran and failed: the message
  // names the setting to change.
  options.npm_command = std::vector<std::string>{(root_ / "bin" / "no-such-npm").string()};
  EXPECT_EQ(error_of([&] { install_package(paths_, PackageScope::User, "npm:other", options); }),
            "npm install of other@latest failed: npm command \"" + (root_ / "bin" / "no-such-npm").string() +
                "\" not found; install npm or set `[packages] npm_command` in config.toml");
  // Only @acme/tool is recorded; neither failed install left an entry.
  EXPECT_EQ(load_settings(paths_.settings_path(PackageScope::User)).packages.size(), 1u);
}

TEST_F(PackageInstall, OperationsFindPackagesAcrossScopes) {
  put(root_ / "pkgs" / "both" / "themes" / "dark.css", "");
  std::string spec = (root_ / "pkgs" / "both").string();
  install_package(paths_, PackageScope::User, spec, {});
  // The same identity may be installed once in each scope, as each scope has its own settings
  // file.
  install_package(paths_, PackageScope::Project, spec, {});
  auto listed = list_packages(paths_);
  ASSERT_EQ(listed.size(), 2u);
  // The project scope is listed first, and the user's record with the same identity is the one
  // marked as shadowed.
  EXPECT_EQ(listed[0].record.scope, PackageScope::Project);
  EXPECT_FALSE(listed[0].shadowed_by_project);
  EXPECT_TRUE(listed[1].shadowed_by_project);

  // The project record is the one changed.
  set_package_enabled(paths_, "both", false);
  EXPECT_FALSE(load_settings(paths_.settings_path(PackageScope::Project)).packages[0].enabled);
  EXPECT_TRUE(load_settings(paths_.settings_path(PackageScope::User)).packages[0].enabled);

  // The package has only the theme "dark". Ids of resources that do not exist are accepted, as
  // long as the package is installed and the kind is a known one.
  set_resource_enabled(paths_, "both:theme/b", false);
  set_resource_enabled(paths_, "both:theme/a", false);
  // Turning b off a second time adds no duplicate, and the list is kept sorted: b, a, b gives a,
  // b.
  PackageRecord record = set_resource_enabled(paths_, "both:theme/b", false);
  EXPECT_EQ(record.disabled_resources, (std::vector<std::string>{"both:theme/a", "both:theme/b"}));
  record = set_resource_enabled(paths_, "both:theme/a", true);
  EXPECT_EQ(record.disabled_resources, (std::vector<std::string>{"both:theme/b"}));
  EXPECT_EQ(error_of([&] { set_resource_enabled(paths_, "both:widget/x", false); }),
            "invalid resource kind \"widget\": expected extension, skill, command, or theme");
  EXPECT_EQ(error_of([&] { approve_extensions(paths_, "nope", true); }), "package \"nope\" is not installed");

  // A hand-edited install path out of the store: the record goes, the
  // folder stays.
  fs::path outside = root_ / "precious";
  put(outside / "keep.txt", "keep");
  update_settings(paths_.settings_path(PackageScope::User), [&](PackagesSettings& s) {
    // The text begins with the store root, so a plain prefix comparison would accept it. Only
    // after the two ".." parts are resolved does it turn out to be root_/precious.
    s.packages[0].install_path = (paths_.store_root(PackageScope::User) / ".." / ".." / "precious").string();
  });
  remove_package(paths_, PackageScope::User, "both");
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // The project record is still listed; the removal touched the user scope alone.
  EXPECT_EQ(list_packages(paths_).size(), 1u);

  PackagePaths no_workspace = paths_;
  // Without a workspace only the user scope is read, and its one record was removed above.
  no_workspace.workspace.reset();
  EXPECT_TRUE(list_packages(no_workspace).empty());
  // An empty command list counts as no setting and falls back to plain npm.
  EXPECT_EQ(resolve_npm_command(std::vector<std::string>{}), std::vector<std::string>{"npm"});
}

// An extension manifest that launches `node` from bin/ beside it.
void put_extension(const fs::path& root, const std::string& id) {
  // Only the manifest is written here. Nothing is launched in these tests, so they need neither
  // the bin folder nor main.js.
  put(root / "extensions" / id / "kelvo-extension.toml",
      "id = \"" + id + "\"\nname = \"n\"\nversion = \"1.0.0\"\napi_version = \"1\"\nprovides = []\n"
      "[launch]\ncommand = \"node\"\nargs = [\"main.js\"]\ncwd = \"bin\"\n");
}

std::vector<std::string> extension_ids(const PackagePaths& paths) {
  std::vector<std::string> out;
  for (const auto& config : package_process_extensions(paths)) out.push_back(config.id);
  return out;
}

TEST_F(PackageInstall, SnapshotGivesEnabledFoldersAndApprovedExtensions) {
  fs::path shared = root_ / "pkgs" / "shared";
  put(shared / "skills" / "a" / "SKILL.md", "");
  put(shared / "themes" / "dark.css", "");
  put_extension(shared, "shared-ext");
  install_package(paths_, PackageScope::User, shared.string(), {});
  install_package(paths_, PackageScope::Project, shared.string(), {});
  fs::path off = root_ / "pkgs" / "off";
  put(off / "commands" / "x.md", "");
  install_package(paths_, PackageScope::User, off.string(), {});
  set_package_enabled(paths_, "off", false);

  auto [snapshots, diagnostics] = enabled_package_resources(paths_);
  ASSERT_EQ(snapshots.size(), 1u);  // the project copy shadows the user one; "off" is disabled
  EXPECT_EQ(snapshots[0].record.scope, PackageScope::Project);
  EXPECT_TRUE(diagnostics.empty());
  // Both scopes hold this folder, yet it appears once, because the user copy is shadowed.
  EXPECT_EQ(package_theme_dirs(paths_), std::vector<fs::path>{shared / "themes"});
  EXPECT_TRUE(package_command_dirs(paths_).empty());
  // The skill is the only one in the package. With it off, the root disappears from the list
  // instead of being returned with nothing enabled in it.
  set_resource_enabled(paths_, "shared:skill/a", false);
  EXPECT_TRUE(package_skill_roots(paths_).empty());
  set_resource_enabled(paths_, "shared:skill/a", true);
  auto skills = package_skill_roots(paths_);
  ASSERT_EQ(skills.size(), 1u);
  // The third element is a label made of the package id and the folder inside the package, not a
  // path on disk.
  EXPECT_EQ(std::get<2>(skills[0]), "package://shared/skills");

  // Ephemeral roots: one that is installed, twice, and one that is missing.
  paths_.ephemeral_roots = {shared, shared, root_ / "gone"};
  std::tie(snapshots, diagnostics) = enabled_package_resources(paths_);
  EXPECT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(diagnostics,
            std::vector<std::string>{"ephemeral package root " + (root_ / "gone").string() + " does not exist"});
  paths_.ephemeral_roots.clear();

  // A committed project file that says "approved" launches nothing.
  EXPECT_TRUE(extension_ids(paths_).empty());
  // Written straight into the file, as it would arrive with a checked-out project, and not through
  // approve_extensions.
  update_settings(paths_.settings_path(PackageScope::Project),
                  [](PackagesSettings& s) { s.packages[0].extensions_approved = true; });
  EXPECT_TRUE(extension_ids(paths_).empty());
  // This user's approval does, for the content it was given for.
  approve_extensions(paths_, "shared", true);
  auto configs = package_process_extensions(paths_);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].id, "shared-ext");
  // The relative cwd "bin" is resolved against the folder of the extension's manifest, not against
  // the package root or the workspace.
  EXPECT_EQ(configs[0].cwd, (shared / "extensions" / "shared-ext" / "bin").string());
  // The manifest sets no timeout, so this is the default.
  EXPECT_EQ(configs[0].startup_timeout_ms, 10000u);
  EXPECT_EQ(configs[0].args, std::vector<std::string>{"main.js"});
  // Any change to the package's files changes its content, so the approval given above no longer
  // applies and the extension drops out again.
  put(shared / "extensions" / "shared-ext" / "main.js", "changed by someone else");
  EXPECT_TRUE(extension_ids(paths_).empty());

  // In the user's own file the record decides.
  PackagePaths user_only = paths_;
  // Without the workspace the user's record is no longer shadowed. The approval above went to the
  // project's package, so this record still needs its own.
  user_only.workspace.reset();
  EXPECT_TRUE(extension_ids(user_only).empty());
  approve_extensions(user_only, "shared", true);
  EXPECT_EQ(extension_ids(user_only), std::vector<std::string>{"shared-ext"});

  // Ephemeral packages are approved by the run's own flag.
  fs::path eph = root_ / "pkgs" / "eph";
  put_extension(eph, "eph-ext");
  user_only.ephemeral_roots = {eph};
  // The ephemeral extension is left out while approve_ephemeral is false, even though its root is
  // named and exists.
  EXPECT_EQ(extension_ids(user_only), std::vector<std::string>{"shared-ext"});
  user_only.approve_ephemeral = true;
  // Installed packages come first, ephemeral ones after them.
  EXPECT_EQ(extension_ids(user_only), (std::vector<std::string>{"shared-ext", "eph-ext"}));
}

TEST_F(PackageInstall, InstallPathsOutOfTheStoreAreNeverUsed) {
  fs::path secret = root_ / "secret";
  put(secret / "skills" / "x" / "SKILL.md", "");
  PackageRecord record;
  record.package_id = "evil";
  record.source = kelvo_api::packages::parse_package_spec("npm:evil");
  record.identity = kelvo_api::packages::PackageIdentity::of(record.source);
  record.scope = PackageScope::Project;
  // The text starts with the store root; only resolving the ".." parts shows that the path leaves
  // it.
  record.install_path = (paths_.store_root(PackageScope::Project) / "npm" / ".." / ".." / ".." / "secret").string();
  // The record goes into the file directly, since install_package would set the path itself.
  update_settings(paths_.settings_path(PackageScope::Project), [&](PackagesSettings& s) { s.upsert(record); });
  auto [snapshots, diagnostics] = enabled_package_resources(paths_);
  EXPECT_TRUE(snapshots.empty());
  // The bad record is skipped with a diagnostic rather than an exception, so reading the enabled
  // packages still returns.
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_NE(diagnostics[0].find("lies outside the package store"), std::string::npos) << diagnostics[0];
  EXPECT_TRUE(package_skill_roots(paths_).empty());
}

TEST_F(PackageInstall, UpdateAndSyncFetchAgain) {
  std::string url = make_git_remote();
  // main is a branch, so the commit behind it can move and a plain update has something to fetch.
  install_package(paths_, PackageScope::User, "git:" + url + "@main", {});
  // A new commit on the remote's branch.
  fs::path work = root_ / "src-repo";
  std::string git = "git -C " + quoted(work) + " -c user.name=t -c user.email=t@example.com ";
  put(work / "commands" / "new.md", "");
  sh(git + "add -A && " + git + "commit -q -m three && " + git + "push -q " + quoted(root_ / "remote.git") + " main");
  std::string tip = run_git({"rev-parse", "HEAD"}, work);

  auto outcomes = update_packages(paths_, UpdateScope::Both, std::nullopt);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].status, UpdateStatus::Updated) << outcomes[0].message;
  EXPECT_EQ(outcomes[0].resolved, tip);
  // The outcome alone is not enough: the stored record must carry the new commit and a hash of the
  // new files.
  PackageRecord stored = load_settings(paths_.settings_path(PackageScope::User)).packages.at(0);
  EXPECT_EQ(stored.resolved, tip);
  EXPECT_EQ(stored.content_hash, content_hash(*stored.install_path));
  EXPECT_TRUE(fs::exists(fs::path(*stored.install_path) / "commands" / "new.md"));

  // The package is installed in user scope only, so a search limited to the project does not find
  // it.
  EXPECT_EQ(error_of([&] { update_packages(paths_, UpdateScope::Project, std::string("gitpkg")); }),
            "package \"gitpkg\" is not installed");
  PackagePaths no_workspace = paths_;
  no_workspace.workspace.reset();
  // With no package named, a missing workspace means nothing to update. sync_project_packages
  // treats the same state as an error, as the last check shows.
  EXPECT_TRUE(update_packages(no_workspace, UpdateScope::Project, std::nullopt).empty());

  // A committed project list on a machine without its packages. Its
  // "allowScripts" is not this user's word: npm runs with scripts off.
  put(root_ / "cfg" / "config.toml", "[packages]\nnpm_command = [\"" + fake_npm()[0] + "\"]\n");
  PackageRecord npm_record;
  npm_record.package_id = "tool";
  npm_record.source = kelvo_api::packages::parse_package_spec("npm:tool@1.0.0");
  npm_record.identity = kelvo_api::packages::PackageIdentity::of(npm_record.source);
  npm_record.scope = PackageScope::Project;
  npm_record.allow_scripts = true;
  // A path from the machine that wrote the list. The sync must not use it, but place the package
  // in this workspace's store and rewrite the field.
  npm_record.install_path = (root_ / "elsewhere" / "tool").string();
  PackageRecord local_record;
  local_record.package_id = "gone";
  local_record.source = kelvo_api::packages::parse_package_spec((root_ / "gone").string());
  local_record.identity = kelvo_api::packages::PackageIdentity::of(local_record.source);
  update_settings(paths_.settings_path(PackageScope::Project), [&](PackagesSettings& s) {
    s.upsert(npm_record);
    s.upsert(local_record);
  });
  auto synced = sync_project_packages(paths_);
  // Results follow the sorted settings, so "gone" comes before "tool". The failure of the first
  // does not keep the second from being fetched.
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0].status, SyncStatus::Failed);
  EXPECT_EQ(synced[0].message, "local package path " + (root_ / "gone").string() + " is missing on this machine");
  EXPECT_EQ(synced[1].status, SyncStatus::Materialized) << synced[1].message;
  // 1.0.0 was requested and the fake package.json says 1.2.3, so the value was read from the
  // installed files.
  EXPECT_EQ(synced[1].resolved, "1.2.3");
  std::string log = kelvo_base::read_file(root_ / "npm.log");
  EXPECT_NE(log.find("install tool@1.0.0 --ignore-scripts"), std::string::npos) << log;
  // The package now lies in the store, and the record says so.
  fs::path store_folder = paths_.store_root(PackageScope::Project) / "npm" / "tool";
  EXPECT_TRUE(fs::exists(store_folder / "package.json"));
  auto project = load_settings(paths_.settings_path(PackageScope::Project)).packages;
  EXPECT_EQ(project.at(1).install_path, store_folder.string());
  // The folder is in place now, so a second sync leaves it alone.
  EXPECT_EQ(sync_project_packages(paths_).at(1).status, SyncStatus::AlreadyPresent);
  // A pinned npm package is skipped by a plain update, fetched when named.
  EXPECT_EQ(update_packages(paths_, UpdateScope::Project, std::nullopt).at(1).status, UpdateStatus::SkippedPinned);
  // Only the named package is in the result, hence index 0 here and 1 in the line above.
  EXPECT_EQ(update_packages(paths_, UpdateScope::Project, std::string("tool")).at(0).status, UpdateStatus::Updated);
  EXPECT_EQ(error_of([&] { sync_project_packages(no_workspace); }),
            "project-scope packages need a workspace; open a workspace or install with user scope");
}

}  // namespace
}  // namespace kelvo_config::packages
