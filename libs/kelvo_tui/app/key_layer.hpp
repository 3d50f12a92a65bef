// Which part of a session takes the keys now: the one precedence that key
// handling follows, as a question anyone may ask without pressing a key.
// The terminal's keymap dispatches on the answer; a desktop tab reads it
// from the view and maps its own Return, Tab and Escape to the session's
// commands for the part named.
//
//   switch (key_layer(app)) { case KeyLayer::Palette: ... }
//   if (composer_key_owner(app, ComposerKey::Escape) == ComposerKeyOwner::AskToStop) ...
#pragma once

#include "kelvo_session/key_layer.hpp"

namespace kelvo_tui::app {

class Session;

class TuiApp;

using kelvo_session::ComposerKey;
using kelvo_session::ComposerKeyOwner;
using kelvo_session::KeyLayer;

KeyLayer key_layer(const Session& app);

ComposerKeyOwner composer_key_owner(const Session& app, ComposerKey key);
// Whether a Return reaches the composer area now: over it, or past a layer
// in front that leaves it there (an approval still being typed over, a
// workflow approval while the draft keeps the keys).
bool composer_area_takes_return(const Session& app);
// Who takes the key when the focused timeline item leaves it.
ComposerKeyOwner composer_key_owner_below_timeline(const Session& app, ComposerKey key);

}  // namespace kelvo_tui::app
