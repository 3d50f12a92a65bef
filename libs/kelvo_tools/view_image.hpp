// Images for the model: recognising PNG, JPEG, GIF and WebP by their first
// bytes, and the result that carries an image as a base64 data URL under
// "__view_image" in its metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/tool_spec.hpp"

namespace kelvo_tools {

inline constexpr std::uint64_t kViewImageMaxBytes = 10485760;

std::optional<std::string> detect_image_mime(std::string_view bytes);

// The image result, or the error result of an image over the size limit.
kelvo_api::tools::ToolResult build_image_tool_result(const kelvo_api::tools::ToolCall& call,
                                                     const std::string& display_path, std::string_view bytes,
                                                     const std::string& mime);

}  // namespace kelvo_tools
