/*
 * Decides whether a paste becomes image attachments or typed text. Session::handle_paste first
 * gives way to whatever else holds the input, then hands the text to image_attachments_from_paste,
 * which cuts it into words with split_paste_words and turns each into a path. A single word that
 * does not fit empties the whole result, and the text then goes into the composer unchanged.
 */
#include "kelvo_tui/app/paste.hpp"

#include <algorithm>
#include <cstdlib>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict: a "%" needs two hexadecimal digits, and the result must be UTF-8.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" at the end fails, while "%41" gives 4 * 16 + 1 =
    // 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked on the joined bytes, because one character may span several escapes: "%C3%A9" is valid
  // only as a pair.
  if (!kelvo_base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// True for "./a.png" and "../a.png" but not for ".a.png", whose first component is an ordinary
// name.
bool starts_with_dot_component(const std::filesystem::path& relative) {
  auto first = relative.begin();
  return first != relative.end() && (*first == "." || *first == "..");
}

}  // namespace

std::vector<std::string> split_paste_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  std::size_t at = 0;
  const auto next_char = [&](std::size_t pos) { return kelvo_base::decode_utf8(text, pos); };
  while (at < text.size()) {
    kelvo_base::Utf8Char c = next_char(at);
    std::string_view bytes = text.substr(at, c.length);
    // Tested before the quote state, so escapes also work inside single quotes, unlike in a POSIX
    // shell.
    if (c.value == '\\' && c.valid) {
      if (at + 1 >= text.size()) {
        word += '\\';
        break;
      }
      const kelvo_base::Utf8Char after = next_char(at + 1);
      if (after.valid && (kelvo_base::is_whitespace(after.value) || after.value == '"' || after.value == '\'' ||
                          after.value == '\\')) {
        word += text.substr(at + 1, after.length);
        at += 1 + after.length;
        continue;
      }
      // Before any other character the backslash stays, and that character
      // is read as if it came next.
      word += '\\';
      at += 1;
      continue;
    }
    at += c.length;
    if (quote != 0) {
      // Only the kind of quote that opened a group closes it, so an apostrophe survives inside
      // double quotes. An unclosed group runs to the end of the text.
      if (c.valid && c.value == static_cast<char32_t>(quote)) {
        quote = 0;
      } else {
        word += bytes;
      }
      continue;
    }
    if (c.valid && (c.value == '"' || c.value == '\'')) {
      quote = static_cast<char>(c.value);
    } else if (c.valid && kelvo_base::is_whitespace(c.value)) {
      // Runs of white space and empty quote pairs yield no words.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += bytes;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<std::vector<PromptAttachment>> image_attachments_from_paste(
    std::string_view text, const std::optional<std::filesystem::path>& project, const std::optional<std::string>& home) {
  const std::vector<std::string> words = split_paste_words(kelvo_base::trim(text));
  if (words.empty()) return std::nullopt;
  std::vector<PromptAttachment> out;
  for (const std::string& word : words) {
    std::filesystem::path path;
    if (word.size() >= 7 && word.starts_with("file://")) {
      std::optional<std::string> decoded = percent_decode(std::string_view(word).substr(7));
      if (!decoded) return std::nullopt;
      path = *decoded;
    } else if (word.starts_with("~/") && home) {
      path = std::filesystem::path(*home) / word.substr(2);
    } else {
      path = word;
    }
    if (!is_image_path(path)) return std::nullopt;
    if (path.is_relative()) {
      if (!project) return std::nullopt;
      const std::filesystem::path joined = *project / path;
      std::error_code ignored;
      // A bare "logo.png" may be ordinary prose, so it must exist in the project; "./logo.png"
      // counts as a path even when the file is missing. A failed lookup counts as not found
      // instead of throwing.
      if (!std::filesystem::exists(joined, ignored) && !starts_with_dot_component(path)) return std::nullopt;
      path = joined;
    }
    PromptAttachment attachment = PromptAttachment::file(std::move(path));
    if (std::find(out.begin(), out.end(), attachment) == out.end()) out.push_back(std::move(attachment));
  }
  return out;
}

void Session::handle_paste(std::string text) {
  if (source_copy_active()) return;
  // An overlay holds the screen: what was pasted was not meant for the composer.
  if (tool_detail || timeline.tool_detail() || agent_activity.visible || confirm_dialog) return;
  // The provider popup takes a pasted key or window; a filter is typed.
  if (provider_menu_open) {
    paste_into_provider_popup(text);
    return;
  }
  std::optional<std::string> home;
  if (const char* value = std::getenv("HOME")) home = value;
  std::optional<std::vector<PromptAttachment>> images = image_attachments_from_paste(text, project_root.local_dir(), home);
  if (!images) {
    composer.insert_text(text);
    slash_selection = 0;
    return;
  }
  std::size_t added = 0;
  for (PromptAttachment& attachment : *images) {
    // Repeats within the paste are already gone; this skips images attached earlier. If all are
    // repeats, added stays 0 and the paste leaves neither text nor an event.
    if (std::find(attachments.begin(), attachments.end(), attachment) != attachments.end()) continue;
    attachments.push_back(std::move(attachment));
    ++added;
  }
  if (added > 0) push_event("attached " + std::to_string(added) + " image" + (added == 1 ? "" : "s"));
}

}  // namespace kelvo_tui::app
