// The switcher's theme page over the terminal UI's theme files: the
// desktop's theme folders for a project, each theme's swatches, and the
// chosen theme stored in the state file.
#pragma once

#include <memory>

#include "kelvo_desktop/model/themes.hpp"

namespace kelvo_desktop_app {

std::shared_ptr<kelvo_desktop::model::themes::Catalog> make_theme_catalog();

}  // namespace kelvo_desktop_app
