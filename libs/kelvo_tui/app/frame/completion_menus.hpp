// The menus that open inside the frame while the composer holds a
// completion: the inline "@file" / "$skill" menu above the composer, the
// slash command's preview line above it and the command menu below it, and
// the mention popup below everything. Each is a band of the frame's split,
// so the timeline shrinks to make room.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/completion/inline_completions.hpp"
#include "kelvo_tui/app/frame/layout.hpp"
#include "kelvo_tui/app/mention/model.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app {
class Session;
class TuiApp;
}

namespace kelvo_tui::app::frame {

// A heading and the first 12 matches; empty without a query.
std::vector<kelvo_term::Line> inline_completion_menu(std::optional<InlineCompletionKind> kind,
                                                     const std::vector<InlineCompletionItem>& matches,
                                                     std::size_t selection, const Theme& theme);
// The selected command, collapsed to one line; empty without one.
kelvo_term::Line slash_preview_line(const std::vector<kelvo_protocol::CommandDescriptor>& matches,
                                    std::size_t selection, const Theme& theme);
// A heading and the first 18 commands.
std::vector<kelvo_term::Line> slash_command_menu(const std::vector<kelvo_protocol::CommandDescriptor>& matches,
                                                 std::size_t selection, const Theme& theme);

// What one frame shows of the menus, read once from the application.
struct CompletionMenus {
  std::optional<InlineCompletionKind> inline_kind;
  std::optional<std::vector<InlineCompletionItem>> inline_matches;
  std::optional<std::vector<kelvo_protocol::CommandDescriptor>> slash_matches;
  std::optional<mention::MentionMatchList> mention;
  std::size_t inline_selection = 0;
  std::size_t slash_selection = 0;

  static CompletionMenus read(const Session& app);
  // The rows of the inline menu, slash preview, slash menu and mention bands.
  void set_heights(BandHeights& heights) const;
  void render(const FrameLayout& layout, kelvo_term::Buffer& buf, const Theme& theme) const;
};

}  // namespace kelvo_tui::app::frame
