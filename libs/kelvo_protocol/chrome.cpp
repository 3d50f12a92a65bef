/*
 * Looks up a browser method's name in one fixed table and gives the bridge command that it is sent
 * as.
 */
#include "kelvo_protocol/chrome.hpp"

#include <array>
#include <utility>

namespace kelvo_protocol {

std::string_view chrome_bridge_command(std::string_view method) noexcept {
  // The pairs follow no single rule ("chrome/tabs/open" loses its plural, "chrome/tabs/group"
  // keeps it), so each command is spelled out.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCommands = {{
      {"chrome/tabs/navigate", "tab/navigate"},
      {"chrome/tabs/open", "tab/open"},
      {"chrome/tabs/group", "tabs/group"},
      {"chrome/page/snapshot", "page/snapshot"},
      {"chrome/page/getText", "page/getText"},
      {"chrome/debug/console", "debug/console/read"},
      {"chrome/debug/network", "debug/network/read"},
      {"chrome/permissions/list", "permissions/get"},
      {"chrome/permissions/update", "permissions/set"},
      {"chrome/recording/stop", "recording/stop"},
  }};
  for (const auto& [m, command] : kCommands) {
    // The view points at a string literal, so it stays valid after the call.
    if (m == method) return command;
  }
  return {};
}

}  // namespace kelvo_protocol
