/*
 * Checks how the command registry settles two commands that claim one name, and which files a
 * folder scan picks up. Scratch folders are filled with small command files and handed over as
 * source and path pairs, lowest precedence first. A clash ends in a replacement, a kept command or
 * an error, and the tests read the outcome from get(), from the audit list and from the exact
 * error text. Further tests insert commands made in memory and call the folder scan directly.
 */
#include "kelvo_commands/registry.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvo_commands::registry {
namespace {

namespace fs = std::filesystem;
namespace src = spec::command_source;
using testing::error_of;
using testing::Scratch;

// The tests tell commands apart by name, source and path, so one text can serve for all files.
constexpr std::string_view kBody = "---\ndescription: d\n---\nbody";

TEST(CommandRegistry, RefusesOrAllowsBuiltInOverrides) {
  Scratch dir;
  fs::path review = dir.write("user/review.md", kBody);
  std::vector<CommandDirectory> dirs{{src::User{}, dir / "user"}};
  // The last flag refuses overrides of built-in commands, so the user file makes the whole build
  // throw. The message names the newcomer first. A built-in command has no file, hence
  // "<in-memory>" in place of a path.
  EXPECT_EQ(error_of([&] { CommandsRegistry::from_directories_with_workflows(dirs, {}, true, false); }),
            "duplicate command `review` from user command at " + review.string() +
                " conflicts with built-in command at <in-memory>");

  CommandsRegistry allowed = CommandsRegistry::from_directories_with_workflows(dirs, {}, true, true);
  ASSERT_NE(allowed.get("review"), nullptr);
  // The names are equal, so the path is what proves that the user file took the place of the
  // built-in command.
  EXPECT_EQ(allowed.get("review")->path, review);
  ASSERT_EQ(allowed.overrides().size(), 1u);
  // An audit record holds the name, the source that lost, the source that won and the winner's
  // path.
  EXPECT_EQ(allowed.overrides()[0],
            (CommandOverrideAudit{"review", src::BuiltIn{}, src::User{}, review}));

  // Kept: the built-in stays for the user and the workspace file alike, and
  // every other command is there.
  dir.write("ws/review.md", kBody);
  dir.write("ws/ship.md", kBody);
  // The workspace entry goes behind the user entry because the list runs from lowest to highest
  // precedence.
  dirs.push_back({src::Workspace{}, dir / "ws"});
  CommandsRegistry kept =
      CommandsRegistry::from_directories_with_workflows(dirs, {}, true, false, BuiltInClash::KeepBuiltIn);
  ASSERT_NE(kept.get("review"), nullptr);
  EXPECT_TRUE(std::holds_alternative<src::BuiltIn>(kept.get("review")->source));
  EXPECT_NE(kept.get("ship"), nullptr);
  // Both files lose to the built-in command, which gives two records in folder order. The winner
  // has no file, so the path is empty.
  EXPECT_EQ(kept.overrides(), (std::vector<CommandOverrideAudit>{{"review", src::User{}, src::BuiltIn{}, std::nullopt},
                                                                 {"review", src::Workspace{}, src::BuiltIn{}, std::nullopt}}));
}

TEST(CommandRegistry, AppliesPrecedenceBetweenPackageUserAndWorkspace) {
  Scratch dir;
  dir.write("pkg/help.md", kBody);
  dir.write("pkg/deploy.md", kBody);
  fs::path user_deploy = dir.write("user/deploy.md", kBody);
  dir.write("user/lint.md", kBody);
  fs::path ws_lint = dir.write("ws/lint.md", kBody);
  // Three names clash here: help with a built-in command, deploy between package and user, lint
  // between user and workspace. The last one is settled without an audit record, so the list below
  // has two entries, both about the package.
  CommandsRegistry r = CommandsRegistry::from_directories_with_workflows(
      {{src::Package{"p1"}, dir / "pkg"}, {src::User{}, dir / "user"}, {src::Workspace{}, dir / "ws"}}, {}, true,
      false);
  EXPECT_EQ(r.get("help")->source, spec::CommandSource(src::BuiltIn{}));  // a package never replaces
  EXPECT_EQ(r.get("deploy")->path, user_deploy);
  EXPECT_EQ(r.get("lint")->path, ws_lint);
  ASSERT_EQ(r.overrides().size(), 2u);
  EXPECT_EQ(r.overrides()[0], (CommandOverrideAudit{"help", src::Package{"p1"}, src::BuiltIn{}, std::nullopt}));
  EXPECT_EQ(r.overrides()[1], (CommandOverrideAudit{"deploy", src::Package{"p1"}, src::User{}, user_deploy}));
}

TEST(CommandRegistry, InsertRulesForClashesAndExtensions) {
  // This registry starts empty, as the full name list at the end of the test shows.
  CommandsRegistry r(false, false);
  auto command = [](spec::CommandSource source, std::string name) {
    spec::CommandSpec c;
    c.source = std::move(source);
    c.name = std::move(name);
    return c;
  };
  r.insert(command(src::Extension{"tools"}, "ext.tools.lint"));
  // A bare prefix with nothing behind it passes, since the rule asks for no more than the leading
  // "ext.tools.".
  r.insert(command(src::Extension{"tools"}, "ext.tools."));
  EXPECT_EQ(error_of([&] { r.insert(command(src::Extension{"tools"}, "lint")); }),
            "extension command `lint` must use namespace `ext.tools.`");
  r.insert(command(src::Workspace{}, "x"));
  // Order matters: a user command that arrives after a workspace command is a duplicate, whereas
  // the reverse order is a replacement.
  EXPECT_EQ(error_of([&] { r.insert(command(src::User{}, "x")); }),
            "duplicate command `x` from user command at <in-memory> conflicts with workspace command at <in-memory>");
  r.insert(command(src::Package{"a"}, "p"));
  // Two packages have equal precedence, so neither replaces the other and the second insert
  // throws.
  EXPECT_EQ(error_of([&] { r.insert(command(src::Package{"b"}, "p")); }),
            "duplicate command `p` from package:b command at <in-memory> conflicts with package:a command at "
            "<in-memory>");
  // Names are case sensitive: "Review" is stored as given and a lookup of "review" misses it.
  r.insert(command(src::User{}, "Review"));
  EXPECT_EQ(r.get("review"), nullptr);
  std::vector<std::string> names;
  for (const auto& [name, spec] : r.commands()) names.push_back(name);
  // Names come out in byte order, with capital R before the small letters and "ext.tools." before
  // the longer name it begins. The refused "lint" has left no entry behind.
  EXPECT_EQ(names, (std::vector<std::string>{"Review", "ext.tools.", "ext.tools.lint", "p", "x"}));
}

TEST(CommandRegistry, ScansFolderTreesInPathOrder) {
  Scratch dir;
  fs::path a = dir.write("cmds/a/x.md", kBody);
  fs::path b = dir.write("cmds/b/x.md", kBody);
  // The command name comes from the file name without its folder, so a/x.md and b/x.md both claim
  // "x". Path order makes b the newcomer that the message names first.
  EXPECT_EQ(error_of([&] {
              CommandsRegistry::from_directories_with_workflows({{src::User{}, dir / "cmds"}}, {}, false, false);
            }),
            "duplicate command `x` from user command at " + b.string() + " conflicts with user command at " +
                a.string());

  dir.write("other/real.md", kBody);
  dir.write("other/NOTES.MD", kBody);
  dir.write("other/notes.txt", "text");
  // The link points to a valid command file, so its absence from the result shows that links are
  // skipped. The capital extension and the .txt file are left out as well.
  ASSERT_EQ(::symlink((dir / "other/real.md").c_str(), (dir / "other/link.md").c_str()), 0);
  std::vector<spec::CommandSpec> found = scan_directory(dir / "other", src::User{});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "real");

  // A missing folder counts as empty, but a path that exists and is no folder is an error.
  EXPECT_TRUE(scan_directory(dir / "missing", src::User{}).empty());
  EXPECT_EQ(error_of([&] { scan_directory(dir / "other/notes.txt", src::User{}); }),
            "command source " + (dir / "other/notes.txt").string() + " is not a directory");
}

}  // namespace
}  // namespace kelvo_commands::registry
