// Attached files that are not images travel inside the prompt text: the
// typed text, "\n\nAttached files (JSON):\n" and a compact JSON array of
// {"name","encoding","content"}. The server, the thread store and every
// client then see one plain text prompt.
//
//   std::string sent = file_context::with_files("fix this", attachments);
//   file_context::display(sent);  // "fix this\nattached file: a.rs"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_tui/app/attachments.hpp"

namespace kelvo_tui::app::file_context {

inline constexpr std::string_view kSeparator = "\n\nAttached files (JSON):\n";

enum class Encoding : std::uint8_t { Utf8, Base64 };
constexpr auto json_enum(kelvo_base::JsonTag<Encoding>) {
  return kelvo_base::enum_names<Encoding>("Encoding", {{Encoding::Utf8, "utf8"}, {Encoding::Base64, "base64"}});
}

struct Document {
  std::string name;
  Encoding encoding = Encoding::Utf8;
  std::string content;
  friend bool operator==(const Document&, const Document&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Document>) {
  using kelvo_base::field;
  return kelvo_base::record<Document>("Document", field("name", &Document::name),
                                      field("encoding", &Document::encoding), field("content", &Document::content));
}

// The typed text with the context of every non-image file attachment, or
// the typed text alone when there is none. Throws kelvo_base::Error with
// the system's text for a file that cannot be read, or "{name} is larger
// than 10485760 bytes".
std::string with_files(std::string_view typed, const std::vector<PromptAttachment>& attachments);

struct Split {
  std::string text;
  std::vector<Document> documents;  // never empty
};
// The context after the last separator, when it is exactly a non-empty
// array of documents with plain file names; else nothing.
std::optional<Split> split(std::string_view prompt);

// The prompt with its context shown as "attached file{s}: {names}".
std::string display(std::string_view prompt);

struct Edited {
  std::string text;
  std::vector<PromptAttachment> attachments;
};
// The typed text and one stored file attachment per document (written
// under the stored attachments folder). Throws kelvo_base::Error when a
// document cannot be decoded or stored.
Edited edit(std::string_view prompt, const kelvo_config::EnvLookup& env = kelvo_config::process_env());

}  // namespace kelvo_tui::app::file_context
