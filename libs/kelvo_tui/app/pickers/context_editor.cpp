// The GPT/Codex context-window editor inside the provider popup: its keys,
// the save through the server, and its lines. Also what a paste does while
// the popup is open.
#include "kelvo_api/catalog.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/pickers/menu_items.hpp"
#include "kelvo_tui/app/pickers/selection.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::KeyCode;
using kelvo_term::Line;
using kelvo_term::Span;
using kelvo_term::Style;
using Kind = KeyCode::Kind;

std::string window_text(std::optional<std::uint32_t> window) {
  return window ? pickers::tokens(*window) + " tokens" : std::string("unknown");
}

}  // namespace

// The server's answer, not the value sent, becomes the local setting. A failure in the first
// request changes nothing but `context_settings.error`. Once the answer has been checked the save
// has succeeded, so a failure in the later list refresh is swallowed and the confirmation still
// appears.
kelvo_base::Task<void> Session::save_context_window(std::optional<std::uint32_t> value) {
  std::optional<std::uint32_t> stored;
  try {
    kelvo_base::JsonObject params;
    // With no value the key is still sent, holding a default-built Json, so a reset and a save
    // share one request shape.
    params.insert_or_assign("model_context_window", value ? kelvo_base::Json(*value) : kelvo_base::Json());
    auto sending =
        client->send_request(make_request("settings/set_model_context_window", kelvo_base::Json(std::move(params))));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    const kelvo_base::Json answer = take_result(std::move(response));
    const kelvo_base::Json* window = answer.find("model_context_window");
    // A missing key is an error, while a null one is a valid answer: `stored` then stays empty,
    // meaning no window is configured.
    if (window == nullptr) throw kelvo_base::Error("missing field `model_context_window`");
    if (!window->is_null()) {
      const std::optional<std::uint64_t> n = window->as_u64();
      // The range check has to come before the narrowing cast: 4294967296 would otherwise be
      // stored as 0.
      if (!n || *n > UINT32_MAX) throw kelvo_base::Error("invalid model_context_window");
      stored = static_cast<std::uint32_t>(*n);
    }
  } catch (const std::exception& error) {
    // Returning here keeps the typed input and the previous windows; render_context_window_editor
    // draws the message.
    context_settings.error = std::string("Could not save context window: ") + error.what();
    co_return;
  }
  context_settings.configured_window = stored;
  context_window = stored;
  // Computed from the catalogue first, so the new setting already has an effective limit if the
  // request below fails.
  model_context_window = context_settings.effective_window(
      provider_id, model_id, pickers::context_window_for_provider_model(provider_id, model_id));
  try {
    auto sending = client->send_request(make_request("providers/list", kelvo_base::Json::object()));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    kelvo_protocol::ProvidersListResult list = decode_response<kelvo_protocol::ProvidersListResult>(std::move(response));
    // The options are built from `list` before it is moved into `provider_list`; the other order
    // would read a moved-from value.
    provider_options = pickers::provider_options_from_list(list);
    provider_list = std::move(list);
    // Computed again from the fresh options, because a window the server lists for a model goes
    // before the catalogue's.
    model_context_window = context_settings.effective_window(
        provider_id, model_id, context_window_from_options(provider_options, provider_id, model_id));
  } catch (const std::exception&) {
    // The window computed from the catalogue stands.
  }
  // Reported only after both computations, so the line names the limit that finally applies.
  timeline.push_system(pickers::setting_label(stored) + " (saved). Current model effective limit: " +
                       window_text(model_context_window) + ".");
  open_settings_submenu();
}

kelvo_base::Task<void> Session::handle_context_window_key(kelvo_term::KeyEvent key) {
  const bool control = (key.modifiers & kelvo_term::kControl) != 0;
  switch (key.code.kind) {
    case Kind::Enter: {
      auto saving = save_context_window_input();
      co_await std::move(saving);
      co_return;
    }
    case Kind::Esc: provider_popup_close(); co_return;
    case Kind::Backspace: {
      std::string& input = context_settings.input;
      if (!input.empty()) {
        // Steps back over UTF-8 continuation bytes so that a whole character goes. For "5é", three
        // bytes long, `cut` starts at 2, moves to 1, and "5" remains.
        std::size_t cut = input.size() - 1;
        while (cut > 0 && !kelvo_base::is_char_boundary(input, cut)) --cut;
        input.erase(cut);
      }
      context_settings.error.reset();
      co_return;
    }
    case Kind::Char:
      // Ctrl+R saves at once with no value and never parses what is typed. Control with any
      // character other than these two is swallowed instead of being typed.
      if (control && key.code.ch == U'r') {
        auto saving = save_context_window(std::nullopt);
        co_await std::move(saving);
      } else if (control && key.code.ch == U'u') {
        context_settings.input.clear();
        context_settings.error.reset();
      } else if (!control) {
        provider_popup_type(key.code.ch);
      }
      co_return;
    default: co_return;
  }
}

// A string from parse() is an error message: it is shown and no request goes out. A number is
// saved as the window, and any other outcome is saved as no value, the same as a reset.
kelvo_base::Task<void> Session::save_context_window_input() {
  ContextSettings::Parsed parsed = context_settings.parse();
  if (auto* message = std::get_if<std::string>(&parsed)) {
    context_settings.error = *message;
    co_return;
  }
  std::optional<std::uint32_t> value;
  if (auto* window = std::get_if<std::uint32_t>(&parsed)) value = *window;
  auto saving = save_context_window(value);
  co_await std::move(saving);
}

// Only two menus take a paste; in the others the text is dropped. Pasted key text is appended to
// `provider_query`, and line breaks are removed wherever they stand, so "ab\r\ncd" adds "abcd".
void Session::paste_into_provider_popup(std::string_view text) {
  if (provider_menu == pickers::ProviderMenu::ContextWindow) {
    context_settings.paste(text);
  } else if (provider_menu == pickers::ProviderMenu::ApiKey) {
    // A copied key often ends in a line break; no key holds one.
    for (char c : text) {
      if (c != '\n' && c != '\r') provider_query += c;
    }
  }
}

void TuiApp::render_context_window_editor(kelvo_term::Buffer& buf, kelvo_term::Rect area) {
  const Style text = Style{}.with_fg(theme.text);
  const Style muted = Style{}.with_fg(theme.muted);
  // Null when the catalogue doesn't know this provider and model; the maximum then reads
  // "provider-specific".
  const kelvo_api::catalog::ModelCatalogEntry* entry = kelvo_api::catalog::lookup_provider_model(provider_id, model_id);
  std::vector<Line> lines;
  lines.emplace_back(pickers::setting_label(context_settings.configured_window), text);
  lines.emplace_back("Current model: " + window_text(model_context_window), text);
  lines.emplace_back("Current model maximum: " +
                         (entry != nullptr ? pickers::tokens(entry->context_window) + " tokens"
                                           : std::string("provider-specific")),
                     text);
  lines.emplace_back("Only native OpenAI/Codex GPT models; capped at each model's maximum.", text);
  lines.emplace_back("");
  lines.emplace_back("Tokens: " + frame::display_safe(context_settings.input) + "_", text);
  lines.emplace_back("Empty = catalog default (up to 500,000 tokens).", muted);
  lines.emplace_back("");
  // Added even without an error, as a blank line, so the key help below doesn't jump when a
  // message comes or goes.
  lines.emplace_back(context_settings.error.value_or(""), Style{}.with_fg(theme.error));
  lines.emplace_back("Enter save | Ctrl+R reset to default | Ctrl+U clear | Esc back", muted);
  kelvo_term::Text body;
  body.lines = std::move(lines);
  kelvo_term::Paragraph(std::move(body)).render(area, buf);
}

}  // namespace kelvo_tui::app
