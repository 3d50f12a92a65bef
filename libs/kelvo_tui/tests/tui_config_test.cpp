// The [tui] section read from and written to real config.toml files in a
// scratch configuration folder; written files are read back by the
// configuration loader as well.
#include "kelvo_tui/app/tui_config.hpp"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo_tui::app {
namespace {

namespace fs = std::filesystem;
using keymap::Action;
using keymap::KeyBinding;

// Each test gets a fresh fixture and so its own scratch folder; no file carries over from one test
// to the next. The conf folder inside it does not exist until write() or a save makes it, which
// lets a test start without any configuration.
class TuiConfigFile : public ::testing::Test {
 protected:
  fs::path dir() const { return scratch_.path() / "conf"; }
  fs::path file() const { return dir() / "config.toml"; }
  // Lookups see only this map, so the settings and home folder of whoever runs the tests play no
  // part.
  kelvo_config::EnvLookup env() const {
    return kelvo_config::env_from_map({{"KELVO_CONFIG_DIR", dir().string()}});
  }
  // The folder has to be made first, since conf may not exist yet. The file is replaced as a whole
  // on each call.
  void write(const std::string& text) {
    fs::create_directories(dir());
    kelvo_base::write_file_atomic(file(), text);
  }
  std::string text() const { return kelvo_base::read_file(file()); }
  TuiUserConfig load() const { return load_tui_config(env()); }
  // The configuration loader must accept every file this module writes.
  kelvo_config::Config config_loader_view() const { return kelvo_config::load_config_file_from_path(file()); }

 private:
  kelvo_base::testing::TempDir scratch_;
};

// The first half sets each key to a usable value, the second gives keys values of the wrong type
// or range. A bad value costs only its own key: loading does not throw, and the key reads as if it
// were not there.
TEST_F(TuiConfigFile, ReadsEveryKeyAndTreatsOtherTypesAsAbsent) {
  write(R"(model = "kelvo/mock/m"

[tui]
spinner = "arc"
scroll_speed = 2

[tui.scroll_acceleration]
enabled = false

[tui.timeline]
message_folding = true

[tui.keymap]
"palette/open" = "ctrl+p"
"mode/cycle" = ["f2", 3]
"selection/copy" = "x"

[tui.voice]
enabled = true
mode = " tap "
record_command = "arecord -q"
provider = "openai"
model = "whisper"
language = "de"
mime_type = "audio/ogg"
hold_idle_stop_millis = 1500
)");
  const TuiUserConfig c = load();
  EXPECT_EQ(c.spinner, "arc");
  // The file holds the integer 2, which is accepted for a fractional setting.
  EXPECT_EQ(c.scroll_speed, 2.0f);
  EXPECT_EQ(c.scroll_acceleration, false);
  EXPECT_EQ(c.message_folding, true);
  EXPECT_EQ(c.scroll_settings(), (TuiUserConfig::ScrollSettings{2.0f, false}));
  EXPECT_EQ(c.keymap.bindings(Action::OpenPalette), (std::vector<KeyBinding>{{"ctrl+p"}}));
  // A binding may be one string or an array. The 3 in the array is dropped and f2 still applies,
  // with no warning for it in the list below.
  EXPECT_EQ(c.keymap.bindings(Action::CycleMode), (std::vector<KeyBinding>{{"f2"}}));
  EXPECT_EQ(c.keymap_warnings, (std::vector<std::string>{"[tui.keymap] \"selection/copy\" cannot be rebound yet; "
                                                         "rebindable actions: palette/open, mode/cycle"}));
  EXPECT_EQ(c.voice_enabled, true);
  // The file says " tap ", so the mode is trimmed before it is matched.
  EXPECT_EQ(c.voice_mode, VoiceMode::Tap);
  EXPECT_EQ(c.voice_record_command, "arecord -q");
  EXPECT_EQ(c.voice_provider, "openai");
  EXPECT_EQ(c.voice_model, "whisper");
  EXPECT_EQ(c.voice_language, "de");
  EXPECT_EQ(c.voice_mime_type, "audio/ogg");
  EXPECT_EQ(c.voice_hold_idle_stop_millis, 1500u);
  EXPECT_NO_THROW(config_loader_view());

  // Wrong types, a plain boolean where a table belongs, a negative count.
  write(R"([tui]
spinner = 1
scroll_speed = "fast"
scroll_acceleration = false
timeline = 3
keymap = "ctrl+p"

[tui.voice]
enabled = "yes"
mode = "push"
hold_idle_stop_millis = -1
)");
  // A default-constructed config stands for nothing having been read. The mode "push" is a string
  // but no known mode, and -1 does not fit an unsigned count, so both are treated like a wrong
  // type.
  TuiUserConfig expected;
  EXPECT_EQ(load(), expected);
  // With both keys absent the settings resolve to speed 10 with acceleration on.
  EXPECT_EQ(load().scroll_settings(), (TuiUserConfig::ScrollSettings{10.0f, true}));
  EXPECT_NO_THROW(config_loader_view());
}

TEST_F(TuiConfigFile, ScrollSpeedFallsBackToTenWhenUnusable) {
  struct Case {
    const char* value;
    float speed;
  };
  // Zero, negative, tiny and non-finite speeds fall back to 10, while 0.5 is still accepted. 1e300
  // is a valid double but too large for a float, and "4" in quotes is a string rather than a
  // number.
  const Case cases[] = {{"0", 10.0f}, {"2", 2.0f}, {"0.0005", 10.0f}, {"0.5", 0.5f}, {"-3", 10.0f},
                        {"inf", 10.0f}, {"nan", 10.0f}, {"1e300", 10.0f}, {"\"4\"", 10.0f}};
  for (const Case& c : cases) {
    write(std::string("[tui]\nscroll_speed = ") + c.value + "\n");
    EXPECT_EQ(load().scroll_settings().speed, c.speed) << c.value;
  }
}

// When the file does not parse as TOML, a line scan recovers the [tui.voice] keys alone, so
// spinner is lost here although its line is well formed.
TEST_F(TuiConfigFile, UnparsableFileGivesOnlyTheVoiceLines) {
  // The scan is stricter than TOML in places: strings must be quoted and nothing may follow the
  // closing quote, so provider and the language line with its note are skipped. Single quotes,
  // CRLF endings and the sign in +250 are accepted.
  write("[tui]\r\nspinner = \"arc\"\r\n[tui.voice]\r\nenabled = true\r\nmode = 'tap'\r\n# model = \"x\"\r\n"
        "provider = openai\r\nlanguage = \"en\" # note\r\nhold_idle_stop_millis = +250\r\nthis is = = broken\r\n");
  const TuiUserConfig c = load();
  TuiUserConfig expected;
  expected.voice_enabled = true;
  expected.voice_mode = VoiceMode::Tap;
  expected.voice_hold_idle_stop_millis = 250;
  EXPECT_EQ(c, expected);

  // The last of two model lines wins, and the [other] header ends the section, so its provider is
  // not taken. A quoted "true" is no boolean and a bare tap is no string.
  write("[tui.voice]\nenabled = \"true\"\nmode = tap\nmodel = \"m\"\nmodel = \"n\"\n[other]\nprovider = \"p\"\n= x\n");
  expected = {};
  expected.voice_model = "n";
  EXPECT_EQ(load(), expected);
}

// Failing to read is kept apart from failing to parse: it throws instead of falling back to
// defaults or the line scan. A save must throw as well, because it would otherwise replace content
// it never saw.
TEST_F(TuiConfigFile, UnreadableFileIsAnErrorForBothDirections) {
  fs::create_directories(file());  // a folder where the file belongs
  EXPECT_THROW(load(), kelvo_base::Error);
  EXPECT_THROW(save_tui_spinner("arc", env()), kelvo_base::Error);
  EXPECT_TRUE(fs::is_directory(file()));

  // The folder has to go before a regular file can take its place.
  fs::remove(file());
  // The byte 0xff never occurs in valid UTF-8, so this file is refused before its lines are looked
  // at.
  write("[tui]\nspinner = \"\xff\"\n");
  EXPECT_THROW(load(), kelvo_base::Error);
}

TEST_F(TuiConfigFile, SavingWithoutAFileCreatesAPrivateOne) {
  save_tui_spinner("arc", env());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(text(), "[tui]\nspinner = 'arc'\n");
  TuiUserConfig expected;
  expected.spinner = "arc";
  EXPECT_EQ(load(), expected);
  const kelvo_config::Config config = config_loader_view();
  ASSERT_TRUE(config.tui.has_value());
  EXPECT_EQ(config.tui->spinner, kelvo_base::Json("arc"));
  // Only the configuration and its lock file may remain; a temporary file left behind by the save
  // would show up here.
  for (const fs::directory_entry& e : fs::directory_iterator(dir())) {
    EXPECT_TRUE(e.path().filename() == "config.toml" || e.path().filename() == "config.toml.lock") << e.path();
  }
}

// A file that parses is read, changed and written out again in full. That keeps the data of the
// other sections but not the comments, which is why "# my settings" must be gone afterwards.
TEST_F(TuiConfigFile, SavingIntoAParsableFileRewritesItKeepingOtherSections) {
  write(R"(# my settings
model = "kelvo/mock/m"

[tui]
spinner = "dots"

[tui.voice]
enabled = false

[providers.local]
base_url = "http://127.0.0.1:8080/v1"
protocol = "chat_completions"
models = ["my-model"]
)");
  // Taken before the saves, so that model and providers can be compared with what the loader saw
  // at first.
  const kelvo_config::Config before = config_loader_view();
  save_tui_message_folding(true, env());
  save_tui_value({"voice", "mode"}, std::string("tap"), env());
  save_tui_value({"voice", "enabled"}, true, env());

  EXPECT_EQ(text().find("# my settings"), std::string::npos) << text();
  const TuiUserConfig c = load();
  EXPECT_EQ(c.spinner, "dots");
  EXPECT_EQ(c.message_folding, true);
  EXPECT_EQ(c.voice_mode, VoiceMode::Tap);
  EXPECT_EQ(c.voice_enabled, true);
  const kelvo_config::Config after = config_loader_view();
  EXPECT_EQ(after.model, before.model);
  EXPECT_EQ(after.providers, before.providers);
}

// The file parses, but timeline is a number and can't hold message_folding. The save then edits
// lines instead of rewriting: the old line stays and a new section is added at the end.
TEST_F(TuiConfigFile, NonTableInTheWayTakesTheLineEdit) {
  write("[tui]\ntimeline = 3\n");
  save_tui_message_folding(true, env());
  EXPECT_EQ(text(), "[tui]\ntimeline = 3\n\n[tui.timeline]\nmessage_folding = true\n");
}

TEST_F(TuiConfigFile, LineEditOfAnUnparsableFile) {
  struct Case {
    const char* name;
    std::string before;
    // The last element is the key and those before it name the section below tui, so {"voice",
    // "enabled"} means enabled in [tui.voice], and {"spinner"} is a key of [tui] itself.
    std::vector<std::string> path;
    TuiValue value;
    std::string after;
  };
  // Each "before" text is broken TOML, which forces the line edit. Commented lines and same-named
  // keys in other sections must stay as they are. "[tui" without its bracket is no header, so a
  // new section is appended after it, with a blank line between unless one is there already.
  const Case cases[] = {
      {"replaces the key's line in its section, keeping comments and CRLF as LF",
       "# keep me\r\n[tui]\r\n# spinner = \"x\"\r\n  spinner = \"dots\"\r\nbroken =\r\n[tui.voice]\r\nspinner = 1\r\n",
       {"spinner"}, std::string("arc"),
       "# keep me\n[tui]\n# spinner = \"x\"\nspinner = \"arc\"\nbroken =\n[tui.voice]\nspinner = 1\n"},
      {"appends to the section's body, before the next header", "[tui]\nbroken =\n\n[x]\n", {"spinner"},
       std::string("arc"), "[tui]\nbroken =\n\nspinner = \"arc\"\n[x]\n"},
      {"appends a missing section after a blank line", "oops = \n", {"voice", "enabled"}, true,
       "oops = \n\n[tui.voice]\nenabled = true\n"},
      {"no blank line added after one", "oops = \n\n", {"voice", "enabled"}, false,
       "oops = \n\n[tui.voice]\nenabled = false\n"},
      {"escapes strings as TOML", "[tui.voice\n", {"voice", "record_command"}, std::string("say \"hi\"\\\n\x01"),
       "[tui.voice\n\n[tui.voice]\nrecord_command = \"say \\\"hi\\\"\\\\\\n\\u0001\"\n"},
      {"numbers in plain decimal", "[tui\n", {"scroll_speed"}, 10.0, "[tui\n\n[tui]\nscroll_speed = 10\n"},
      {"fractions exact", "[tui\n", {"scroll_speed"}, 0.1, "[tui\n\n[tui]\nscroll_speed = 0.1\n"},
      {"integers", "[tui\n", {"voice", "hold_idle_stop_millis"}, std::int64_t{-5},
       "[tui\n\n[tui.voice]\nhold_idle_stop_millis = -5\n"},
  };
  for (const Case& c : cases) {
    write(c.before);
    save_tui_value(c.path, c.value, env());
    EXPECT_EQ(text(), c.after) << c.name;
  }
}

// The bare word keeps the file unparsable throughout, so both saves and the load work line by
// line. The first save replaces mode, the second adds provider to the section after the broken
// line, and the scan has to read past that line to find it.
TEST_F(TuiConfigFile, LineEditRoundTripsThroughTheLineScan) {
  write("[tui.voice]\nmode = \"hold\"\nbroken\n");
  save_tui_value({"voice", "mode"}, std::string("tap"), env());
  save_tui_value({"voice", "provider"}, std::string("local"), env());
  const TuiUserConfig c = load();
  EXPECT_EQ(c.voice_mode, VoiceMode::Tap);
  EXPECT_EQ(c.voice_provider, "local");
}

TEST_F(TuiConfigFile, BadSavesChangeNothing) {
  // The broken header sends the save down the line edit path, whose own value check produces the
  // message expected below.
  write("[tui\n");
  const std::string before = text();
  // Caught by hand rather than with EXPECT_THROW so that the message can be compared too;
  // ADD_FAILURE reports a save that went through.
  try {
    save_tui_value({"scroll_speed"}, std::numeric_limits<double>::infinity(), env());
    ADD_FAILURE() << "no error";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "unsupported fallback TOML value: Float(inf)");
  }
  try {
    save_tui_value({}, true, env());
    ADD_FAILURE() << "no error";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "config key path must not be empty");
  }
  // Checked after both attempts: a refused save must leave the file's bytes alone.
  EXPECT_EQ(text(), before);
}

// KELVO_CONFIG_DIR wins over KELVO_DATA_DIR, which wins over HOME. Only the HOME case adds a
// .kelvo folder; the other two name the folder directly.
TEST(TuiConfigPath, FollowsTheConfigurationDirectory) {
  using kelvo_config::env_from_map;
  EXPECT_EQ(tui_config_path(env_from_map({{"KELVO_CONFIG_DIR", "/c"}, {"KELVO_DATA_DIR", "/d"}})),
            fs::path("/c/config.toml"));
  EXPECT_EQ(tui_config_path(env_from_map({{"KELVO_DATA_DIR", "/d"}, {"HOME", "/h"}})), fs::path("/d/config.toml"));
  EXPECT_EQ(tui_config_path(env_from_map({{"HOME", "/h"}})), fs::path("/h/.kelvo/config.toml"));
  EXPECT_EQ(tui_config_path(env_from_map({{"KELVO_CONFIG_DIR", ""}})), fs::path("config.toml"));
}

// White space outside the quotes is ignored, but the text must begin and end with the same quote,
// and a lone quote is no pair. The content is returned undecoded: "a\n" in the file comes back
// with the backslash and the n as two characters.
TEST(FallbackTomlString, Quotes) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" \"a b\" ", "a b"}, {"'x'", "x"}, {"\"\"", ""}, {"\"a\\n\"", "a\\n"},
      {"\"", std::nullopt}, {"'a\"", std::nullopt}, {"abc", std::nullopt}, {"\"a\" # c", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fallback_toml_string(in), out) << in;
}

}  // namespace
}  // namespace kelvo_tui::app
