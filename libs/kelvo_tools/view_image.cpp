/*
 * Reads an image file through the backend and returns it to the model as a base64 data URL in the
 * result's metadata. `view` checks the size, then recognises the format from the bytes, so a
 * file's extension plays no part, and `build_image_tool_result` assembles the answer. Oversized
 * and unrecognised files come back as error results, while an empty path throws.
 */
#include "kelvo_tools/view_image.hpp"

#include "kelvo_base/text.hpp"
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace kelvo_tools {

namespace tools = kelvo_api::tools;
using kelvo_base::Json;

// Matches leading signatures; `substr(0, n)` clamps, so short input simply fails to match. nullopt
// means none of the four formats.
std::optional<std::string> detect_image_mime(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  if (b.size() >= 8 && starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.size() >= 3 && starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 6 && (starts("GIF87a") || starts("GIF89a"))) return "image/gif";
  // RIFF is a container used by other formats too, so the tag at bytes 8 to 11 decides; bytes 4 to
  // 7 are skipped. The size test must come first, because `substr(8, 4)` throws on fewer than 8
  // bytes.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

namespace {

tools::ToolResult too_large(const tools::ToolCall& call, const std::string& path, std::uint64_t size) {
  return files::result(call,
                       "image " + path + " is " + std::to_string(size) + " bytes, over the " +
                           std::to_string(kViewImageMaxBytes) + " byte view_image limit",
                       Json{{"path", path}}, true);
}

}  // namespace

tools::ToolResult build_image_tool_result(const tools::ToolCall& call, const std::string& display_path,
                                          std::string_view bytes, const std::string& mime) {
  // Tested here as well as in `view`, since this function can be called directly. Exactly 10485760
  // bytes pass; one more is refused.
  if (bytes.size() > kViewImageMaxBytes) return too_large(call, display_path, bytes.size());
  // Base64 turns 3 bytes into 4 characters, so an image at the limit becomes 13981016 characters
  // plus the prefix.
  std::string url = "data:" + mime + ";base64," + kelvo_base::base64_encode(bytes);
  std::string output = "Viewing image " + display_path + " (" + mime + ", " + std::to_string(bytes.size()) +
                       " bytes). The image is attached below.";
  // The data URL goes into the metadata alone; the output text stays one short sentence.
  Json metadata{{"path", display_path},
                {"mime_type", mime},
                {"byte_size", static_cast<std::uint64_t>(bytes.size())},
                {"__view_image", Json{{"image_url", std::move(url)}, {"detail", "auto"}}}};
  return files::result(call, std::move(output), std::move(metadata), false);
}

namespace {

struct ViewImageArgs {
  std::string path;
};
constexpr auto json_record(kelvo_base::JsonTag<ViewImageArgs>) {
  return kelvo_base::record<ViewImageArgs>("ViewImageArgs", kelvo_base::field("path", &ViewImageArgs::path));
}

// Passed by value into the coroutine, whose frame then owns the workspace copy and a share of the
// backend across suspensions.
struct ViewState {
  Workspace workspace;
  std::shared_ptr<WorkspaceBackend> backend;
};

kelvo_base::Task<tools::ToolResult> view(ViewState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_workspace();
  auto args = files::parse<ViewImageArgs>(call);
  if (args.path.empty()) throw kelvo_base::Error("path is required");
  // A backend supplied by the call's context is preferred; the one given at registration is the
  // fallback.
  auto backend = backend_from_context_or_fallback(context, state.workspace, state.backend);
  FileText file = co_await backend->read_bytes(args.path);
  // Comes before format detection, so an oversized file of an unknown format is reported as too
  // large.
  if (file.text.size() > kViewImageMaxBytes) co_return too_large(call, file.display_path, file.text.size());
  auto mime = detect_image_mime(file.text);
  if (!mime) {
    co_return files::result(call,
                            file.display_path + " is not a supported image (expected png, jpeg, gif, or webp bytes)",
                            Json{{"path", file.display_path}}, true);
  }
  co_return build_image_tool_result(call, file.display_path, file.text, *mime);
}

}  // namespace

namespace view_image {

void register_tools(tools::ToolRegistry& registry, const Workspace& workspace,
                    const std::shared_ptr<WorkspaceBackend>& backend) {
  ViewState state{workspace, backend};
  Json properties{{"path", Json{{"type", "string"}, {"description", "Path to the image file to view."}}}};
  auto spec = make_spec(
      "view_image",
      "View an image file (png, jpeg, gif, or webp) so you can see its contents. Provide the path to a local image "
      "and it is attached to the conversation as an image you can inspect. Relative paths resolve from the workspace "
      "root; `user://` maps to $HOME and `workspace://` maps to the workspace root.",
      object_schema(std::move(properties), {"path"}));
  registry.register_tool(std::make_shared<FunctionTool>(
      std::move(spec), kExclusiveMode, [state](tools::ToolCall call, tools::ToolExecutionContext context) {
        return view(state, std::move(call), std::move(context));
      }));
}

}  // namespace view_image

}  // namespace kelvo_tools
