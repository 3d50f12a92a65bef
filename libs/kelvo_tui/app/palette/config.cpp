/*
 * Reads the disabled ids from the user's TOML config, then subtracts them from the palette source
 * slots to get the ids that stay on.
 */
#include "kelvo_tui/app/palette/config.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "kelvo_base/text.hpp"
#include "kelvo_config/toml_parse.hpp"
#include "kelvo_tui/app/palette/population.hpp"
#include "kelvo_tui/app/tui_config.hpp"

namespace kelvo_tui::app::palette {

std::vector<std::string> load_disabled_palette_sources(const kelvo_config::EnvLookup& env) {
  std::ifstream in(tui_config_path(env), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<std::string> out;
  try {
    const toml::table root = kelvo_config::parse_toml(text.str());
    // Indexing a missing key in toml++ gives an empty view instead of throwing, so an absent table
    // or key also ends as null here.
    const toml::array* list = root["tui"]["palette"]["disabled_sources"].as_array();
    if (list == nullptr) return {};
    for (const toml::node& item : *list) {
      // Trimmed because the ids are later compared exactly: padded with spaces, an id would match
      // no slot.
      if (const auto* id = item.as_string()) out.emplace_back(kelvo_base::trim(id->get()));
    }
  } catch (const toml::parse_error&) {
    // a config.toml that is not TOML disables no source
    return {};
  }
  return out;
}

std::set<std::string> enabled_palette_source_ids(const std::vector<std::string>& disabled) {
  std::set<std::string> enabled;
  for (const PaletteSourceSlot& slot : palette_source_slots()) {
    // Walking the slots, not the list, makes unknown or repeated disabled ids harmless.
    if (std::find(disabled.begin(), disabled.end(), slot.id) == disabled.end()) enabled.insert(std::string(slot.id));
  }
  if (enabled.empty()) enabled.insert(std::string());
  return enabled;
}

}  // namespace kelvo_tui::app::palette
