// The session's shared types as this library speaks them. The surface, its
// commands and published view, the rows, panels and thread sidebar belong to
// kelvo_session, which both front ends read; the session's implementation
// here uses them by their plain names.
#pragma once

#include "kelvo_session/surface.hpp"
#include "kelvo_tui/app/key_layer.hpp"
#include "kelvo_tui/app/panel_operations.hpp"

namespace kelvo_tui::app {

using namespace kelvo_session;

}  // namespace kelvo_tui::app
