// The confirm dialog and the user-input dialog: centred boxes with a drop
// shadow, the theme's border and a title, over the frame. The approval
// prompt's text ("Run `shell`?", the command and its folder) is written here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app::frame {

// The texts of one confirm dialog.
struct DialogCopy {
  std::string title;          // in the border
  std::string context;        // first row
  std::string heading;        // the question
  std::string body;           // wrapped explanation
  std::string confirm_label;  // what "Yes" means
};
DialogCopy dialog_copy(const ConfirmDialogState& dialog);

// What a tool approval lets run, made once for every front end, each of
// which lays it out: the reason, who asks and which MCP tool, the command's
// lines, its folder, then the files, the arguments and the change (its
// first lines). Values are display-safe; labels end in ": ".
struct ApprovalFacts {
  struct Fact {
    std::string_view label;
    std::string value;
  };
  std::string reason;
  std::vector<Fact> head;
  std::vector<std::string> command;  // the command's lines; empty without one
  std::optional<Fact> folder;
  std::vector<Fact> rest;
  std::vector<std::string> diff;     // the change's first lines
  bool diff_cut = false;             // the change goes on past them
};
ApprovalFacts approval_facts(const ConfirmDialogState& dialog);

// The keys a confirmation answers to, as the dialog shows them: each key
// (or pair of keys) and what it does.
struct DialogKeyHint {
  std::vector<std::string_view> keys;
  std::string_view separator;  // between the keys
  std::string_view meaning;
};
const std::vector<DialogKeyHint>& confirm_key_hints();
// The same as one line of text ("Left / Right select   Enter choose   Y/N").
std::string confirm_key_hint_text();

// Where a dialog box wanting `height` rows goes in `area`: at most 64
// columns wide, 4 columns free while that keeps it 44 wide, centred.
kelvo_term::Rect dialog_box(kelvo_term::Rect area, std::uint16_t height);
// The box moved 2 columns right and 1 row down, cut at the area's edges.
kelvo_term::Rect dialog_shadow(kelvo_term::Rect area, kelvo_term::Rect box);

kelvo_term::Paragraph context_line(std::string text, const Theme& theme);
kelvo_term::Paragraph heading_line(std::string text, const Theme& theme);

void render_confirm_dialog(kelvo_term::Buffer& buf, kelvo_term::Rect area, const ConfirmDialogState& dialog,
                           const Theme& theme);
void render_user_input_dialog(kelvo_term::Buffer& buf, kelvo_term::Rect area, const UserInputDialogState& dialog,
                              const Theme& theme);

}  // namespace kelvo_tui::app::frame
