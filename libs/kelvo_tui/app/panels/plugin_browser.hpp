// The plugin browser: the de-duplicated plugins of every marketplace in a
// list, the selected one's variants and preview beside it; Enter installs
// its first variant not yet installed, A pressed twice installs them all.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/marketplace.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/widgets/list.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app {
class Session;
class TuiApp;
}

namespace kelvo_tui::app::plugins {

struct PluginBrowserStatus {
  enum class Kind : std::uint8_t { Ready, Empty, Error, Installed, Notice };
  Kind kind = Kind::Ready;
  std::string text;  // Error, Installed and Notice
  friend bool operator==(const PluginBrowserStatus&, const PluginBrowserStatus&) = default;
};

inline constexpr std::string_view kInstallAllNotice =
    "Press A again to install all variants; duplicate skills, commands, hooks, and MCP servers may appear with "
    "provider namespaces.";

enum class BrowserVerdict : std::uint8_t { Close, Handled, InstallSelected, InstallAll };

// Present exactly while the browser is open.
struct PluginBrowserState {
  kelvo_term::ListState list;
  PluginBrowserStatus status;
  std::vector<kelvo_api::marketplace::DedupedMarketplacePlugin> plugins;
  // The variant key of the plugin whose "install all" waits for a second A.
  std::optional<std::string> pending_install_all;

  BrowserVerdict handle_key(const kelvo_term::KeyEvent& key);
  // The list's moves; Left, Right, Tab and Shift+Tab do nothing.
  BrowserVerdict move(PanelMove direction);
  // k and j move; A (twice) installs every variant. Shift only with an
  // upper-case A.
  BrowserVerdict shortcut(char32_t key, bool shift);
  BrowserVerdict confirm_or_request_install_all();
  // (marketplace id, plugin id) of the selected plugin's first variant.
  std::optional<std::pair<std::string, std::string>> selected_plugin_target() const;
  // The first variant not installed yet, else the first one.
  std::optional<std::pair<std::string, std::string>> selected_install_target() const;
  const kelvo_api::marketplace::DedupedMarketplacePlugin* selected_plugin() const;
  void select_native(std::size_t index);
  void set_installed(std::string text) { status = {PluginBrowserStatus::Kind::Installed, std::move(text)}; }
  void set_error(std::string text) { status = {PluginBrowserStatus::Kind::Error, std::move(text)}; }
};

std::string status_text(const PluginBrowserStatus& status);

kelvo_base::Task<void> open_plugin_browser(Session& app);
// Re-reads the list keeping the row index and the message; a failure
// changes nothing.
kelvo_base::Task<void> refresh_plugin_browser(Session& app);
kelvo_base::Task<void> handle_plugin_browser_key(Session& app, kelvo_term::KeyEvent key);
// What a key's verdict asks: closing, or an install and the list re-read.
kelvo_base::Task<void> carry_out(Session& app, BrowserVerdict verdict);

// ---- drawing (plugin_browser_view.cpp)
// 90 % of the area, at least 40 × 12, never beyond the area, centred.
kelvo_term::Rect plugin_browser_rect(kelvo_term::Rect area);
// Takes the state for writing: the list widget keeps its scroll offset.
void render_plugin_browser(kelvo_term::Buffer& buf, kelvo_term::Rect area, PluginBrowserState& state,
                           const Theme& theme);
std::vector<kelvo_term::Line> plugin_detail_text(const PluginBrowserState& state, const Theme& theme);
std::string source_text(const kelvo_api::marketplace::PluginSource& source);
std::string component_names(const kelvo_api::marketplace::PluginComponentHints& hints);

}  // namespace kelvo_tui::app::plugins
