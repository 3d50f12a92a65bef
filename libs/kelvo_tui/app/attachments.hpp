// What a prompt carries besides its text: attached files and inline saved
// images, and the image inputs, labels and summary line made from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/transcript.hpp"

namespace kelvo_tui::app {

// The largest file a prompt may carry, attached or as an image: it is read
// whole and sent inline with the prompt.
inline constexpr std::uintmax_t kMaxAttachmentBytes = 10 * 1024 * 1024;

struct PromptAttachment {
  enum class Kind : std::uint8_t { File, Image };
  Kind kind = Kind::File;
  std::filesystem::path path;  // File
  std::string image_url;       // Image: a data URL or the stored image's URL

  static PromptAttachment file(std::filesystem::path path) { return {Kind::File, std::move(path), {}}; }
  static PromptAttachment image(std::string url) { return {Kind::Image, {}, std::move(url)}; }

  // "Saved image" for an inline image; else the file name, or the whole path
  // when it has none or the name is not UTF-8.
  std::string label() const;
  bool is_image() const;
  // Files compare by path component (repeated and trailing separators and
  // inner "." do not count); images by URL bytes.
  friend bool operator==(const PromptAttachment& a, const PromptAttachment& b);
};

// An extension (after the file name's last dot) among png, jpg, gif, bmp,
// tif, svg, jpeg, webp, tiff, heic, heif, avif, in any ASCII case.
bool is_image_path(const std::filesystem::path& path);
// "image/png" and so on; "application/octet-stream" for anything else.
std::string mime_type_for_image_path(const std::filesystem::path& path);

// One input per image attachment, in order: an inline image's URL, or an
// image file read whole as a Base64 data URL. Throws kelvo_base::Error
// "{path}: {system error}" when a file cannot be read, or "{path} is larger
// than 10485760 bytes".
std::vector<kelvo_api::transcript::InputImage> image_inputs_from_attachments(
    const std::vector<PromptAttachment>& attachments);

// The typed text, and on a line of its own "attached {kind}{s}: {labels}"
// when there are attachments (kind "image" while every one is an image).
std::string transcript_message_with_image_attachments(std::string_view typed,
                                                      const std::vector<PromptAttachment>& attachments);

// The bytes of a regular file of at most kMaxAttachmentBytes. Throws
// kelvo_base::Error with the system's text, or "{name} is larger than
// 10485760 bytes" (`name` is what the message calls the file).
std::string read_attachment_file(const std::filesystem::path& path, std::string_view name);

}  // namespace kelvo_tui::app
