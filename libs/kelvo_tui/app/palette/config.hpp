// Which palette sources a user's [tui.palette] disabled_sources leaves on.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "kelvo_config/env.hpp"

namespace kelvo_tui::app::palette {

// The ids of config.toml's [tui.palette] disabled_sources, string elements
// only; none for a missing file, a file that does not parse, or a value of
// another type (the palette is never lost to a typo there).
std::vector<std::string> load_disabled_palette_sources(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// Every gathered source's id but the disabled ones. Never empty: with all
// disabled it holds one id no source has, since an empty set means all.
std::set<std::string> enabled_palette_source_ids(const std::vector<std::string>& disabled);

}  // namespace kelvo_tui::app::palette
