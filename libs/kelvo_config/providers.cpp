#include "kelvo_config/providers.hpp"

#include <algorithm>

namespace kelvo_config {

bool ProviderConfig::allows_tool(std::string_view tool) const {
  return std::find(tool_allowlist.begin(), tool_allowlist.end(), tool) != tool_allowlist.end();
}

}  // namespace kelvo_config
