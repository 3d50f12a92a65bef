/*
 * Turns a prompt's attachments into image inputs and a summary line, and reads attached files
 * under a size limit. Whether a path is an image is decided from its name alone, through one
 * extension table that also supplies the MIME type of the data URL; the bytes are not inspected.
 * Image files are read when image_inputs_from_attachments is called, so one that has vanished
 * since it was attached surfaces there as an exception. No state is kept between calls.
 */
#include "kelvo_tui/app/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"

namespace kelvo_tui::app {

namespace {

struct ImageType {
  std::string_view extension;
  std::string_view mime;
};
// Extensions must be lowercase and without the dot, because image_type lowercases the extension
// and strips its dot before comparing.
constexpr ImageType kImageTypes[] = {
    {"png", "image/png"},   {"jpg", "image/jpeg"},     {"gif", "image/gif"},   {"bmp", "image/bmp"},
    {"tif", "image/tiff"},  {"svg", "image/svg+xml"},  {"jpeg", "image/jpeg"}, {"webp", "image/webp"},
    {"tiff", "image/tiff"}, {"heic", "image/heic"},    {"heif", "image/heif"}, {"avif", "image/avif"},
};

// The last component's name, trailing separators and "." ignored; none
// for a path that ends in ".." or is only a root.
std::optional<std::string> file_name_of(const std::filesystem::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path.relative_path()) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    last = std::move(text);
  }
  // Tested after the loop, since only the final component matters: "a/../b.png" still yields
  // "b.png", while "a/.." and "a/../" yield nothing.
  if (last == "..") return std::nullopt;
  return last;
}

const ImageType* image_type(const std::filesystem::path& path) {
  const std::optional<std::string> name = file_name_of(path);
  if (!name) return nullptr;
  const std::string ext = std::filesystem::path(*name).extension().string();
  // "photo" has the extension "" and "photo." has ".", so both stop here and substr(1) below
  // always has a letter to keep. A file named just ".png" has no extension by std::filesystem's
  // rules and is not an image.
  if (ext.size() < 2 || !kelvo_base::is_valid_utf8(ext)) return nullptr;
  const std::string lower = kelvo_base::to_ascii_lower(std::string_view(ext).substr(1));
  for (const ImageType& type : kImageTypes) {
    if (type.extension == lower) return &type;
  }
  return nullptr;
}

// The components that make a path what it is: no empty ones from repeated
// or trailing separators, no "." after the first.
std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    std::string text = part.string();
    // A leading "." is kept, so "./a.png" and "a.png" compare as different, while "x/./a.png" and
    // "x//a.png" both equal "x/a.png".
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

std::string PromptAttachment::label() const {
  if (kind == Kind::Image) return "Saved image";
  if (std::optional<std::string> name = file_name_of(path); name && kelvo_base::is_valid_utf8(*name)) return *name;
  return kelvo_base::from_utf8_lossy(path.string());
}

bool PromptAttachment::is_image() const { return kind == Kind::Image || is_image_path(path); }

bool operator==(const PromptAttachment& a, const PromptAttachment& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == PromptAttachment::Kind::Image) return a.image_url == b.image_url;
  return path_components(a.path) == path_components(b.path);
}

bool is_image_path(const std::filesystem::path& path) { return image_type(path) != nullptr; }

std::string mime_type_for_image_path(const std::filesystem::path& path) {
  const ImageType* type = image_type(path);
  return type ? std::string(type->mime) : std::string("application/octet-stream");
}

std::string read_attachment_file(const std::filesystem::path& path, std::string_view name) {
  // Non-blocking, so that a named pipe cannot hang the UI in open.
  kelvo_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw kelvo_base::Error(system_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw kelvo_base::Error(system_text(errno));
  // Opening a directory read-only succeeds, so it has to be caught here to get the system's own
  // message.
  if (S_ISDIR(info.st_mode)) throw kelvo_base::Error(system_text(EISDIR));
  // Pipes and devices stop here; for them st_size would say nothing about how much a read could
  // return.
  if (!S_ISREG(info.st_mode)) throw kelvo_base::Error("not a regular file");
  // The size is checked before reading and again while reading, so that a
  // growing file cannot make the prompt unbounded.
  const std::string too_large = std::string(name) + " is larger than " + std::to_string(kMaxAttachmentBytes) + " bytes";
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxAttachmentBytes) throw kelvo_base::Error(too_large);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw kelvo_base::Error(system_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file of exactly the limit passes. One that grows is dropped after at most one extra
    // buffer, 65536 bytes past the limit.
    if (bytes.size() > kMaxAttachmentBytes) throw kelvo_base::Error(too_large);
  }
  return bytes;
}

std::vector<kelvo_api::transcript::InputImage> image_inputs_from_attachments(
    const std::vector<PromptAttachment>& attachments) {
  std::vector<kelvo_api::transcript::InputImage> out;
  for (const PromptAttachment& attachment : attachments) {
    // Other files are skipped, so the result can be shorter than the attachments and positions in
    // the two lists need not match.
    if (!attachment.is_image()) continue;
    if (attachment.kind == PromptAttachment::Kind::Image) {
      out.push_back({attachment.image_url});
      continue;
    }
    const std::string shown = attachment.path.string();
    std::string bytes;
    try {
      bytes = read_attachment_file(attachment.path, shown);
    } catch (const kelvo_base::Error& error) {
      // For a path "a.png", "not a regular file" becomes "a.png: not a regular file", while "a.png
      // is larger than ..." passes through without a second name.
      const std::string text = error.what();
      // The size message already names the file.
      throw kelvo_base::Error(text.starts_with(shown + " is larger") ? text : shown + ": " + text);
    }
    out.push_back({"data:" + mime_type_for_image_path(attachment.path) + ";base64," + kelvo_base::base64_encode(bytes)});
  }
  return out;
}

std::string transcript_message_with_image_attachments(std::string_view typed,
                                                      const std::vector<PromptAttachment>& attachments) {
  if (attachments.empty()) return std::string(typed);
  std::vector<std::string> labels;
  bool all_images = true;
  for (const PromptAttachment& attachment : attachments) {
    labels.push_back(attachment.label());
    // One file that is not an image changes the word for the whole list: a.png with notes.txt
    // gives "attached files: a.png, notes.txt".
    all_images = all_images && attachment.is_image();
  }
  const std::string summary = std::string("attached ") + (all_images ? "image" : "file") +
                              (attachments.size() == 1 ? "" : "s") + ": " + kelvo_base::join(labels, ", ");
  if (typed.empty()) return summary;
  return std::string(typed) + "\n" + summary;
}

}  // namespace kelvo_tui::app
