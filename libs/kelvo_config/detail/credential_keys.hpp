// The walk behind credential_env::withhold_named_in, for the configuration
// reader, which has the parsed table at hand.
#pragma once

#include <toml++/toml.h>

namespace kelvo_config::credential_env::detail {

void withhold_named_in(const toml::table& root);

}  // namespace kelvo_config::credential_env::detail
