// The [tui] section as the configuration loader sees it: the terminal UI's
// own keys load whatever their type and survive a write-back, and keymap
// values load as leniently as the terminal UI reads them.
#include <gtest/gtest.h>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_config/loader.hpp"
#include "test_support.hpp"

namespace kelvo_config {
namespace {

using testing::ScratchDir;

TEST(TuiSection, KeymapValuesLoadAsTheTerminalUiReadsThem) {
  ScratchDir dir;
  kelvo_base::write_file_atomic(dir / "config.toml", R"([tui.keymap]
"palette/open" = "ctrl+p"
"mode/cycle" = ["f2", 3, "shift+tab"]
OpenPalette = 7
"selection/copy" = []
)");
  const Config config = load_config_file_from_path(dir / "config.toml");
  ASSERT_TRUE(config.tui.has_value());
  const TuiKeymapConfig expected{{"OpenPalette", {}},
                                 {"mode/cycle", {"f2", "shift+tab"}},
                                 {"palette/open", {"ctrl+p"}},
                                 {"selection/copy", {}}};
  EXPECT_EQ(config.tui->keymap, expected);

  kelvo_base::write_file_atomic(dir / "config.toml", "[tui]\nkeymap = 5\n");
  EXPECT_TRUE(load_config_file_from_path(dir / "config.toml").tui->keymap.empty());
}

TEST(TuiSection, TerminalUiKeysOfAnyTypeSurviveWriteBack) {
  ScratchDir dir;
  const std::string text = R"(model_context_window = 1000

[tui]
spinner = 5
scroll_speed = 2.5
scroll_acceleration = true

[tui.timeline]
message_folding = true

[tui.voice]
enabled = true
mode = "tap"
hold_idle_stop_millis = -3

[tui.theme]
active = "night"

[tui.keymap]
"palette/open" = "ctrl+p"
)";
  kelvo_base::write_file_atomic(dir / "config.toml", text);
  const Config before = load_config_file_from_path(dir / "config.toml");

  save_model_context_window(2000, testing::env_in(dir.path()));

  const Config after = load_config_file_from_path(dir / "config.toml");
  ASSERT_TRUE(after.tui.has_value());
  EXPECT_EQ(*after.tui, *before.tui);
  EXPECT_EQ(after.tui->spinner, kelvo_base::Json(std::int64_t{5}));
  EXPECT_EQ(after.tui->scroll_speed, kelvo_base::Json(2.5));
  EXPECT_EQ(after.tui->scroll_acceleration, kelvo_base::Json(true));
  EXPECT_EQ(kelvo_base::to_json_string(after.tui->voice), R"({"enabled":true,"mode":"tap","hold_idle_stop_millis":-3})");
  EXPECT_EQ(kelvo_base::to_json_string(after.tui->timeline), R"({"message_folding":true})");
  EXPECT_EQ(kelvo_base::to_json_string(after.tui->theme), R"({"active":"night"})");
  const std::string written = kelvo_base::read_file(dir / "config.toml");
  EXPECT_NE(written.find("[tui.voice]"), std::string::npos) << written;
  EXPECT_NE(written.find("palette/open\" = [\"ctrl+p\"]"), std::string::npos) << written;
}

}  // namespace
}  // namespace kelvo_config
