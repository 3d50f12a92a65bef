/*
 * Holds the theme page's list and tracks which preview the tabs were last told to show. Requests
 * go through preview(), which answers only when something changes, so the caller can ask after
 * every key press and send just what comes back.
 */
#include "kelvo_desktop/model/themes.hpp"

#include <utf8proc.h>

#include "kelvo_base/text.hpp"

namespace kelvo_desktop::model::themes {

namespace {

// The piece with its first character in upper case.
std::string theme_capitalised(std::string_view piece) {
  if (piece.empty()) return {};
  const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(piece, 0);
  // Bytes that are not valid UTF-8 are kept as they are.
  if (!c.valid) return std::string(piece);
  std::string out;
  // utf8proc maps one character to one; "ß", whose upper case is two
  // letters, is spelled out (other such letters keep utf8proc's form).
  const utf8proc_int32_t upper = utf8proc_toupper(static_cast<utf8proc_int32_t>(c.value));
  if (c.value == U'\u00DF') {
    out = "SS";
  } else {
    kelvo_base::append_utf8(out, static_cast<char32_t>(upper));
  }
  out.append(piece.substr(c.length));
  return out;
}

}  // namespace

bool Theme::matches(std::string_view q) const {
  return kelvo_base::to_ascii_lower(name).find(q) != std::string::npos ||
         kelvo_base::to_ascii_lower(id).find(q) != std::string::npos;
}

std::string display_name(std::string_view id) {
  if (id == "dracula") return "Dracula Dark";
  if (id == "tokyo-night") return "Tokyo Night Dark";
  std::string out;
  std::size_t start = 0;
  // The bound includes the end, so an id ending in a separator gives one last empty piece. Empty
  // pieces are skipped: "solarized--light" becomes "Solarized Light" with a single blank.
  while (start <= id.size()) {
    std::size_t end = id.find_first_of("-_", start);
    if (end == std::string_view::npos) end = id.size();
    const std::string_view piece = id.substr(start, end - start);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      out += piece == "github" ? std::string("GitHub") : piece == "synthwave" ? std::string("SynthWave") : theme_capitalised(piece);
    }
    start = end + 1;
  }
  return out;
}

Themes::Themes(const std::vector<Listed>& listed, const std::string& current, std::vector<std::uint64_t> receivers,
               std::optional<std::filesystem::path> project)
    : receivers_(std::move(receivers)), project_(std::move(project)) {
  themes_.reserve(listed.size());
  for (const Listed& l : listed) themes_.push_back(Theme{l.id, display_name(l.id), l.swatches, l.id == current});
}

// The pointers lead into themes_, so they are valid only while this object lives.
std::vector<const Theme*> Themes::matching(std::string_view q) const {
  std::vector<const Theme*> out;
  for (const Theme& t : themes_) {
    if (q.empty() || t.matches(q)) out.push_back(&t);
  }
  return out;
}

std::size_t Themes::current_index() const {
  for (std::size_t i = 0; i < themes_.size(); ++i) {
    if (themes_[i].current) return i;
  }
  return 0;
}

// An outer none means nothing to send; a value holding none means end the preview. Asking for "a"
// twice gives "a", then nothing.
std::optional<std::optional<std::string>> Themes::preview(std::optional<std::string> id) {
  if (preview_ == id) return std::nullopt;
  preview_ = id;
  return id;
}

std::optional<std::optional<std::string>> Themes::preview_row(std::string_view q, std::size_t row) {
  const std::vector<const Theme*> shown = matching(q);
  // Moving back to the current theme, or having no match at all, ends a running preview.
  if (row >= shown.size() || shown[row]->current) return preview(std::nullopt);
  return preview(shown[row]->id);
}

}  // namespace kelvo_desktop::model::themes
