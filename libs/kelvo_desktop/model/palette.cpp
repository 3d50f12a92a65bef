/*
 * Supplies the palette's texts and icons: the wording for the open page, the rows of the source
 * filter, the extra text that tells entries of equal title apart, and a vendor mark for each
 * model. For a mark, model_mark splits the model's id and hands the pieces to vendor_in, which
 * looks their words up in kVendorWords. The resulting Mark then indexes kMarks, from which
 * mark_name and vendor_svg read. The only state is the set of SVG texts, built once on first use.
 */
#include "kelvo_desktop/model/palette.hpp"

#include <array>
#include <unordered_map>

namespace kelvo_desktop::model::palette {

namespace {

// The spaces belong to the separator, so a middle dot without them does not split a detail.
constexpr std::string_view kLeadSeparator = " \u00B7 ";

// The part of the detail before the first separator, or all of it without one: "pi · main" gives
// "pi". The view points into the entry, so it must not outlive it.
std::string_view palette_lead(const Entry& e) {
  if (!e.detail) return {};
  const std::string_view d = *e.detail;
  const std::size_t at = d.find(kLeadSeparator);
  return at == std::string_view::npos ? d : d.substr(0, at);
}

// Words must be in lower case and must not end in a digit, because vendor_in brings the text to
// that form before comparing.
struct VendorWord {
  std::string_view word;
  Mark mark;
};

// Only whole words match, which is why "moonshot" and "moonshotai" each need a row.
constexpr std::array<VendorWord, 42> kVendorWords{{
    {"claude", Mark::Anthropic},     {"anthropic", Mark::Anthropic},   {"gpt", Mark::OpenAI},
    {"codex", Mark::OpenAI},         {"openai", Mark::OpenAI},         {"gemma", Mark::Google},
    {"gemini", Mark::Google},        {"google", Mark::Google},         {"vertex", Mark::Google},
    {"xai", Mark::XAI},              {"grok", Mark::XAI},              {"supergrok", Mark::XAI},
    {"kimi", Mark::Moonshot},        {"moonshot", Mark::Moonshot},     {"moonshotai", Mark::Moonshot},
    {"glm", Mark::Zhipu},            {"zai", Mark::Zhipu},             {"zhipu", Mark::Zhipu},
    {"minimax", Mark::MiniMax},      {"minimaxai", Mark::MiniMax},     {"mistral", Mark::Mistral},
    {"devstral", Mark::Mistral},     {"mistralai", Mark::Mistral},     {"codestral", Mark::Mistral},
    {"sonar", Mark::Perplexity},     {"perplexity", Mark::Perplexity}, {"meta", Mark::Meta},
    {"llama", Mark::Meta},           {"mimo", Mark::Xiaomi},           {"xiaomi", Mark::Xiaomi},
    {"nvidia", Mark::Nvidia},        {"nemotron", Mark::Nvidia},       {"deepseek", Mark::DeepSeek},
    {"openrouter", Mark::OpenRouter}, {"bedrock", Mark::Bedrock},      {"qwen", Mark::Qwen},
    {"opencode", Mark::OpenCode},    {"fireworks", Mark::Fireworks},   {"groq", Mark::Groq},
    {"cursor", Mark::Cursor},        {"cohere", Mark::Cohere},         {"ollama", Mark::Ollama},
}};

// Bytes of non-ASCII characters fail all three ranges and so act as word breaks.
bool vendor_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The candidate's words: ASCII letters and digits lower-cased, trailing
// digits dropped; the first that names a vendor wins.
std::optional<Mark> vendor_in(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !vendor_alnum(text[i])) ++i;
    std::string word;
    while (i < text.size() && vendor_alnum(text[i])) {
      const char c = text[i++];
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    while (!word.empty() && word.back() >= '0' && word.back() <= '9') word.pop_back();
    // A word of digits alone, or the end of the text after separators, leaves nothing to look up.
    if (word.empty()) continue;
    for (const VendorWord& v : kVendorWords) {
      // The order of the text decides, not that of the table. "qwen3-coder" is read as "qwen" and
      // matches at once, while "gpt4o" keeps its inner digit and matches nothing.
      if (v.word == word) return v.mark;
    }
  }
  return std::nullopt;
}

// A row's position in kMarks is the numeric value of its Mark, so the table and the enum must keep
// the same order.
struct MarkEntry {
  std::string_view name;
  std::string_view path;  // filled, on the 24 x 24 grid; empty for line icons
};

// Plain geometric marks, one per vendor group, so rows of different vendors
// tell apart at a glance.
constexpr std::array<MarkEntry, kMarkCount> kMarks{{
    {"Route", ""},
    {"Cube", ""},
    {"Anthropic", "M13.8 4h3.1L23 20h-3.1zM7.1 4h3.2L16.4 20h-3.2l-1.2-3.3H5.6L4.4 20H1.3zM6.6 14h4.4L8.8 8.2z"},
    {"OpenAI", "M12 2a5 5 0 0 1 4.9 4A5 5 0 0 1 20 13a5 5 0 0 1-4 8.2A5 5 0 0 1 7.1 18 5 5 0 0 1 4 11a5 5 0 0 1 3-8.2A5 5 0 0 1 12 2zm0 6a4 4 0 1 0 0 8 4 4 0 1 0 0-8z"},
    {"Google", "M12 2l2.6 7.4L22 12l-7.4 2.6L12 22l-2.6-7.4L2 12l7.4-2.6z"},
    {"xAI", "M3 3h3.5L21 21h-3.5zM17.5 3H21l-6.3 7.7-1.8-2.2zM3 21l6.3-7.7 1.8 2.2L6.5 21z"},
    {"Moonshot", "M14 2a10 10 0 1 0 8 16A8 8 0 0 1 14 2z"},
    {"Zhipu", "M4 4h16v3.2L9 16.8h11V20H4v-3.2L15 7.2H4z"},
    {"MiniMax", "M2 20V6l5 8 5-8 5 8 5-8v14h-3v-6l-2 3-3-5-3 5-3-5-2 3v6z"},
    {"Mistral", "M2 3h4v4h4V3h4v4h4V3h4v18h-4v-4h-4v4h-4v-4H6v4H2z"},
    {"Perplexity", "M11 2h2v6l6-5v7h3v6h-3v6l-6-5v6h-2v-6l-6 5v-6H2v-6h3V3l6 5z"},
    {"Meta", "M7 6c2.5 0 4 2.5 5 4.5C13 8.5 14.5 6 17 6c3 0 5 3.5 5 7s-1.5 5-3.5 5c-2.5 0-4-3-5.5-5.8C11.5 15 10 18 7.5 18 5.5 18 2 16.5 2 13s2-7 5-7z"},
    {"Xiaomi", "M3 4h18v16h-4V8h-4v12H9V8H7v12H3z"},
    {"NVIDIA", "M2 12c3-5 7-7 12-7v3c-3 0-6 1.5-8 4 2 2.5 5 4 8 4v3c-5 0-9-2-12-7zm12-4h8v11h-8z"},
    {"DeepSeek", "M2 12c2-5 7-7 12-6 4 1 7 3 8 6-2 4-6 6-10 6-5 0-8-3-10-6zm13-2a1.5 1.5 0 1 0 0 3 1.5 1.5 0 1 0 0-3z"},
    {"OpenRouter", "M2 10h8l6-6h6v4h-4l-6 6 6 6h4v4h-6l-6-6H2z"},
    {"Bedrock", "M12 2l10 5v10l-10 5-10-5V7zm0 4L6 9v6l6 3 6-3V9z"},
    {"Qwen", "M12 2l9 5v10l-9 5-9-5V7zm0 5l-4.5 2.5v5L12 17l4.5-2.5v-5z"},
    {"OpenCode", "M3 3h18v18H3zm4 4v10h10V7z"},
    {"Fireworks", "M12 2l2 6h6l-5 4 2 6-5-4-5 4 2-6-5-4h6z"},
    {"Groq", "M12 2a8 8 0 1 0 8 8h-8v3h4.5a5 5 0 1 1-1-5.6l2.1-2.1A8 8 0 0 0 12 2zm5 17h3v3h-3z"},
    {"Cursor", "M4 2l16 9-7 2-3 7z"},
    {"Cohere", "M9 3a9 9 0 0 0 0 18h6a9 9 0 0 0 0-18zm0 4h6a5 5 0 0 1 0 10H9A5 5 0 0 1 9 7z"},
    {"Ollama", "M7 2h3v5h4V2h3v6a7 7 0 0 1 3 6v8H4v-8a7 7 0 0 1 3-6z"},
}};

}  // namespace

bool models_page(const View& view) { return view.page && *view.page == "models"; }
bool shows_sources(const View& view) { return !view.page; }

// A page with any other name reads like the root page.
std::string_view placeholder(const View& view) {
  if (view.page && *view.page == "modes") return "Search permissions";
  if (models_page(view)) return "Search models";
  return "Search commands and threads";
}

std::string_view dismiss_name(const View& view) {
  if (view.page && *view.page == "modes") return "Close permissions";
  if (models_page(view)) return "Close models";
  return "Close commands";
}

// The first row has no id and is selected when no filter is set. A filter that matches no known id
// leaves every row unselected.
std::vector<SourceRow> source_rows(const std::vector<std::pair<std::string, std::string>>& known,
                                   const std::optional<std::string>& filter) {
  std::vector<SourceRow> rows;
  rows.push_back(SourceRow{std::nullopt, "All commands", !filter});
  for (const auto& [id, title] : known) {
    rows.push_back(SourceRow{id, title.empty() ? id : title, filter && *filter == id});
  }
  return rows;
}

std::vector<std::optional<std::string>> qualifiers(const std::vector<Entry>& entries) {
  // The keys are views of the entries' titles, valid here because the entries outlive the map and
  // don't change.
  std::unordered_map<std::string_view, std::size_t> titles;
  std::unordered_map<std::string, std::size_t> pairs;
  auto pair_key = [](const Entry& e) {
    std::string key = e.title;
    // The zero byte marks where the title ends; without it "ab" with "c" and "a" with "bc" would
    // share a key.
    key.push_back('\0');
    key.append(palette_lead(e));
    return key;
  };
  // All entries are counted before any is judged, since a later one can make an earlier title
  // ambiguous.
  for (const Entry& e : entries) {
    ++titles[e.title];
    ++pairs[pair_key(e)];
  }
  std::vector<std::optional<std::string>> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    // The shortest text that separates an entry is used. Take three entries titled "Open" with
    // details "pi · a", "pi · b" and "codex · c": the first two share a lead and get their full
    // details, the third gets just "codex".
    if (titles[e.title] == 1) {
      out.emplace_back();
    } else if (pairs[pair_key(e)] == 1) {
      out.emplace_back(std::string(palette_lead(e)));
    } else if (e.detail) {
      out.emplace_back(*e.detail);
    } else {
      out.emplace_back();
    }
  }
  return out;
}

Mark model_mark(std::string_view id, std::string_view title) {
  if (id.starts_with("route:")) return Mark::Route;
  // The id is cut at its first two colons into a prefix, a provider and a model; later colons stay
  // in the model. An id with fewer than two gets the cube.
  const std::size_t first = id.find(':');
  if (first == std::string_view::npos) return Mark::Cube;
  const std::size_t second = id.find(':', first + 1);
  if (second == std::string_view::npos) return Mark::Cube;
  const std::string_view provider = id.substr(first + 1, second - first - 1);
  const std::string_view model = id.substr(second + 1);
  // The last slash parts vendor from name: "x:openrouter:meta-llama/llama-3" has provider
  // "openrouter", vendor "meta-llama" and name "llama-3".
  const std::size_t slash = model.rfind('/');
  const std::string_view vendor = slash == std::string_view::npos ? std::string_view() : model.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? model : model.substr(slash + 1);
  // The provider comes last, so a model reached through a reseller shows its own maker. The
  // example above gives Meta, and OpenRouter would be chosen only if name, title and vendor all
  // named nobody.
  for (std::string_view candidate : {name, title, vendor, provider}) {
    if (auto mark = vendor_in(candidate)) return *mark;
  }
  return Mark::Cube;
}

// The index is not checked, so the mark must be below kMarkCount.
std::string_view mark_name(Mark mark) { return kMarks[static_cast<std::size_t>(mark)].name; }

std::string_view vendor_svg(Mark mark) {
  // Initialised on the first call and kept for the life of the program, so the returned views stay
  // valid.
  static const auto documents = [] {
    std::array<std::string, kMarkCount> out;
    for (std::size_t i = 0; i < kMarkCount; ++i) {
      // Marks without a path keep an empty document, and the caller has to draw their line icon
      // another way.
      if (kMarks[i].path.empty()) continue;
      out[i] = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path fill=\"#000\" d=\"" +
               std::string(kMarks[i].path) + "\"/></svg>";
    }
    return out;
  }();
  return documents[static_cast<std::size_t>(mark)];
}

}  // namespace kelvo_desktop::model::palette
