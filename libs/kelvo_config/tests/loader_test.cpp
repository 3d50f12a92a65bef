// The configuration directory, loading, and write-back: the file on disk
// after each save, its permissions, its safety against crashes and
// concurrent saves, and the save operations of single settings.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/search.hpp"
#include "kelvo_config/sections.hpp"
#include "test_support.hpp"

namespace kelvo_config {
namespace {

namespace fs = std::filesystem;
using testing::env_in;
using testing::mode_of;
using testing::ScratchDir;
using testing::throws_message;
using testing::Vars;

// Each case turns its map into a lookup and checks both the folder and the file path built from
// it. A variable set to an empty string still counts as set: with KELVO_CONFIG_DIR empty, HOME is
// not consulted, the folder is the empty path, and the file path is the relative "config.toml".
TEST(ConfigDir, PrecedenceOfTheVariables) {
  struct Case {
    const char* name;
    Vars env;
    fs::path dir;
  } cases[] = {
      {"config dir wins over data dir", {{"KELVO_CONFIG_DIR", "/c"}, {"KELVO_DATA_DIR", "/d"}, {"HOME", "/h"}}, "/c"},
      {"an empty config dir is the working directory", {{"KELVO_CONFIG_DIR", ""}, {"HOME", "/h"}}, ""},
      {"data dir", {{"KELVO_DATA_DIR", "/d"}, {"HOME", "/h"}}, "/d"},
      {"home", {{"HOME", "/h"}}, "/h/.kelvo"},
      {"no home known", {}, "./.kelvo"},
  };
  for (const Case& c : cases) {
    const EnvLookup env = env_from_map(c.env);
    EXPECT_EQ(config_dir(env), c.dir) << c.name;
    EXPECT_EQ(config_file_path(env), c.dir / "config.toml") << c.name;
  }
}

// The lookup captures the map by reference, so the second call sees the changed value. A folder
// remembered from the first call would still give "/first" here.
TEST(ConfigDir, RecomputedOnEveryCall) {
  Vars vars = {{"KELVO_CONFIG_DIR", "/first"}};
  const EnvLookup env = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(config_dir(env), "/first");
  vars["KELVO_CONFIG_DIR"] = "/second";
  EXPECT_EQ(config_dir(env), "/second");
}

// Ties the calls under test to one file: env() gives a lookup under which loads and saves resolve
// to file(), the path that write() and contents() use directly. GoogleTest builds a new fixture
// object for each test, so each starts with its own ScratchDir.
class LoaderTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "config.toml"; }
  EnvLookup env(Vars more = {}) const { return env_in(dir_.path(), std::move(more)); }
  // Stores the text as it is, without parsing, so tests can also plant invalid TOML or invalid
  // UTF-8.
  void write(const std::string& text) const { kelvo_base::write_file_atomic(file(), text); }
  std::string contents() const { return kelvo_base::read_file(file()); }

  ScratchDir dir_;
};

TEST_F(LoaderTest, MissingAndEmptyFilesLoadAsTheEmptyConfiguration) {
  Config expected;
  // load_config fills in this section even when the file lacks it, so the expected record is not a
  // plain Config{}. Reading the file alone leaves the section unset, as the write-back test for
  // environment values relies on.
  expected.dynamic_workflows = DynamicWorkflowsConfig{};
  EXPECT_EQ(load_config(env()), expected);
  EXPECT_FALSE(fs::exists(file())) << "loading must not create the file";
  write("");
  EXPECT_EQ(load_config(env()), expected);
}

TEST_F(LoaderTest, UnreadableFilesFailButUnsearchableFoldersReadAsMissing) {
  // The byte 0xff cannot occur in valid UTF-8, so the failure comes from reading the text, before
  // any TOML is parsed.
  write("model = \"\xff\"\n");
  EXPECT_TRUE(throws_message([&] { (void)load_config(env()); },
                             "failed to read " + kelvo_base::debug_quote(file().native()) +
                                 ": stream did not contain valid UTF-8"));
  // The regular file has to go first, because a directory cannot be created under a name that a
  // file still holds.
  fs::remove(file());
  fs::create_directory(file());  // a folder where the file should be
  EXPECT_THROW((void)load_config(env()), kelvo_base::Error);
  if (::geteuid() != 0) {  // root searches any folder
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    // The text is deliberately not TOML: if the loader did get at this file, it would fail to
    // parse. The empty Config below therefore shows that the file was treated as missing.
    kelvo_base::write_file_atomic(locked / "config.toml", "not toml [");
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(load_config_file_from_path(locked / "config.toml"), Config{});
    // Without the owner's permissions back, a user other than root could neither list nor delete
    // what is inside this folder.
    fs::permissions(locked, fs::perms::owner_all);
  }
}

TEST_F(LoaderTest, LoadRunsTheChecksAfterTheOverlay) {
  // The file sets only the upper bound. The default for max_concurrent_agents is above 8, so the
  // two conflict although the file never mentions the second setting.
  write("[dynamic_workflows]\nmax_agents_per_run = 8\n");
  EXPECT_TRUE(throws_message([&] { (void)load_config(env()); },
                             "dynamic_workflows.max_concurrent_agents must be <= max_agents_per_run"));
  // With an empty file, the bad value 0 can come only from the environment. The error thus shows
  // that the checks see the merged record and not just what the file says.
  write("");
  EXPECT_TRUE(throws_message([&] { (void)load_config(env({{"KELVO_DYNAMIC_WORKFLOWS_MAX_CONCURRENT_AGENTS", "0"}})); },
                             "dynamic_workflows.max_concurrent_agents must be greater than 0"));
  write("[media.image_generation]\nmax_outputs = 0\n");
  EXPECT_TRUE(throws_message([&] { (void)load_config(env()); },
                             "media.image_generation.max_outputs must be at least 1"));
}

TEST_F(LoaderTest, SaveIntoAMissingFileCreatesTheFolderChain) {
  // Neither "a" nor "b" exists yet, so the save has to create both levels before it can write.
  const fs::path nested = dir_ / "a" / "b";
  save_model_context_window(128000, env_in(nested));
  // The whole text is compared, which pins down what an otherwise empty record writes: unset
  // optional settings are left out, while process_extensions and the four tables appear even when
  // empty.
  EXPECT_EQ(kelvo_base::read_file(nested / "config.toml"),
            "model_context_window = 128000\n"
            "process_extensions = []\n"
            "\n[embedding_providers]\n\n[providers]\n\n[models]\n\n[model_profiles]\n");
  EXPECT_EQ(mode_of(nested / "config.toml"), 0600u);
}

TEST_F(LoaderTest, WriteBackKeepsSettingsButNotCommentsOrUnknownKeys) {
  write("# my comment\nbackend = \"codex\"\nunknown_key = 1\n[providers.x]\ntemperature = 0.2\nbase_url = \"http://u\"\n");
  // No provider has this id, so the edit itself changes nothing, yet the file is still rewritten.
  // What the checks below find is therefore the effect of the read and write cycle alone, and the
  // unknown id must not gain an entry.
  delete_provider_api_key("nobody", env());
  const std::string text = contents();
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("unknown_key"), std::string::npos);
  EXPECT_EQ(text.find("temperature"), std::string::npos);
  EXPECT_EQ(text.find("nobody"), std::string::npos);
  const Config back = load_config_file_from_path(file());
  EXPECT_EQ(back.backend, "codex");
  EXPECT_EQ(back.providers.at("x").base_url, "http://u");
}

TEST_F(LoaderTest, ValuesFromTheEnvironmentNeverReachTheFile) {
  write("model = \"from-file\"\n");
  const EnvLookup overlay = env({{"KELVO_MODEL", "from-env"}, {"KELVO_POLICY_MODE", "plan"}});
  // Proves that the overlay is in force, since otherwise the checks after the save would pass for
  // the wrong reason.
  EXPECT_EQ(load_config(overlay).model, "from-env");
  // Clearing a setting that is not set leaves the record as read. A save that started from
  // load_config's result would write "from-env", the policy mode and the filled-in
  // dynamic_workflows section into the file.
  save_model_context_window(std::nullopt, overlay);
  const Config back = load_config_file_from_path(file());
  EXPECT_EQ(back.model, "from-file");
  EXPECT_FALSE(back.policy_modes.has_value());
  EXPECT_FALSE(back.dynamic_workflows.has_value());
}

TEST_F(LoaderTest, ReplacesTheFileAtomicallyWithOwnerOnlyPermissions) {
  write("backend = \"codex\"\n");
  ::chmod(file().c_str(), 0644);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  save_model_context_window(5, env());
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // A replacement is created while the old file still exists, so the two must have different inode
  // numbers. Writing in place would keep the number.
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place instead of replaced";
  // The mode was widened to 0644 above, so this shows that a save sets 0600 afresh instead of
  // carrying over the old file's mode.
  EXPECT_EQ(mode_of(file()), 0600u);
  // The lock file may stay after a save, but any other name in the folder would be a leftover of
  // the replacement.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "config.toml" || name == "config.toml.lock") << "left behind: " << name;
  }
}

// One bit for group or others is enough to trigger the warning, provided the file holds a secret
// itself. In the last case api_key_env holds just the name of a variable, so mode 0644 draws no
// warning.
TEST_F(LoaderTest, AKeyOthersCanReadIsWarnedAboutOnce) {
  struct Case {
    const char* name;
    const char* text;
    unsigned mode;
    bool warned;
  } cases[] = {
      {"key readable by all", "[providers.p]\napi_key = \"sk-1\"\n", 0644, true},
      {"key readable by the group", "[providers.p]\napi_key = \"sk-1\"\n", 0640, true},
      {"database password", "[sessions.postgres]\ndatabase_url = \"postgres://u:pw@h/db\"\n", 0644, true},
      {"key readable by the owner only", "[providers.p]\napi_key = \"sk-1\"\n", 0600, false},
      {"no key", "[providers.p]\napi_key_env = \"P_KEY\"\n", 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own: the warning is given once per file and process.
    ScratchDir dir;
    const fs::path path = dir / "config.toml";
    kelvo_base::write_file_atomic(path, c.text, c.mode);
    ::testing::internal::CaptureStderr();
    (void)load_config(env_in(dir.path()));
    (void)load_config(env_in(dir.path()));
    // The capture spans two loads, while the expected text holds the warning once. A repeat on the
    // second load would make the comparison fail.
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string quoted = kelvo_base::debug_quote(path.native());
    const std::string expected =
        c.warned ? "warning: " + quoted + " holds an API key or other secret and other users can read it; run: "
                                          "chmod 600 " + quoted + "\n"
                 : "";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(mode_of(path), c.mode);  // told, not changed
  }
}

TEST_F(LoaderTest, AnUnknownRootKeyIsWarnedAboutOnceWithTheKeyItMostLikelyMeant) {
  ScratchDir dir;
  const fs::path path = dir / "config.toml";
  kelvo_base::write_file_atomic(
      path, "modle = \"kelvo/local/m\"\n[providers.local]\nbase_url = \"http://h\"\n[toolz]\n[experimental]\n", 0600);
  ::testing::internal::CaptureStderr();
  const Config config = load_config(env_in(dir.path()));
  (void)load_config(env_in(dir.path()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Nested keys are other readers' too (the terminal UI reads [tui] itself):
  // only the root's are judged. A key far from every known one gets no guess.
  EXPECT_EQ(err, "warning: " + path.native() + ":1: unknown key `modle` (did you mean `model`?)\n" +
                     "warning: " + path.native() + ":4: unknown key `toolz` (did you mean `tools`?)\n" +
                     "warning: " + path.native() + ":5: unknown key `experimental`\n");
  EXPECT_FALSE(config.model);  // read as before: the key is no setting
  EXPECT_EQ(config.providers.count("local"), 1u);
}

// The save must follow the link: renaming a new file over the link itself would turn it into a
// regular file and leave the real one stale.
TEST_F(LoaderTest, ASymbolicLinkStaysAndItsTargetIsReplaced) {
  const fs::path real = dir_ / "dotfiles" / "kelvo.toml";
  fs::create_directories(real.parent_path());
  kelvo_base::write_file_atomic(real, "backend = \"pi\"\n");
  fs::create_symlink(real, file());
  save_model_context_window(7, env());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(load_config_file_from_path(real).model_context_window, 7u);
  EXPECT_EQ(load_config_file_from_path(real).backend, "pi");
  // With the lock beside the target, a writer that comes through the link and one that uses the
  // real path contend for the same lock.
  EXPECT_TRUE(fs::exists(real.string() + ".lock")) << "the lock belongs beside the real file";
}

TEST_F(LoaderTest, AFailedSaveLeavesTheFileUntouched) {
  const std::string original = "# keep me\nbackend = \"codex\"\n[cua]\ntimeout = 1\n";
  write(original);
  EXPECT_THROW(save_model_context_window(9, env()), ConfigParseError);  // the file does not parse
  EXPECT_EQ(contents(), original);
  // The file on disk still does not parse, so getting these messages instead of a ConfigParseError
  // shows that the arguments are checked before the file is read.
  EXPECT_TRUE(throws_message([&] { save_model_context_window(0, env()); }, "model_context_window must be positive"));
  EXPECT_TRUE(throws_message([&] { save_tools_shell(" \t ", env()); }, "tools.shell cannot be empty"));
  // The name is trimmed, as the message shows, but its case counts: "Tavily" does not match
  // "tavily".
  EXPECT_TRUE(throws_message([&] { save_web_search_provider_enabled(" Tavily ", true, env()); },
                             "unknown web search provider: Tavily"));
  EXPECT_EQ(contents(), original);
  // An edit that fails part-way writes nothing either.
  write("backend = \"codex\"\n");
  // The callback changes the record before it throws, so the file stays intact only because
  // nothing is written until the edit has returned.
  EXPECT_THROW(update_config_file(file(),
                                  [](Config& c) {
                                    c.backend = "changed";
                                    throw kelvo_base::Error("edit failed");
                                  }),
               kelvo_base::Error);
  EXPECT_EQ(contents(), "backend = \"codex\"\n");
  // So does a record that has no TOML form.
  EXPECT_THROW(update_config_file(file(), [](Config& c) { c.backend = std::string("\xfe"); }), kelvo_base::Error);
  EXPECT_EQ(contents(), "backend = \"codex\"\n");
}

TEST_F(LoaderTest, ConcurrentSavesDoNotLoseUpdates) {
  // Each cycle reads the counter and writes it back plus one; without the
  // lock two cycles that overlap both write the same value.
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kRounds; ++i) {
        update_config_file(file(), [](Config& c) {
          // The first cycle finds no file and starts from 0. With 4 threads of 10 rounds each the
          // count must end at 40, and any lost update leaves it lower.
          c.auto_compact_token_limit = c.auto_compact_token_limit.value_or(0) + 1;
          // Giving up the processor between the read and the write makes an overlap likely if the
          // lock does not hold. The savers are threads of one process, so the lock must exclude
          // those too and not just other processes.
          std::this_thread::yield();
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(load_config_file_from_path(file()).auto_compact_token_limit, std::uint32_t{kThreads * kRounds});
}

TEST_F(LoaderTest, ASaveWaitsForAHeldLock) {
  write("");
  std::atomic<bool> saved{false};
  // Declared outside the block so that the thread outlives the held lock and can be joined after
  // its release.
  std::thread saver;
  {
    ConfigFileLock held(file());
    saver = std::thread([&] {
      save_model_context_window(3, env());
      saved = true;
    });
    // Gives the saver time to reach the lock. If the thread starts late, saved is still false, so
    // a slow machine cannot cause a false failure here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This has to stay an EXPECT: an ASSERT would return from the test with the thread still
    // joinable, and destroying such a thread ends the program.
    EXPECT_FALSE(saved.load()) << "the save went ahead while another writer held the lock";
  }
  // Joining inside the block above would deadlock, since the saver waits for a lock that is
  // released only when the block ends.
  saver.join();
  EXPECT_TRUE(saved.load());
  EXPECT_EQ(load_config_file_from_path(file()).model_context_window, 3u);
}

TEST_F(LoaderTest, RootSaveOperations) {
  write("reasoning = \"low\"\n");
  // One reference fills three settings: backend and provider get their lowercased parts, and model
  // gets the whole reference, "codex/openai/gpt-5", not just its last part.
  save_default_model_ref(ModelRef::parse("Codex/OpenAI/gpt-5"), env());
  Config c = load_config_file_from_path(file());
  EXPECT_EQ(c.backend, "codex");
  EXPECT_EQ(c.provider, "openai");
  EXPECT_EQ(c.model, "codex/openai/gpt-5");
  EXPECT_EQ(c.reasoning, "low") << "no reasoning given keeps the old one";
  save_default_model_ref_reasoning(ModelRef::parse("kelvo/anthropic/claude"), std::string("high"), env());
  EXPECT_EQ(load_config_file_from_path(file()).reasoning, "high");
  save_model_context_window(1000, env());
  EXPECT_EQ(load_config_file_from_path(file()).model_context_window, 1000u);
  // Passing no value removes the setting from the file, in contrast to the missing reasoning
  // above, which keeps the old one.
  save_model_context_window(std::nullopt, env());
  EXPECT_FALSE(load_config_file_from_path(file()).model_context_window.has_value());
}

TEST_F(LoaderTest, ProviderKeys) {
  const EnvLookup vars = env({{"MY_KEY", "  from-env  "}, {"BLANK", "   "}});
  save_provider_api_key("openai", "  sk-spaced  ", vars);
  Config c = load_config_file_from_path(file());
  EXPECT_EQ(c.providers.at("openai").api_key, "  sk-spaced  ") << "stored as given";
  EXPECT_EQ(c.providers.at("openai").protocol, CustomProviderProtocol::Responses);
  // The spaces are kept in the file and trimmed on lookup, so callers get "sk-spaced".
  EXPECT_EQ(provider_api_key("openai", vars), "sk-spaced");
  EXPECT_EQ(provider_api_key("OpenAI", vars), std::nullopt) << "ids compare exactly";

  // A blank api_key counts as absent, so "a" falls back to MY_KEY, whose value is trimmed as well.
  // A blank variable and an unset one both mean no key, as "b" and "c" show.
  write("[providers.a]\napi_key = \"   \"\napi_key_env = \"MY_KEY\"\n[providers.b]\napi_key_env = \"BLANK\"\n"
        "[providers.c]\napi_key_env = \"UNSET\"\n");
  EXPECT_EQ(provider_api_key("a", vars), "from-env");
  EXPECT_EQ(provider_api_key("b", vars), std::nullopt);
  EXPECT_EQ(provider_api_key("c", vars), std::nullopt);

  // Deleting removes only the stored key. The entry and the name of its variable stay, so the
  // provider can still take its key from the environment.
  delete_provider_api_key("a", vars);
  c = load_config_file_from_path(file());
  EXPECT_FALSE(c.providers.at("a").api_key.has_value());
  EXPECT_EQ(c.providers.at("a").api_key_env, "MY_KEY");
}

TEST_F(LoaderTest, ALoadErrorIsNotReportedAsNoKey) {
  write("[providers.openai]\napi_key = 5\n");
  EXPECT_THROW((void)provider_api_key("openai", env()), ConfigParseError);
  // A usable key in the environment does not hide the broken file: the error still reaches the
  // caller.
  EXPECT_THROW((void)synthetic_web_search_borrowed_key(env({{"SYNTHETIC_API_KEY", "k"}})), ConfigParseError);
  // Unlike the two calls above, the snapshot does not throw. It carries the error as text, naming
  // the faulty setting, and still lists its five providers.
  const WebSearchRouterSnapshot snapshot = web_search_router_snapshot(env());
  ASSERT_TRUE(snapshot.load_error.has_value());
  EXPECT_NE(snapshot.load_error->find("providers.openai.api_key"), std::string::npos) << *snapshot.load_error;
  EXPECT_EQ(snapshot.providers.size(), 5u);
}

TEST_F(LoaderTest, SectionSaveOperations) {
  write("[memories]\nglobal_enabled = true\nembedding_provider = \"old\"\n");
  // Five saves run on the same file and are checked together at the end, so each one must also
  // preserve what the earlier ones wrote. The shell path is trimmed before it is stored.
  save_tools_shell("  /bin/zsh ", env());
  save_default_policy_mode("accept-edits", env());
  save_search_index_enabled(false, env());
  save_memory_embedding_provider("voyage", "voyage-3", env());
  save_file_backed_dynamic_context(false, env());
  const Config c = load_config_file_from_path(file());
  EXPECT_EQ(c.tools, (ToolsConfig{"global", "/bin/zsh", {}}));
  // A section missing from the file is created from its default record, and then only the saved
  // field changes. The search index below follows the same rule.
  PolicyModesConfig policy = PolicyModesConfig::default_record();
  policy.default_mode = "accept-edits";
  EXPECT_EQ(c.policy_modes, policy);
  SearchIndexConfig index = SearchIndexConfig::default_record();
  index.enabled = false;
  EXPECT_EQ(c.search_index, index);
  EXPECT_EQ(c.memories->embedding_provider, "voyage");
  EXPECT_EQ(c.memories->embedding_model, "voyage-3");
  // This came from the original file, so saving the embedding settings edits the existing section
  // instead of replacing it.
  EXPECT_TRUE(c.memories->global_enabled);
  EXPECT_EQ(c.context, ContextConfig{false});

  write("[skills]\n[[skills.config]]\nname = \"old\"\n");
  // Here the whole table is replaced, not merged: the entry named "old" must be gone afterwards.
  save_skills_config(SkillsConfig{kelvo_base::parse_json(R"({"config":[{"path":"/p","enabled":true}]})").get_object()},
                     env());
  EXPECT_EQ(kelvo_base::Json(load_config_file_from_path(file()).skills->table),
            kelvo_base::parse_json(R"({"config":[{"path":"/p","enabled":true}]})"));
}

TEST_F(LoaderTest, AnUnknownPolicyModeIsRefusedBeforeTheFileIsRead) {
  write("# untouched\n");
  EXPECT_TRUE(throws_message([&] { save_default_policy_mode("yolo", env()); },
                             "unknown policy mode `yolo`, expected one of `default`, `accept-edits`, `accept_all`, "
                             "`accept_edits`, `plan`, `bypass`"));
  // Names are matched with their case, so "Bypass" is refused although "bypass" is on the list.
  EXPECT_TRUE(throws_message([&] { save_default_policy_mode("Bypass", env()); },
                             "unknown policy mode `Bypass`, expected one of `default`, `accept-edits`, `accept_all`, "
                             "`accept_edits`, `plan`, `bypass`"));
  // A save would have dropped the comment, so finding it intact shows that nothing was rewritten.
  EXPECT_EQ(contents(), "# untouched\n");
}

TEST_F(LoaderTest, WebSearchSaveOperations) {
  // One call sets four things: it turns web search on, sets the mode to "external", stores the
  // trimmed provider name and enables that provider's own table.
  save_web_search_external_provider(" tavily ", env());
  Config c = load_config_file_from_path(file());
  WebSearchConfig expected = WebSearchConfig::default_record();
  expected.enabled = true;
  expected.mode = "external";
  expected.provider = "tavily";
  expected.tavily.enabled = true;
  EXPECT_EQ(c.web_search, expected);
  const std::string text = contents();
  // The tables of all five providers are written, although only tavily has been enabled so far.
  for (const char* table : {"[web_search.firecrawl]", "[web_search.perplexity]", "[web_search.tavily]",
                            "[web_search.parallel]", "[web_search.synthetic]"}) {
    EXPECT_NE(text.find(table), std::string::npos) << table;
  }
  save_web_search_provider_enabled("firecrawl", true, env());
  save_web_search_mode(" Cached", env());
  c = load_config_file_from_path(file());
  EXPECT_TRUE(c.web_search->firecrawl.enabled);
  // The mode is stored as given, leading space included, whereas the provider name above was
  // trimmed.
  EXPECT_EQ(c.web_search->mode, " Cached");
}

}  // namespace
}  // namespace kelvo_config
