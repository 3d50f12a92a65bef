// The desktop window's model, without any UI toolkit: saved session files,
// the workspace with its projects and tabs, pane arithmetic, key tables,
// colours, labels and the window's geometry.
#pragma once

#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/model/keys.hpp"
#include "kelvo_desktop/model/color_labels.hpp"
#include "kelvo_desktop/model/pane_layout.hpp"
#include "kelvo_desktop/model/session.hpp"
#include "kelvo_desktop/model/session_writer.hpp"
#include "kelvo_desktop/model/sidebar.hpp"
#include "kelvo_desktop/model/workspace.hpp"
