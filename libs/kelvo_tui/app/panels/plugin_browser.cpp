/*
 * Runs the plugin browser: searches the marketplaces, moves the selection and installs what is
 * selected. A key first goes through the panel state, which changes only itself and answers with a
 * verdict; a coroutine then carries that verdict out by closing the panel or sending a request.
 * After a successful install the list is searched again. The panel is an optional in the session
 * that can be emptied while a request is in flight, so the coroutines test it again after waiting
 * before they touch it.
 */
#include "kelvo_tui/app/panels/plugin_browser.hpp"

#include <algorithm>

#include "kelvo_protocol/marketplaces.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::plugins {

namespace {

namespace mp = kelvo_api::marketplace;
using Kind = kelvo_term::KeyCode::Kind;

kelvo_base::Task<kelvo_protocol::MarketplacesSearchResult> search(Session& app) {
  auto sending = app.client->send_request(
      make_request("marketplaces/search", kelvo_base::to_json(kelvo_protocol::MarketplacesSearchParams{})));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<kelvo_protocol::MarketplacesSearchResult>(std::move(response));
}

kelvo_base::Task<kelvo_protocol::JsonRpcResponse> install_request(Session& app, std::string method,
                                                                  std::pair<std::string, std::string> target) {
  kelvo_protocol::MarketplacePluginParams params{std::move(target.first), std::move(target.second)};
  auto sending = app.client->send_request(make_request(std::move(method), kelvo_base::to_json(params)));
  co_return co_await std::move(sending);
}

// The order matters: install_request reads the first as the marketplace and the second as the
// plugin.
std::pair<std::string, std::string> ids_of(const mp::MarketplacePluginVariant& variant) {
  return {variant.marketplace_id, variant.plugin_id};
}

}  // namespace

// Ready and Empty have fixed wording and ignore `status.text`; the other kinds show the text they
// carry.
std::string status_text(const PluginBrowserStatus& status) {
  switch (status.kind) {
    case PluginBrowserStatus::Kind::Ready: return "Choose a plugin. Enter installs the first available variant.";
    case PluginBrowserStatus::Kind::Empty: return "No plugins found. Install or refresh marketplaces first.";
    default: return status.text;
  }
}

// The bounds check covers an index past the end, which select_native can store. The pointer leads
// into `plugins` and is good only until that vector changes.
const mp::DedupedMarketplacePlugin* PluginBrowserState::selected_plugin() const {
  if (!list.selected || *list.selected >= plugins.size()) return nullptr;
  return &plugins[*list.selected];
}

BrowserVerdict PluginBrowserState::handle_key(const kelvo_term::KeyEvent& key) {
  switch (key.code.kind) {
    case Kind::Up: return move(PanelMove::Up);
    case Kind::Down: return move(PanelMove::Down);
    case Kind::PageUp: return move(PanelMove::PageUp);
    case Kind::PageDown: return move(PanelMove::PageDown);
    case Kind::Home: return move(PanelMove::Home);
    case Kind::End: return move(PanelMove::End);
    case Kind::Enter: return BrowserVerdict::InstallSelected;
    case Kind::Esc: return BrowserVerdict::Close;
    case Kind::Char: break;
    default: return BrowserVerdict::Handled;
  }
  if (key.code.ch == U'a' || key.code.ch == U'A') {
    // Shift may come with an upper-case A; any other modifier means another key.
    const std::uint8_t held = key.modifiers & static_cast<std::uint8_t>(~kelvo_term::kShift);
    // Shift is masked out first, so Ctrl+A or Alt+A stops here while a plain or shifted A goes on
    // to `shortcut`.
    if (held != kelvo_term::kNone) return BrowserVerdict::Handled;
  }
  return shortcut(key.code.ch, (key.modifiers & kelvo_term::kShift) != 0);
}

BrowserVerdict PluginBrowserState::move(PanelMove direction) {
  const std::size_t n = plugins.size();
  // Signed, so that Up from row 0 gives -1 and is clamped to 0; an unsigned index would wrap to a
  // huge value and land on the last row.
  const auto at = static_cast<std::int64_t>(list.selected.value_or(0));
  auto move_to = [&](std::int64_t target) {
    // A move withdraws a pending install-all, so the confirming second press must follow the first
    // without a move between.
    pending_install_all.reset();
    // Must come before the clamp, whose upper bound would be -1 here, below the lower one, which
    // std::clamp does not allow.
    if (n == 0) {
      list.select(std::nullopt);
      return BrowserVerdict::Handled;
    }
    // With 5 plugins and row 3 selected, PageDown aims at 13 and lands on 4.
    list.selected = static_cast<std::size_t>(std::clamp<std::int64_t>(target, 0, static_cast<std::int64_t>(n) - 1));
    return BrowserVerdict::Handled;
  };
  switch (direction) {
    case PanelMove::Up: return move_to(at - 1);
    case PanelMove::Down: return move_to(at + 1);
    case PanelMove::PageUp: return move_to(at - 10);
    case PanelMove::PageDown: return move_to(at + 10);
    case PanelMove::Home:
      pending_install_all.reset();
      if (n > 0) list.selected = 0;
      return BrowserVerdict::Handled;
    case PanelMove::End:
      pending_install_all.reset();
      // The test for an empty list keeps `n - 1` from wrapping.
      if (n > 0) list.selected = n - 1;
      return BrowserVerdict::Handled;
    default: return BrowserVerdict::Handled;
  }
}

BrowserVerdict PluginBrowserState::shortcut(char32_t key, bool shift) {
  if (key == U'k') return move(PanelMove::Up);
  if (key == U'j') return move(PanelMove::Down);
  // A lower-case 'a' reported together with Shift does nothing; install-all answers to a plain 'a'
  // or to 'A'.
  if (key == U'a' && shift) return BrowserVerdict::Handled;
  if (key == U'a' || key == U'A') return confirm_or_request_install_all();
  return BrowserVerdict::Handled;
}

// Needs two presses on the same plugin. The first stores the key of its first variant and shows
// the notice; the second finds that key again and returns InstallAll. With another plugin selected
// the keys differ, so the press counts as a first one.
BrowserVerdict PluginBrowserState::confirm_or_request_install_all() {
  const mp::DedupedMarketplacePlugin* plugin = selected_plugin();
  if (plugin == nullptr || plugin->variants.empty()) return BrowserVerdict::Handled;
  std::string key = mp::variant_key(plugin->variants.front().marketplace_id, plugin->variants.front().plugin_id);
  if (pending_install_all == key) {
    // Cleared before the install starts, so a further press asks for confirmation again.
    pending_install_all.reset();
    return BrowserVerdict::InstallAll;
  }
  pending_install_all = std::move(key);
  status = {PluginBrowserStatus::Kind::Notice, std::string(kInstallAllNotice)};
  return BrowserVerdict::Handled;
}

// The first variant stands for the whole plugin in the install-all request, whether or not it is
// already installed.
std::optional<std::pair<std::string, std::string>> PluginBrowserState::selected_plugin_target() const {
  const mp::DedupedMarketplacePlugin* plugin = selected_plugin();
  if (plugin == nullptr || plugin->variants.empty()) return std::nullopt;
  return ids_of(plugin->variants.front());
}

// Picks the first variant whose key is not among the installed ones: with variants A, B, C and A
// installed, it is B. When all are installed it falls back to A, so Enter still sends a request.
std::optional<std::pair<std::string, std::string>> PluginBrowserState::selected_install_target() const {
  const mp::DedupedMarketplacePlugin* plugin = selected_plugin();
  if (plugin == nullptr || plugin->variants.empty()) return std::nullopt;
  for (const mp::MarketplacePluginVariant& variant : plugin->variants) {
    const std::string key = mp::variant_key(variant.marketplace_id, variant.plugin_id);
    if (std::find(plugin->installed_variants.begin(), plugin->installed_variants.end(), key) ==
        plugin->installed_variants.end()) {
      return ids_of(variant);
    }
  }
  return ids_of(plugin->variants.front());
}

// Stores the index unchecked; selected_plugin treats one past the end as no selection. Like a
// move, it drops a pending install-all.
void PluginBrowserState::select_native(std::size_t index) {
  list.selected = index;
  pending_install_all.reset();
}

kelvo_base::Task<void> open_plugin_browser(Session& app) {
  app.provider_menu_open = false;
  // Built aside and assigned only after the search has ended, so a browser already open stays as
  // it is meanwhile. A failed search still opens the panel, with the error as its status.
  PluginBrowserState state;
  try {
    auto searching = search(app);
    kelvo_protocol::MarketplacesSearchResult found = co_await std::move(searching);
    state.plugins = std::move(found.plugins);
    if (state.plugins.empty()) {
      state.status.kind = PluginBrowserStatus::Kind::Empty;
    } else {
      state.list.selected = 0;
    }
  } catch (const std::exception& error) {
    state.set_error(std::string("marketplaces/search failed: ") + error.what());
  }
  app.plugin_browser = std::move(state);
}

kelvo_base::Task<void> refresh_plugin_browser(Session& app) {
  if (!app.plugin_browser) co_return;
  // Index and status are copied out before the wait, because the panel they belong to may be gone
  // when the search returns.
  const std::size_t index = app.plugin_browser->list.selected.value_or(0);
  const PluginBrowserStatus status = app.plugin_browser->status;
  kelvo_protocol::MarketplacesSearchResult found;
  try {
    auto searching = search(app);
    found = co_await std::move(searching);
  } catch (const std::exception&) {
    // The list shown stays; the install message already said what happened.
    co_return;
  }
  if (!app.plugin_browser) co_return;
  // Taken only after the wait and the second test; a reference held across the wait could dangle.
  PluginBrowserState& state = *app.plugin_browser;
  state.plugins = std::move(found.plugins);
  state.list = kelvo_term::ListState{};
  // Keeps the row number, not the plugin: row 7 of a list that shrank to 5 becomes row 4. Without
  // an earlier selection the first row is chosen.
  if (!state.plugins.empty()) state.list.selected = std::min(index, state.plugins.size() - 1);
  // Puts back the status from before the search, so the install message stays above the new list.
  state.status = status;
  state.pending_install_all.reset();
}

kelvo_base::Task<void> handle_plugin_browser_key(Session& app, kelvo_term::KeyEvent key) {
  if (!app.plugin_browser) co_return;
  // The verdict is worked out while the panel is known to be open; carry_out tests for it again
  // itself.
  auto carrying = carry_out(app, app.plugin_browser->handle_key(key));
  co_await std::move(carrying);
}

// Leaving the switch by `break` means an install succeeded and leads to the refresh at the end;
// every other path returns before it.
kelvo_base::Task<void> carry_out(Session& app, BrowserVerdict verdict) {
  if (!app.plugin_browser) co_return;
  switch (verdict) {
    case BrowserVerdict::Close:
      app.plugin_browser.reset();
      co_return;
    case BrowserVerdict::Handled:
      co_return;
    case BrowserVerdict::InstallSelected: {
      // A copy of the ids, so the request does not depend on the panel staying open.
      std::optional<std::pair<std::string, std::string>> target = app.plugin_browser->selected_install_target();
      if (!target) co_return;
      try {
        auto installing = install_request(app, "plugins/install", std::move(*target));
        kelvo_protocol::JsonRpcResponse response = co_await std::move(installing);
        const auto result = decode_response<kelvo_protocol::PluginInstallResult>(std::move(response));
        // The panel may have been closed during the install; the event is pushed either way, so
        // the result is still reported.
        if (app.plugin_browser) app.plugin_browser->set_installed("installed " + result.plugin.variant_key);
        app.push_event("plugin installed: " + result.plugin.variant_key);
      } catch (const std::exception& error) {
        if (app.plugin_browser) app.plugin_browser->set_error(std::string("install failed: ") + error.what());
        // Returns without a refresh, leaving the list and the error message as they are.
        co_return;
      }
      break;
    }
    case BrowserVerdict::InstallAll: {
      std::optional<std::pair<std::string, std::string>> target = app.plugin_browser->selected_plugin_target();
      if (!target) co_return;
      try {
        auto installing = install_request(app, "plugins/install_all_variants", std::move(*target));
        kelvo_protocol::JsonRpcResponse response = co_await std::move(installing);
        const auto result = decode_response<kelvo_protocol::PluginInstallAllVariantsResult>(std::move(response));
        // The number comes from the plugins in the reply, not from the variants listed in the
        // panel.
        const std::string n = std::to_string(result.plugins.size());
        if (app.plugin_browser) app.plugin_browser->set_installed("installed " + n + " variants");
        app.push_event("plugin variants installed: " + n);
      } catch (const std::exception& error) {
        if (app.plugin_browser) app.plugin_browser->set_error(std::string("install all failed: ") + error.what());
        co_return;
      }
      break;
    }
  }
  auto refreshing = refresh_plugin_browser(app);
  co_await std::move(refreshing);
}

}  // namespace kelvo_tui::app::plugins
