// The thread dialog: renaming a thread or confirming its deletion, drawn as
// the switcher on its dialog page (its backdrop, its query field for the new
// name, its closing rules). Opening it, its keys and carrying it out; the
// operation itself is the workspace's `thread_operation`.
#pragma once

#include <cstdint>
#include <optional>

#include "kelvo_desktop/model/keys.hpp"
#include "kelvo_desktop/model/switcher.hpp"
#include "kelvo_desktop/model/workspace.hpp"

namespace kelvo_desktop::model::switcher {

// The switcher's opening prelude (the peek drops, a narrow window hides the
// sidebar) and a switcher on the dialog page: for renaming the current
// title selected in the field with the focus there; for deleting an empty,
// read-only query with the focus on "Cancel".
Switcher open_thread_dialog(Workspace& ws, std::uint64_t project, Bookmark thread, bool remove);

// Whether the confirm button ("Save" or "Delete") can be pressed: always for
// deleting, for renaming only with a name that is not blank.
bool can_confirm(const Switcher& s);

enum class DialogKey : std::uint8_t {
  Edit = 0,  // the field's own editing (not the dialog's key)
  Consumed,  // handled (focus moved) or swallowed
  Close,
  Confirm,
};
// A key on the open dialog page (Tab and Shift+Tab cycle the focus, Left and
// Right choose a button of the delete dialog, Enter and Space press the
// focused control, Escape closes).
DialogKey dialog_key(Switcher& s, const KeyPress& key);

struct DialogRequest {
  std::uint64_t project = 0;
  Bookmark thread;
  ThreadOperation operation;
};
// What confirming carries out: none unless the dialog is open and, for
// renaming, the trimmed name is not empty (the dialog then stays open).
std::optional<DialogRequest> confirm_thread_dialog(const Switcher& s);

}  // namespace kelvo_desktop::model::switcher
