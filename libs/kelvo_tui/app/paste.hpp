// A paste made only of references to image files (plain, quoted or
// backslash-escaped paths, "~/" paths and file URLs) attaches the images
// instead of typing their names.
//
//   image_attachments_from_paste("'/tmp/a b.png' /tmp/c.JPG", std::nullopt, home);
//   // two file attachments: "/tmp/a b.png" and "/tmp/c.JPG"
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_tui/app/attachments.hpp"

namespace kelvo_tui::app {

// The words of a paste with shell-like quoting: quotes group and are
// dropped, a backslash escapes white space, quotes and itself (before any
// other character it stays, as in a Windows path).
std::vector<std::string> split_paste_words(std::string_view text);

// One file attachment per distinct image that the paste names, when every
// word names an image; else none. Relative names resolve in `project`
// (none for a remote project: they stay text); `home` expands "~/".
std::optional<std::vector<PromptAttachment>> image_attachments_from_paste(
    std::string_view text, const std::optional<std::filesystem::path>& project, const std::optional<std::string>& home);

}  // namespace kelvo_tui::app
