// Images as files with stable paths.
//
// Data URLs (pasted or recorded images) are decoded into a private temporary
// folder that lives as long as its StoredImages. Attachments and clipboard
// images go to a content-addressed cache under the configuration directory,
// "desktop/attachments/<hash>/<file name>", where <hash> is the SHA-256 of
// the bytes in URL-safe Base64 without padding: the same content under the
// same name always lands at the same path and is stored once.
//
//   StoredImages images;
//   if (auto path = images.materialize("data:image/png;base64,iVBORw0KGgo="))
//     show(*path);  // <tmp>/image-<hash of the Base64 text>.png
//   auto cached = stored_images::cache_attachment("/home/u/shot.png");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_config/env.hpp"

namespace kelvo_tui::app {

class StoredImages {
 public:
  StoredImages() = default;
  StoredImages(StoredImages&& other) noexcept;
  StoredImages& operator=(StoredImages&& other) noexcept;
  StoredImages(const StoredImages&) = delete;
  StoredImages& operator=(const StoredImages&) = delete;
  // Deletes the temporary folder and everything in it.
  ~StoredImages();

  // The decoded image of a "data:image/<subtype>;base64,<payload>" URL as a
  // file in the temporary folder, named "image-<hash>.<extension>" after the
  // payload text. Nothing for an unsupported subtype, Base64 that is not
  // canonical, or any failure on disk.
  std::optional<std::filesystem::path> materialize(std::string_view data_url);

  // The temporary folder, once created (0700).
  const std::optional<std::filesystem::path>& folder() const { return folder_; }

 private:
  void remove_folder() noexcept;

  std::optional<std::filesystem::path> folder_;
};

namespace stored_images {

// "<configuration directory>/desktop/attachments".
std::filesystem::path attachment_cache_dir(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// Materializes the URL into a fresh store, caches the result with
// cache_attachment and drops the store. Nothing on any failure.
std::optional<std::filesystem::path> cache_inline(std::string_view data_url,
                                                  const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// The cached copy of a regular file. Throws kelvo_base::Error "Missing
// attachment filename", "Expected a regular file", or the failed step's
// I/O error; a failure leaves no partial file under the final name.
std::filesystem::path cache_attachment(const std::filesystem::path& path,
                                       const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// Stores clipboard image bytes as "Clipboard.<extension>". Throws
// kelvo_base::Error "Invalid clipboard image" for empty bytes or an extension
// with anything but ASCII letters and digits (an empty one is fine), or the
// failed step's I/O error.
std::filesystem::path cache_clipboard_image(std::string_view extension, std::string_view bytes,
                                            const kelvo_config::EnvLookup& env = kelvo_config::process_env());

}  // namespace stored_images
}  // namespace kelvo_tui::app
