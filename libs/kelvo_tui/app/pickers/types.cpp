/*
 * Turns the popup's rows into text, ranks them against the typed filter and builds the lines of
 * the filter, the key prompt and the sign-in notice. Row text comes from label(), which visits the
 * row variant and hands the longer cases to the small label helpers. The scoring falls back on
 * that same text, so rewording a row also changes what the filter finds. Headings are passed over
 * both by the scoring and by the search for the first selectable row. The one piece of state
 * changed between calls is the per-thread buffer in text_match_score.
 */
#include "kelvo_tui/app/pickers/types.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app::pickers {

namespace {

using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;

bool has_non_blank(std::string_view text) { return !kelvo_base::trim(text).empty(); }

std::string on_off(bool on) { return on ? "on" : "off"; }

// Builds "<updated_at> [<short id>] <title> - <folder>", with the time as the plain stored number.
// A blank name or folder counts as missing.
std::string thread_label(const kelvo_protocol::Thread& thread) {
  std::string short_id = thread.id;
  // The id is cut to 8 bytes only where that does not split a UTF-8 character; otherwise it stays
  // whole. "0123456789ab" becomes "01234567", and an id of 8 bytes or fewer is unchanged.
  if (thread.id.size() > 8 && kelvo_base::is_char_boundary(thread.id, 8)) short_id = thread.id.substr(0, 8);
  const std::string place = has_non_blank(thread.cwd) ? thread.cwd : "(unknown)";
  const std::string title = thread.name && has_non_blank(*thread.name) ? *thread.name : "Thread " + short_id;
  return std::to_string(thread.updated_at) + " [" + short_id + "] " + title + " - " + place;
}

// The code points with Unicode's White_Space property, written out. The zero-width space U+200B
// lacks that property and so does not separate words.
bool unicode_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The words are views into `query` and must not outlive its text. Runs of spaces give no empty
// words: for "a  b" the first space pushes "a" and sets `start` to 2, the second finds `pos` equal
// to `start` and pushes nothing, and "b" is added after the loop.
std::vector<std::string_view> split_words(std::string_view query) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < query.size()) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(query, pos);
    if (unicode_space(c.value)) {
      if (pos > start) words.push_back(query.substr(start, pos - start));
      start = pos + c.length;
    }
    pos += c.length;
  }
  // The last word has no space behind it to trigger the push in the loop.
  if (pos > start) words.push_back(query.substr(start, pos - start));
  return words;
}

}  // namespace

std::string_view policy_mode_label(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::Default: return "Approve";
    case PolicyMode::AcceptAll: return "Accept All";
    case PolicyMode::Plan: return "Plan";
    case PolicyMode::Bypass: return "Bypass";
  }
  return "Approve";
}

// Taken from the enum's name, not its label, so rewording policy_mode_label leaves this text as it
// is.
std::string_view policy_mode_wire(PolicyMode mode) { return kelvo_base::enum_name(mode); }

std::string_view spinner_label(WorkingSpinner style) {
  // The enum is only declared opaquely in the header, so its enumerators cannot be named here. The
  // numbers must follow the enum's definition; 0 and unknown values give "Dots".
  switch (static_cast<std::uint8_t>(style)) {
    case 1: return "Line";
    case 2: return "Arc";
    case 3: return "Pulse";
    default: return "Dots";
  }
}

std::string_view web_search_mode_label(HostedWebSearchMode mode) {
  switch (mode) {
    case HostedWebSearchMode::Disabled: return "Disabled";
    case HostedWebSearchMode::Cached: return "Cached hosted";
    case HostedWebSearchMode::Live: return "Live hosted";
  }
  return "Disabled";
}

std::string tokens(std::uint32_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one with 6 left
    // and one with 3 left, giving "1,234,567". The test on `i` keeps 500000 from starting with a
    // comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The default is fixed text here, not computed, so it has to be edited by hand if the default
// window changes. A stored 0 is shown as "0 tokens", not as the default.
std::string setting_label(std::optional<std::uint32_t> value) {
  return "GPT/Codex context window: " + (value ? tokens(*value) + " tokens" : std::string("default (500,000 tokens)"));
}

std::string web_search_provider_label(const kelvo_protocol::WebSearchProviderStatus& status) {
  std::string id = status.id;
  // Only an ASCII first letter is raised; an id starting with a digit or a non-ASCII character
  // stays as it is. "abc", enabled without a key, reads "Abc - enabled, no API key".
  if (!id.empty() && id[0] >= 'a' && id[0] <= 'z') id[0] = static_cast<char>(id[0] - 'a' + 'A');
  return id + " - " + (status.enabled ? "enabled" : "disabled") + ", " +
         (status.configured ? "key configured" : "no API key");
}

std::string label(const ProviderChoice& choice) {
  std::string text = choice.name;
  // The recommendation takes the place of the description; a recommended provider's description is
  // not shown.
  if (choice.recommended) {
    text += " (Recommended)";
  } else if (choice.description) {
    text += " (" + *choice.description + ")";
  }
  switch (choice.auth_type) {
    case ProviderAuthType::None: break;
    case ProviderAuthType::ApiKey: text += choice.authenticated ? " - API key configured" : " - paste API key"; break;
    case ProviderAuthType::OAuth:
      if (!choice.authenticated) {
        text += " - sign in";
      } else if (choice.auth_detail) {
        // A signed-in provider gets this suffix only when it has an auth_detail; the detail itself
        // is not printed. Without one, the row ends after the name and its parenthesis.
        text += " - signed in";
      }
      break;
  }
  return text;
}

std::string label(const ProviderMenuItem& item) {
  // std::visit needs an overload for each alternative of the variant, so a new row type does not
  // compile until its text is added here.
  struct Visitor {
    std::string operator()(const mi::Heading& r) const { return r.text; }
    std::string operator()(const mi::PlanMode& r) const { return "Plan mode: " + on_off(r.on); }
    std::string operator()(const mi::Models&) const { return "Models"; }
    std::string operator()(const mi::Providers&) const { return "Providers"; }
    std::string operator()(const mi::AgentBackends&) const { return "Agent backend"; }
    std::string operator()(const mi::Backend& r) const { return agent_backend_menu_label(r.choice, r.active); }
    std::string operator()(const mi::SwitchBackend& r) const {
      return "Switch backend -> " + std::string(agent_backend_id(r.choice));
    }
    std::string operator()(const mi::Settings&) const { return "Settings"; }
    std::string operator()(const mi::Roadmaps&) const { return "Roadmaps"; }
    std::string operator()(const mi::Runners&) const { return "Runners"; }
    std::string operator()(const mi::Spinners&) const { return "Working spinner"; }
    std::string operator()(const mi::WebSearch&) const { return "Web search provider"; }
    std::string operator()(const mi::VoiceModel&) const { return "Voice model"; }
    std::string operator()(const mi::Shell& r) const { return "Shell command shell: " + r.shell; }
    std::string operator()(const mi::ContextWindow& r) const { return setting_label(r.tokens); }
    std::string operator()(const mi::SearchIndex& r) const { return "Instant regex search: " + on_off(r.on); }
    std::string operator()(const mi::DynamicContext& r) const {
      return "File-backed dynamic context: " + on_off(r.on);
    }
    std::string operator()(const mi::FoldMessages& r) const { return "Fold long messages: " + on_off(r.on); }
    std::string operator()(const mi::Themes&) const { return "Themes"; }
    std::string operator()(const mi::PluginMarketplaces&) const { return "Plugin marketplaces"; }
    std::string operator()(const mi::BrowsePlugins&) const { return "Browse installable plugins"; }
    std::string operator()(const mi::ResumeThread&) const { return "Resume thread"; }
    std::string operator()(const mi::DefaultMode& r) const {
      return "Default mode: " + std::string(policy_mode_label(r.mode));
    }
    std::string operator()(const mi::Spinner& r) const { return std::string(spinner_label(r.style)); }
    std::string operator()(const mi::WebSearchMode& r) const { return std::string(web_search_mode_label(r.mode)); }
    std::string operator()(const mi::WebSearchProvider& r) const { return web_search_provider_label(r.status); }
    std::string operator()(const mi::VoiceModelChoice& r) const { return r.label; }
    std::string operator()(const mi::ShellChoice& r) const { return r.shell; }
    std::string operator()(const mi::Provider& r) const { return label(r.choice); }
    std::string operator()(const mi::Model& r) const { return r.option.label; }
    std::string operator()(const mi::Reasoning& r) const { return r.effort + " - " + r.description; }
    std::string operator()(const mi::Runner& r) const { return r.label; }
    std::string operator()(const mi::Thread& r) const {
      // A row without a record gets empty text instead of dereferencing a null pointer.
      return r.thread ? thread_label(*r.thread) : std::string();
    }
    std::string operator()(const mi::ThemeChoice& r) const { return r.theme_id; }
    std::string operator()(const mi::MarketplaceInfo& r) const {
      return std::string(r.title) + " - " + std::string(r.short_name) + " (" + std::string(r.name) + ")";
    }
    std::string operator()(const mi::InstallMarketplace& r) const { return std::string(r.label); }
    std::string operator()(const mi::Back&) const { return "Back"; }
  };
  return std::visit(Visitor{}, item);
}

std::string provider_menu_item_render_label(const ProviderMenuItem& item) {
  // The rules around a heading belong to the drawn text only; label() returns the bare heading.
  if (const auto* heading = std::get_if<mi::Heading>(&item)) return "\u2500 " + heading->text + " \u2500";
  return label(item);
}

// Gives nullopt for an empty list and for one made of headings alone, so the caller must handle
// having nothing to select.
std::optional<std::size_t> first_selectable_provider_menu_index(const std::vector<ProviderMenuItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!is_heading(items[i])) return i;
  }
  return std::nullopt;
}

namespace {

// Overwrites `out` but reuses its storage, which is why text_match_score can keep one buffer.
// `text` must not view into `out`, since that is cleared first.
void unicode_lower_into(std::string& out, std::string_view text) {
  out.clear();
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    // ASCII bytes skip decoding and the utf8proc lookup.
    if (c < 0x80) {
      out += kelvo_base::ascii_lower(static_cast<char>(c));
      ++pos;
      continue;
    }
    const kelvo_base::Utf8Char decoded = kelvo_base::decode_utf8(text, pos);
    // Each character maps to a single one, but its byte length may change: the Kelvin sign U+212A
    // takes 3 bytes and becomes "k" with 1. Offsets in the result therefore need not fit the
    // original text. An invalid sequence is appended as the decoder's value, without a case
    // lookup.
    const char32_t lowered =
        decoded.valid ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(decoded.value)))
                      : decoded.value;
    kelvo_base::append_utf8(out, lowered);
    pos += decoded.length;
  }
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  unicode_lower_into(out, text);
  return out;
}

// Tries the strictest match first and returns at the first that holds: equal, prefix, substring,
// then the words in order. For "Open page", "open" is a prefix and scores 320 - 9 = 311, "page" is
// found at byte 5 and scores 220 - 5 = 215. Only `text` is lowered here, so a capital in the query
// would find nothing. An empty query matches every text.
MatchScore text_match_score(std::string_view text, std::string_view query) {
  // One buffer per thread, reused: the popup's filter scores every field of
  // thousands of rows at each keystroke.
  thread_local std::string lowered;
  unicode_lower_into(lowered, text);
  // A view of the shared buffer, valid only until the next call on this thread; the function
  // returns plain numbers, so nothing keeps it.
  const std::string_view t = lowered;
  const auto capped = [](std::size_t n, std::size_t cap) { return static_cast<std::int32_t>(std::min(n, cap)); };
  if (t == query) return {true, 400};
  if (t.starts_with(query)) return {true, 320 - capped(t.size(), 120)};
  // Offset 0 was handled as a prefix, so this yields 219 at most and, with the cap, 100 at least.
  if (const std::size_t at = t.find(query); at != std::string::npos) return {true, 220 - capped(at, 120)};
  // A query of one word was just looked for whole: no need to split it.
  const bool one_word = std::none_of(query.begin(), query.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // A byte from 0x80 up may belong to a non-ASCII space, so such a query goes to split_words,
    // which decodes it.
    return b >= 0x80 || b == ' ' || (b >= 0x09 && b <= 0x0D);
  });
  if (one_word) return {false, 0};
  std::int32_t score = 120;
  std::size_t position = 0;
  // Words must appear in the query's order and without overlap, since each search starts where the
  // last match ended. "op pa" in "open page" skips 0 and then 3 bytes and scores 117, while "page
  // open" fails. The score can drop below zero when many words lie far apart.
  for (std::string_view word : split_words(query)) {
    const std::size_t found = t.find(word, position);
    if (found == std::string::npos) return {false, 0};
    score -= capped(found - position, 40);
    position = found + word.size();
  }
  return {true, score};
}

MatchScore provider_menu_match_score(const ProviderMenuItem& item, std::string_view query) {
  if (is_heading(item)) return {false, 0};
  if (const auto* model = std::get_if<mi::Model>(&item)) {
    const ProviderOption& o = model->option;
    // A bonus ranks where the match was found, so a hit in the model id outweighs an equal one in
    // the label: an exact id gives 400 + 80 = 480.
    const std::pair<const std::string*, std::int32_t> fields[] = {
        {&o.model_id, 80}, {&o.provider_id, 45}, {&o.provider_name, 35}, {&o.label, 0}};
    MatchScore best;
    for (const auto& [field, bonus] : fields) {
      const MatchScore m = text_match_score(*field, query);
      // The first match is taken whatever its score, because word matches can be negative and
      // would lose to the initial 0. On a tie the earlier field stays.
      if (m.matched && (!best.matched || m.score + bonus > best.score)) best = {true, m.score + bonus};
    }
    return best;
  }
  if (const auto* provider = std::get_if<mi::Provider>(&item)) {
    // The first field that matches decides, not the best one: a weak hit in the id is returned
    // even if the name would match exactly.
    if (MatchScore m = text_match_score(provider->choice.id, query); m.matched) return {true, m.score + 20};
    if (MatchScore m = text_match_score(provider->choice.name, query); m.matched) return m;
    // The full label includes the sign-in state, so typing "paste api key" finds the providers
    // still lacking one.
    return text_match_score(label(provider->choice), query);
  }
  return text_match_score(label(item), query);
}

// The id must match exactly, case included; an id outside the table gives nullptr, which the
// caller has to check. The table is static, so the returned pointer stays valid for the whole run.
const SignInRow* find_sign_in_row(std::string_view provider_id) {
  static constexpr SignInRow kRows[] = {
      {"codex", "Codex", "auth/codex/login", "auth/codex/logout"},
      {"supergrok", "SuperGrok", "auth/supergrok/login", "auth/supergrok/logout"},
      {"kimi-code", "Kimi Code", "auth/kimi-code/login", "auth/kimi-code/logout"},
  };
  for (const SignInRow& row : kRows) {
    if (row.provider_id == provider_id) return &row;
  }
  return nullptr;
}

std::string_view api_key_page(std::string_view provider_id) {
  if (provider_id == "deepseek") return "https://platform.deepseek.com/api_keys";
  if (provider_id == "cursor") return "https://cursor.com/dashboard?tab=integrations";
  if (provider_id == "hopper") return "https://console.hopper.ai/keys";
  // Shared by all ids not listed above; provider_api_key_items also gets this page when it has no
  // choice.
  return "https://opencode.ai/auth";
}

Line provider_search_line(std::string_view query, const Theme& theme) {
  // Spaces alone still show the hint, and spaces around the query are not drawn.
  const std::string_view trimmed = kelvo_base::trim(query);
  std::vector<Span> spans;
  spans.emplace_back(" / ", Style{}.with_fg(theme.accent).add(Modifier::Bold));
  if (trimmed.empty()) {
    spans.emplace_back("type to filter", Style{}.with_fg(theme.muted));
  } else {
    spans.emplace_back(std::string(trimmed), Style{}.with_fg(theme.text));
  }
  spans.emplace_back("  ", Style{}.with_fg(theme.muted));
  return Line(std::move(spans));
}

Line provider_api_key_input_line(std::string_view input, const Theme& theme) {
  std::vector<Span> spans;
  spans.emplace_back(" key ", Style{}.with_fg(theme.accent).add(Modifier::Bold));
  // The key itself is never drawn.
  if (has_non_blank(input)) {
    spans.emplace_back("[api key hidden]", Style{}.with_fg(theme.text));
  } else {
    spans.emplace_back("paste API key", Style{}.with_fg(theme.muted));
  }
  spans.emplace_back("  enter save", Style{}.with_fg(theme.muted));
  return Line(std::move(spans));
}

// The four rows under the key prompt: the page to open, what to do there, the keys and the state.
// Without a choice the text says "provider" in place of a name.
std::vector<Line> provider_api_key_items(const std::optional<ProviderChoice>& choice, std::string_view input,
                                         const Theme& theme) {
  const Style text = Style{}.with_fg(theme.text);
  const Style muted = Style{}.with_fg(theme.muted);
  const Style key = Style{}.with_fg(theme.accent).add(Modifier::Bold);
  std::vector<Line> rows;
  rows.emplace_back(std::vector<Span>{Span("Open ", text),
                                      Span(std::string(api_key_page(choice ? choice->id : std::string())), key)});
  rows.emplace_back("Create or copy a " + (choice ? choice->name : std::string("provider")) +
                        " API key, then paste it here.",
                    text);
  rows.emplace_back(std::vector<Span>{Span("Ctrl+O", key), Span(" open page  ", muted), Span("Enter", key),
                                      Span(" save  ", muted), Span("Esc", key), Span(" back", muted)});
  // Tells only whether something was pasted, so the key's text stays out of these rows too.
  rows.emplace_back(has_non_blank(input) ? "key pasted" : "waiting for key", muted);
  return rows;
}

std::string provider_auth_message(std::string_view label_text, std::string_view sign_out_method,
                                  std::string_view called_method, const ProviderAuthResult& result) {
  const std::string name(label_text);
  // A call of the sign-out method reads as signed out whatever the result says, and so does any
  // result with signed_in false. Only past this line may the text claim a sign-in, with the
  // account id added when there is one.
  if (called_method == sign_out_method || !result.signed_in) return "system: signed out of " + name + ".";
  if (result.account_id) return "system: signed in with " + name + " account " + *result.account_id + ".";
  return "system: signed in with " + name + ".";
}

}  // namespace kelvo_tui::app::pickers
