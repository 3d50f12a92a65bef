// [tui.palette] disabled_sources: which sources every populate gathers.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_tui/app/palette/config.hpp"
#include "kelvo_tui/app/palette/population.hpp"

namespace {

namespace palette = kelvo_tui::app::palette;

// One config path is read in three states: no file, a valid file and a broken one. The loader gets
// its environment from a lambda, so the real configuration is never consulted.
TEST(PaletteConfig, DisabledSourcesLeaveTheRestOn) {
  kelvo_base::testing::TempDir dir;
  const auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "KELVO_CONFIG_DIR") return dir.path().string();
    return std::nullopt;
  };
  EXPECT_TRUE(palette::load_disabled_palette_sources(env).empty());  // no file

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the load below. In the list, " chrome " is trimmed and the non-string 3 is
  // dropped.
  std::ofstream(dir.path() / "config.toml") << "[tui.palette]\ndisabled_sources = [\"files\", \" chrome \", 3]\n";
  const auto disabled = palette::load_disabled_palette_sources(env);
  EXPECT_EQ(disabled, (std::vector<std::string>{"files", "chrome"}));
  const auto enabled = palette::enabled_palette_source_ids(disabled);
  EXPECT_FALSE(enabled.contains("files"));
  EXPECT_FALSE(enabled.contains("chrome"));
  // Knowledge and workflow imports are gathered like every other source.
  EXPECT_TRUE(enabled.contains("knowledge"));
  EXPECT_TRUE(enabled.contains("workflow-imports"));
  // Subtracting 2 works only while both disabled names are ids of real slots.
  EXPECT_EQ(enabled.size(), palette::palette_source_slots().size() - 2);

  // Everything disabled must not read as "nothing disabled".
  std::vector<std::string> all;
  for (const auto& slot : palette::palette_source_slots()) all.emplace_back(slot.id);
  const auto none = palette::enabled_palette_source_ids(all);
  for (const auto& slot : palette::palette_source_slots()) {
    EXPECT_FALSE(palette::is_palette_source_enabled(none, slot.id)) << slot.id;
  }

  // Reopening truncates the valid file. The unclosed table header makes the whole text invalid
  // TOML, and the loader then reports nothing disabled.
  std::ofstream(dir.path() / "config.toml") << "[tui.palette\ndisabled_sources = [\"files\"]\n";
  EXPECT_TRUE(palette::load_disabled_palette_sources(env).empty());
}

}  // namespace
