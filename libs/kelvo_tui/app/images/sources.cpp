/*
 * Works out which local image files a finished tool call refers to. It only parses text and never
 * touches the disk, so a returned path may not exist. The last part of the tool's name picks the
 * route: a view call names its file in the arguments, while a media call has its JSON result
 * searched recursively. Bad JSON, URLs and missing members simply yield no path.
 */
#include "kelvo_tui/app/images/sources.hpp"

#include "kelvo_protocol/thread.hpp"

namespace kelvo_tui::app::media {
namespace {

// "tools.view_image" and "a/view_image" both become "view_image"; a name ending in a separator
// becomes empty and matches no tool.
std::string_view short_name(std::string_view name) {
  const std::size_t cut = name.find_last_of("/.");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::optional<kelvo_base::Json> parse(std::string_view text) {
  try {
    return kelvo_base::parse_json(text);
  } catch (const std::exception&) {
    // not JSON: none
    return std::nullopt;
  }
}

// A relative path is dropped, as there is no folder here to resolve it against.
void push_absolute(const kelvo_base::Json& object, std::string_view key, std::vector<std::filesystem::path>& out) {
  const kelvo_base::Json* member = object.find(key);
  const std::string* text = member ? member->if_string() : nullptr;
  if (text == nullptr || text->find("://") != std::string::npos) return;
  std::filesystem::path path(*text);
  if (path.is_absolute()) out.push_back(std::move(path));
}

}  // namespace

// The runner is checked first: with one bound, even an absolute cwd gives no LocalFolder.
ImageOrigin ImageOrigin::from_thread(const kelvo_protocol::Thread& thread) {
  if (thread.runner) return ImageOrigin{Runner{}};
  return from_cwd(thread.cwd);
}

ImageOrigin ImageOrigin::from_cwd(const std::filesystem::path& cwd) {
  if (cwd.is_absolute()) return ImageOrigin{LocalFolder{cwd}};
  return ImageOrigin{Unresolved{}};
}

void collect_artifact_paths(const kelvo_base::Json& value, std::vector<std::filesystem::path>& out, unsigned depth) {
  // Counting from 0, depths 0 to 6 are read and depth 7 ends the descent. Arrays use up a level
  // too: in {"artifacts":[{}]} the inner object is at depth 2.
  if (depth + 1 == 8) return;
  if (const auto* array = value.if_array()) {
    for (const kelvo_base::Json& element : *array) collect_artifact_paths(element, out, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  push_absolute(value, "thumbnail_path", out);
  push_absolute(value, "store_path", out);
  static constexpr std::string_view kNested[] = {"artifact", "artifacts",      "media",          "result",
                                                 "data",     "mediaArtifacts", "mediaGeneration", "outputs"};
  for (std::string_view key : kNested) {
    if (const kelvo_base::Json* member = value.find(key)) collect_artifact_paths(*member, out, depth + 1);
  }
}

std::vector<std::filesystem::path> tool_image_paths(const std::optional<ImageOrigin>& origin, std::string_view tool_name,
                                                    std::string_view arguments, const std::optional<std::string>& result) {
  std::vector<std::filesystem::path> out;
  if (!origin) return out;
  const std::string_view name = short_name(tool_name);
  if (name == "view_image") {
    const auto* folder = std::get_if<ImageOrigin::LocalFolder>(&origin->where);
    std::optional<kelvo_base::Json> args = parse(arguments);
    const kelvo_base::Json* member = args && args->is_object() ? args->find("path") : nullptr;
    const std::string* text = member ? member->if_string() : nullptr;
    // Even an absolute path needs a LocalFolder origin. With the folder /work, "shot.png" becomes
    // /work/shot.png.
    if (text == nullptr || text->empty() || text->find("://") != std::string::npos || folder == nullptr) return out;
    std::filesystem::path path(*text);
    out.push_back(path.is_absolute() ? std::move(path) : folder->path / path);
  } else if (name == "media_attach" || name == "media_generate_image") {
    if (!result) return out;
    if (std::optional<kelvo_base::Json> parsed = parse(*result)) collect_artifact_paths(*parsed, out, 0);
  }
  return out;
}

}  // namespace kelvo_tui::app::media
