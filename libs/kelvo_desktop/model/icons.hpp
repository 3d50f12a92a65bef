// The window's 58 line icons: small SVG documents on a 24 x 24 grid drawn
// with a black stroke that the element layer tints, each with the edge
// length it is drawn at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_desktop::model {

enum class Icon : std::uint8_t {
  Minus,
  Square,
  Restore,
  Plus,
  Close,
  Folder,
  Branch,
  Thread,
  Package,
  Terminal,
  History,
  SplitRight,
  SplitDown,
  Expand,
  Collapse,
  Sidebar,
  SidebarOpen,
  Refresh,
  Bookmark,
  BookmarkFilled,
  Bookmarks,
  Command,
  Palette,
  Shield,
  Help,
  Microphone,
  Stop,
  ArrowUp,
  QueueAdd,
  ListArrow,
  Enter,
  More,
  Pencil,
  Pin,
  Fork,
  Copy,
  Archive,
  FolderMove,
  FolderRemove,
  External,
  ChevronLeft,
  Parent,
  ArrowDown,
  Grip,
  Trash,
  Steer,
  Bolt,
  ChevronDown,
  ChevronRight,
  Waveform,
  Search,
  Check,
  Model,
  Stack,
  Mention,
  File,
  Code,
  Next,
};
inline constexpr std::size_t kIconCount = 58;

std::string_view icon_name(Icon icon);
std::optional<Icon> icon_named(std::string_view name);
// The drawn square's edge in pixels (16 unless the icon says otherwise).
float icon_size(Icon icon);
// The SVG document; the same text for icons that share a drawing.
std::string_view icon_svg(Icon icon);

}  // namespace kelvo_desktop::model
