// Which image files a timeline item previews, and where the thread's files
// live: a finished tool call that viewed, attached or generated an image
// names its files in its arguments or its result.
//
//   auto origin = ImageOrigin::from_thread(thread);
//   for (auto& path : tool_image_paths(origin, "tools.view_image", R"({"path":"shot.png"})", std::nullopt)) ...
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_protocol {
struct Thread;
}

namespace kelvo_tui::app::media {

struct ImageOrigin {
  // The thread works in this local folder; relative paths resolve against it.
  struct LocalFolder {
    std::filesystem::path path;
    friend bool operator==(const LocalFolder&, const LocalFolder&) = default;
  };
  // The thread runs on a remote runner; its relative paths mean nothing here.
  struct Runner {
    friend bool operator==(const Runner&, const Runner&) = default;
  };
  // The thread's working folder is relative.
  struct Unresolved {
    friend bool operator==(const Unresolved&, const Unresolved&) = default;
  };
  std::variant<LocalFolder, Runner, Unresolved> where;

  static ImageOrigin from_thread(const kelvo_protocol::Thread& thread);
  // From a working folder alone (no runner binding).
  static ImageOrigin from_cwd(const std::filesystem::path& cwd);
  friend bool operator==(const ImageOrigin&, const ImageOrigin&) = default;
};

// The image files a finished tool call names; empty without an origin.
std::vector<std::filesystem::path> tool_image_paths(const std::optional<ImageOrigin>& origin, std::string_view tool_name,
                                                    std::string_view arguments, const std::optional<std::string>& result);

// Appends the absolute "thumbnail_path" and "store_path" members found in a
// media tool's result, at most 6 levels below it.
void collect_artifact_paths(const kelvo_base::Json& value, std::vector<std::filesystem::path>& out, unsigned depth);

}  // namespace kelvo_tui::app::media
