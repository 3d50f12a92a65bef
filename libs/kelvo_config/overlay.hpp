// The environment overlay: KELVO_ variables that override single settings
// of the configuration on every load, without touching the file.
//
// A variable sets one key (in a few cases two) or leaves the configuration
// alone; it never removes a value or empties a list. A key inside a section
// the file does not have first creates that section with its fixed values
// (the default record of the section). Variables apply in a fixed order, the
// later winning where two set the same key. The [dynamic_workflows] section
// is always present afterwards.
#pragma once

#include "kelvo_config/config.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_config {

void apply_env_overrides_with(Config& config, const EnvLookup& env);
// With the process environment.
void apply_env_overrides(Config& config);

}  // namespace kelvo_config
