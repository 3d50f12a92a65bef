// The root keys of a config.toml text that no setting reads: said once as a
// warning by the loader, since a misspelt key is otherwise dropped unseen.
// Internal to the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_config/config.hpp"

namespace kelvo_config::detail {

struct UnknownConfigKey {
  std::string key;
  std::uint32_t line = 0;
  std::optional<std::string> nearest;  // the known root key it most likely meant
};

// parse_config_toml, also listing the unknown root keys in document order.
Config parse_config_toml_noting(std::string_view text, std::vector<UnknownConfigKey>& unknown);

}  // namespace kelvo_config::detail
