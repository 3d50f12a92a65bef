// Theme folders, discovery, the active theme and state.toml, on real files
// in a scratch folder with the environment given as a map.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_theme/parser.hpp"
#include "kelvo_tui/theme/discovery.hpp"

namespace kelvo_tui::theme {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder, with the data and configuration folders kept apart so
// that a test can tell which of the two a path came from.
class ThemeFiles : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path(); }
  fs::path data() const { return root() / "data"; }
  fs::path conf() const { return root() / "conf"; }
  fs::path state() const { return data() / "state.toml"; }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    kelvo_base::write_file_atomic(path, text);
  }
  // A theme whose accent is the given colour, so that tests can tell which file loaded.
  static void theme(const fs::path& folder, const std::string& id, const std::string& accent = "#010203") {
    write(folder / (id + ".css"), ":root { --accent: " + accent + " }");
  }

  // The two folder variables are added with emplace, which leaves an existing key alone, so a test
  // can pass its own value for either in extra.
  EnvLookup env(std::map<std::string, std::string, std::less<>> extra = {}) const {
    extra.emplace("KELVO_DATA_DIR", data().string());
    extra.emplace("KELVO_CONFIG_DIR", conf().string());
    return kelvo_config::env_from_map(std::move(extra));
  }

  static std::vector<std::string> ids(const std::vector<ThemeEntry>& entries) {
    std::vector<std::string> out;
    for (const ThemeEntry& e : entries) out.push_back(e.id);
    return out;
  }

  // Runs discovery and then selection, as two separate calls. The chosen entry points into the
  // local list, so its id is copied out before that list goes away.
  std::optional<std::string> active_id(const std::vector<fs::path>& folders,
                                       const std::optional<std::string>& configured, const EnvLookup& lookup) const {
    const std::vector<ThemeEntry> entries = discover_themes(folders);
    const ThemeEntry* entry = active_theme(entries, configured, lookup);
    if (entry == nullptr) return std::nullopt;
    return entry->id;
  }

 private:
  kelvo_base::testing::TempDir scratch_;
};

TEST_F(ThemeFiles, DiscoveryListsCssFilesByIdWithLaterFoldersWinning) {
  const fs::path a = root() / "a", b = root() / "b";
  theme(a, "nord");
  theme(a, "dark", "#000001");
  theme(b, "dark", "#000002");
  // Ids are case-sensitive, so "Dark" and "dark" are two themes. This needs a file system that
  // keeps both names apart.
  theme(b, "Dark");
  theme(b, "x.tar");
  // None of these three becomes a theme: the extension must be lower-case .css, and a bare ".css"
  // has no id in front of it.
  write(b / "theme.CSS", "");
  write(b / "notes.txt", "");
  write(b / ".css", "");
  fs::create_directories(b / "folder.css");

  // The missing folder in the middle is skipped without an error and does not stop the folder
  // after it from being read.
  const std::vector<ThemeEntry> entries = discover_themes({a, root() / "missing", b});
  // The ids come back in byte order, which puts upper case before lower case. "x.tar.css" loses
  // only its last extension.
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"Dark", "dark", "folder", "nord", "x.tar"}));
  // Both folders have a "dark", and the entry from b, the later folder, is the one kept.
  EXPECT_EQ(entries[1].path, b / "dark.css");
  EXPECT_EQ(entries[1].name, "dark");
  EXPECT_EQ(entries[3].path, a / "nord.css");
  // Loading follows the same precedence as listing: a holds #000001 and b holds #000002, and the
  // blue value 2 shows that b was read.
  EXPECT_EQ(load_theme_by_id({a, b}, "dark")->color("accent"), Color::rgb(0, 0, 2));
  // Listed by name, but a folder does not load.
  EXPECT_EQ(load_theme_by_id({b}, "folder"), std::nullopt);
  EXPECT_EQ(load_theme_by_id({b}, "DARK"), std::nullopt);
}

TEST_F(ThemeFiles, ThemeFilesThatCannotLoad) {
  const fs::path dir = root() / "t";
  // The block is never closed, which makes the load fail instead of giving a partial theme.
  write(dir / "cut.css", ".a { color: red");
  // The bad byte sits inside a comment, so the text is refused as a whole even though the rule
  // before it is well formed.
  write(dir / "binary.css", ":root { --accent: red } /* \xff */");
  // One byte over the limit must fail. Dropping that byte below gives a file of exactly the limit,
  // which must load, so the bound is inclusive.
  std::string big(kelvo_theme::kMaxStylesheetBytes + 1, ' ');
  write(dir / "big.css", big);
  big.pop_back();
  write(dir / "limit.css", big);
  // A FIFO would block a plain open until some writer came along.
  ASSERT_EQ(::mkfifo((dir / "fifo.css").c_str(), 0600), 0);
  for (const char* id : {"cut", "binary", "big", "fifo", "absent"}) {
    EXPECT_EQ(load_theme_by_id({dir}, id), std::nullopt) << id;
  }
  EXPECT_TRUE(load_theme_by_id({dir}, "limit").has_value());
}

TEST_F(ThemeFiles, FoldersInPrecedenceOrder) {
  const fs::path project = root() / "proj";
  // Lowest precedence comes first, since discovery lets later folders win: a project's own themes
  // folder beats its .kelvo folder, which beats the user's, which beats the packaged one.
  EXPECT_EQ(
      directories_for(project, {root() / "pkg"}, env()),
      (std::vector<fs::path>{root() / "pkg", data() / "themes", project / ".kelvo" / "themes", project / "themes"}));
  // With no data folder set, the configuration folder stands in for it. With neither set, HOME
  // leads to .kelvo/themes, and with nothing set there is no folder to list.
  EXPECT_EQ(directories_for(std::nullopt, {}, kelvo_config::env_from_map({{"KELVO_CONFIG_DIR", "/c"}})),
            (std::vector<fs::path>{"/c/themes"}));
  EXPECT_EQ(directories_for(std::nullopt, {}, kelvo_config::env_from_map({{"HOME", "/h"}})),
            (std::vector<fs::path>{"/h/.kelvo/themes"}));
  EXPECT_TRUE(directories_for(std::nullopt, {}, kelvo_config::env_from_map({})).empty());

  const EnvLookup none = kelvo_config::env_from_map({});
  fs::create_directories(root() / "app" / "bin");
  // The Resources folder beside bin is offered only once its themes folder exists, so the same
  // call gives nothing here and one folder after the next create_directories.
  EXPECT_TRUE(zinto_directories(std::nullopt, root() / "app" / "bin" / "kelvo-desktop", {}, none).empty());
  fs::create_directories(root() / "app" / "Resources" / "themes");
  EXPECT_EQ(zinto_directories(std::nullopt, root() / "app" / "bin" / "kelvo-desktop", {}, none),
            (std::vector<fs::path>{root() / "app" / "Resources" / "themes"}));
  // For a Contents/MacOS executable the Resources folder is named without looking at the disk:
  // /nowhere does not exist and is listed all the same, ahead of the user's folder.
  EXPECT_EQ(zinto_directories(std::nullopt, fs::path("/nowhere/X.app/Contents/MacOS/Kelvo"), {}, env()),
            (std::vector<fs::path>{"/nowhere/X.app/Contents/Resources/themes", data() / "themes"}));
  // An executable in some other folder, such as lib, adds nothing, and neither does an unknown
  // executable path.
  EXPECT_TRUE(zinto_directories(std::nullopt, fs::path("/opt/app/lib/kelvo"), {}, none).empty());
  EXPECT_TRUE(zinto_directories(std::nullopt, std::nullopt, {}, none).empty());
  EXPECT_TRUE(current_executable().has_value());
}

TEST_F(ThemeFiles, ActiveThemeFromEnvironmentStateConfigurationOrDefault) {
  const fs::path dir = root() / "themes";
  theme(dir, "nord");
  theme(dir, "dracula");
  const std::vector<fs::path> folders{dir};

  // Nothing chosen anywhere and no "default" theme.
  EXPECT_EQ(active_id(folders, std::nullopt, env()), std::nullopt);
  // The configured id is enough on its own, even while no "default" theme exists.
  EXPECT_EQ(active_id(folders, "nord", env()), "nord");
  theme(dir, "default");
  EXPECT_EQ(active_id(folders, std::nullopt, env()), "default");

  write(state(), "[tui]\nactive_theme = \"dracula\"\n");
  // The state file beats the configuration, and in the next check the environment, once trimmed,
  // beats the state file.
  EXPECT_EQ(active_id(folders, "nord", env()), "dracula");
  EXPECT_EQ(active_id(folders, "nord", env({{"KELVO_THEME", "  nord  "}})), "nord");
  // A blank KELVO_THEME counts as unset, so KEVLO_THEME is consulted next and wins over the stored
  // "dracula".
  EXPECT_EQ(active_id(folders, std::nullopt, env({{"KELVO_THEME", " \t"}, {"KEVLO_THEME", "nord"}})), "nord");
  // An environment id without a file falls back to "default", not to the state file.
  EXPECT_EQ(active_id(folders, std::nullopt, env({{"KELVO_THEME", "solarized"}})), "default");

  // A stored id is used as stored and beats the configuration even without a file.
  write(state(), "[tui]\nactive_theme = \"solarized\"\n");
  EXPECT_EQ(active_id(folders, "nord", env()), "default");
  // Unlike the environment value, a stored id is not trimmed, so " nord" matches no file and the
  // default is used.
  write(state(), "[tui]\nactive_theme = \" nord\"\n");
  EXPECT_EQ(active_id(folders, std::nullopt, env()), "default");
  fs::remove(dir / "default.css");
  // With "default" gone the bad stored id leaves no theme at all; the configured "nord" is still
  // not tried.
  EXPECT_EQ(active_id(folders, "nord", env()), std::nullopt);
  // A value that is not a string counts as no stored choice, and so the configuration is heard
  // again.
  write(state(), "[tui]\nactive_theme = 7\n");
  EXPECT_EQ(active_id(folders, "nord", env()), "nord");
}

TEST_F(ThemeFiles, ConfiguredThemeComesFromTuiThemeActive) {
  EXPECT_EQ(configured_active_theme(env()), std::nullopt);
  write(conf() / "config.toml", "[tui.theme]\nactive = \"  nord  \"\n");
  EXPECT_EQ(configured_active_theme(env()), "nord");
  // config.toml is looked for in the configuration folder, state.toml and
  // the user's themes in the data folder.
  EXPECT_EQ(configured_active_theme(kelvo_config::env_from_map({{"KELVO_DATA_DIR", conf().string()}})), "nord");
  EXPECT_EQ(state_file_path(env()), state());
  EXPECT_EQ(state_file_path(kelvo_config::env_from_map({{"KELVO_CONFIG_DIR", "/c"}})), fs::path("/c/state.toml"));
  EXPECT_EQ(state_file_path(kelvo_config::env_from_map({})), std::nullopt);
  // A blank id, a number, a theme entry that is a string where a table is expected, and text that
  // is not TOML each mean no configured theme, and none of them throws.
  for (const char* text : {"[tui.theme]\nactive = \"  \"\n", "[tui.theme]\nactive = 3\n", "[tui]\ntheme = \"nord\"\n",
                           "[tui.theme\nactive = \"nord\"\n"}) {
    write(conf() / "config.toml", text);
    EXPECT_EQ(configured_active_theme(env()), std::nullopt) << text;
  }

  // At start-up the configured theme applies when nothing else chooses one.
  theme(data() / "themes", "nord", "#0a0b0c");
  write(conf() / "config.toml", "[tui.theme]\nactive = \"nord\"\n");
  // No state file has been written and no theme variable is set, so the choice falls through to
  // config.toml.
  const app::Theme started = for_terminal_themed(directories_for(std::nullopt, {}, env()), env());
  EXPECT_EQ(started.accent, Color::rgb(10, 11, 12));
  // Without folders the configured "nord" cannot be found, and the result equals the plain
  // terminal theme.
  EXPECT_EQ(for_terminal_themed({}, env()), app::Theme::for_terminal(env()));
}

TEST_F(ThemeFiles, WritingTheStateFileKeepsOtherTables) {
  // The tui table holds a second key and another table follows it, so the write must change one
  // value in place and not rebuild the document.
  write(state(), "# mine\n[tui]\nactive_theme = \"dark\"\nother = true\n\n[other]\nx = 1\n");
  write_active_theme_to(state(), "nord");
  EXPECT_EQ(read_active_theme_from(state()), "nord");
  const std::string text = kelvo_base::read_file(state());
  EXPECT_NE(text.find("[other]\nx = 1"), std::string::npos) << text;
  EXPECT_NE(text.find("other = true"), std::string::npos) << text;

  // Text that does not parse has nothing to merge into, so it is replaced by a fresh file holding
  // just the theme.
  write(state(), "this is [not toml");
  write_active_theme_to(state(), "nord");
  EXPECT_EQ(kelvo_base::read_file(state()), "[tui]\nactive_theme = 'nord'\n");

  // Neither parent folder exists yet, so the write has to create them. The id is stored with its
  // spaces, matching how it is read back.
  const fs::path nested = root() / "new" / "deeper" / "state.toml";
  write_active_theme(" spaced ", kelvo_config::env_from_map({{"KELVO_DATA_DIR", nested.parent_path().string()}}));
  EXPECT_EQ(read_active_theme_from(nested), " spaced ");
  // The inner catch checks the message and rethrows; without the rethrow EXPECT_THROW would see no
  // exception and fail.
  EXPECT_THROW(
      {
        try {
          write_active_theme("nord", kelvo_config::env_from_map({}));
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "no home directory available");
          throw;
        }
      },
      std::exception);
}

// A "tui" entry that is not a table cannot hold the theme: the write fails
// and the file stays as it was, rather than reporting a choice that the next
// start would not see.
TEST_F(ThemeFiles, StateFileWhoseTuiIsNotATableIsLeftAloneAndReported) {
  const std::string text = "tui = 3\n[other]\nx = 1\n";
  write(state(), text);
  EXPECT_THROW(write_active_theme_to(state(), "nord"), kelvo_base::Error);
  EXPECT_EQ(kelvo_base::read_file(state()), text);

  theme(data() / "themes", "nord");
  // The theme itself loads here, so the failure comes from storing the choice. Its kind is Persist
  // and its message wraps the one from the write.
  try {
    apply_theme({data() / "themes"}, state(), "nord");
    FAIL() << "applied";
  } catch (const ApplyThemeError& e) {
    EXPECT_EQ(e.kind(), ApplyThemeError::Kind::Persist);
    EXPECT_EQ(std::string(e.what()), "could not persist active theme: cannot store the theme in \"" + state().string() +
                                         "\": its \"tui\" entry is not a table");
  }
  EXPECT_EQ(kelvo_base::read_file(state()), text);

  // Something there that cannot be read is not replaced either.
  const fs::path fifo = root() / "fifo" / "state.toml";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO must be refused without being opened in a way that waits for a writer, for both the
  // write and the read below.
  EXPECT_THROW(write_active_theme_to(fifo, "nord"), kelvo_base::Error);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(read_active_theme_from(fifo), std::nullopt);
}

TEST_F(ThemeFiles, ApplyThemeLoadsThenRemembers) {
  const fs::path dir = data() / "themes";
  theme(dir, "nord", "#0a0b0c");
  write(dir / "huge.css", std::string(kelvo_theme::kMaxStylesheetBytes + 1, ' '));
  write(state(), "[tui]\nactive_theme = \"dark\"\n");
  // A missing theme and one that is too big give the same kind and message, and the stored choice
  // stays "dark" because loading comes before writing.
  for (const char* id : {"solarized", "huge"}) {
    try {
      apply_theme({dir}, state(), id);
      FAIL() << id;
    } catch (const ApplyThemeError& e) {
      EXPECT_EQ(e.kind(), ApplyThemeError::Kind::NotFound);
      EXPECT_EQ(std::string(e.what()), "theme " + std::string(id) + " not found or failed to parse");
    }
    EXPECT_EQ(read_active_theme_from(state()), "dark");
  }
  const ThemeOverrides applied = apply_theme({dir}, state(), "nord");
  EXPECT_EQ(applied.color("accent"), Color::rgb(10, 11, 12));
  EXPECT_EQ(read_active_theme_from(state()), "nord");
  // Loads through the environment, whose data folder holds the state file just written, so the
  // applied theme is the one a later start picks.
  EXPECT_EQ(load_active_theme({dir}, std::nullopt, env())->color("accent"), Color::rgb(10, 11, 12));
}

}  // namespace
}  // namespace kelvo_tui::theme
