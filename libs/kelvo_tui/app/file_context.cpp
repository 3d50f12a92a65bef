/*
 * Packs non-image attachments into the prompt string and takes them out again. with_files appends
 * the separator and a JSON array to the typed text, and split finds and checks that tail. display
 * and edit both build on split: one shortens the documents to their names, the other writes them
 * to disk as attachments again. Nothing but the string links the two directions, so a change to
 * the separator or to Document's fields also affects how earlier prompts are read.
 */
#include "kelvo_tui/app/file_context.hpp"

#include <stdlib.h>

#include <fstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/stored_images.hpp"

namespace kelvo_tui::app::file_context {

namespace {

// A name that is one path component: no separators, not "." or "..".
bool plain_file_name(const std::string& name) {
  // edit joins this name to its scratch folder, so a separator or ".." would lead out of that
  // folder. A NUL is refused because a system path ends at it.
  if (name.empty() || name == "." || name == ".." || !kelvo_base::is_valid_utf8(name)) return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// A private folder removed on every path out.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-attach-XXXXXX").string();
    // mkdtemp replaces the X's inside the string it is given, so path_ can take the pattern only
    // after the call.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw kelvo_base::Error(std::error_code(errno, std::system_category()).message());
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    // File system errors are dropped instead of thrown, because this destructor may run while an
    // exception from edit is unwinding.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, or while the other object still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::string with_files(std::string_view typed, const std::vector<PromptAttachment>& attachments) {
  std::vector<Document> documents;
  for (const PromptAttachment& attachment : attachments) {
    if (attachment.kind != PromptAttachment::Kind::File || is_image_path(attachment.path)) continue;
    Document document;
    document.name = attachment.label();
    std::string bytes = read_attachment_file(attachment.path, document.name);
    // Bytes that are not valid UTF-8, or that hold a NUL, travel as Base64: "a", NUL, "b" becomes
    // "YQBi". Other content keeps the default Utf8 encoding and stays readable in the prompt.
    if (kelvo_base::is_valid_utf8(bytes) && bytes.find('\0') == std::string::npos) {
      document.content = std::move(bytes);
    } else {
      document.encoding = Encoding::Base64;
      document.content = kelvo_base::base64_encode(bytes);
    }
    documents.push_back(std::move(document));
  }
  if (documents.empty()) return std::string(typed);
  return std::string(typed) + std::string(kSeparator) + kelvo_base::to_json_string(documents);
}

std::optional<Split> split(std::string_view prompt) {
  // JSON escapes newlines within strings, so a document's content cannot hold the raw separator.
  // The last match therefore starts the array even when the typed text contains the separator
  // itself.
  const std::size_t at = prompt.rfind(kSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  Split out;
  try {
    out.documents = kelvo_base::from_json_text<std::vector<Document>>(prompt.substr(at + kSeparator.size()));
  } catch (const std::exception&) {
    // a tail that does not read is no attachment list
    return std::nullopt;
  }
  if (out.documents.empty()) return std::nullopt;
  for (const Document& document : out.documents) {
    // One unusable name rejects the whole list, and the callers then treat the prompt as plain
    // text.
    if (!plain_file_name(document.name)) return std::nullopt;
  }
  out.text = std::string(prompt.substr(0, at));
  return out;
}

std::string display(std::string_view prompt) {
  std::optional<Split> found = split(prompt);
  if (!found) return std::string(prompt);
  std::vector<std::string> names;
  for (const Document& document : found->documents) names.push_back(document.name);
  // Without typed text there is no leading newline: two documents alone give "attached files:
  // a.rs, b.rs".
  return (found->text.empty() ? std::string() : found->text + "\n") + "attached file" +
         (names.size() == 1 ? "" : "s") + ": " + kelvo_base::join(names, ", ");
}

Edited edit(std::string_view prompt, const kelvo_config::EnvLookup& env) {
  std::optional<Split> found = split(prompt);
  if (!found) return Edited{std::string(prompt), {}};
  // The files written here last only until edit returns or throws, so each one goes through
  // cache_attachment inside the loop.
  ScratchFolder scratch;
  Edited out;
  out.text = std::move(found->text);
  for (const Document& document : found->documents) {
    std::string bytes = document.encoding == Encoding::Base64 ? kelvo_base::base64_decode(document.content)
                                                              : document.content;
    const std::filesystem::path file = scratch.path() / document.name;
    {
      std::ofstream stream(file, std::ios::binary | std::ios::trunc);
      stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Flushing first makes a failed buffered write visible to the check below, which also
      // catches a failed open. The inner scope then closes the file before its path is passed on.
      stream.flush();
      if (!stream) throw kelvo_base::Error("failed to write " + file.string());
    }
    out.attachments.push_back(PromptAttachment::file(stored_images::cache_attachment(file, env)));
  }
  return out;
}

}  // namespace kelvo_tui::app::file_context
