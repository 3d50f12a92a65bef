#pragma once

// The element layer without Qt: everything here builds and tests without a
// display. The Qt side lives in kelvo_ui/qt/.
#include "kelvo_ui/accessibility.hpp"
#include "kelvo_ui/anchored.hpp"
#include "kelvo_ui/clipboard.hpp"
#include "kelvo_ui/color.hpp"
#include "kelvo_ui/element.hpp"
#include "kelvo_ui/element_id.hpp"
#include "kelvo_ui/events.hpp"
#include "kelvo_ui/executor.hpp"
#include "kelvo_ui/focus.hpp"
#include "kelvo_ui/geometry.hpp"
#include "kelvo_ui/layout.hpp"
#include "kelvo_ui/list.hpp"
#include "kelvo_ui/platform.hpp"
#include "kelvo_ui/scene.hpp"
#include "kelvo_ui/style.hpp"
#include "kelvo_ui/text.hpp"
#include "kelvo_ui/text_input.hpp"
#include "kelvo_ui/window.hpp"
