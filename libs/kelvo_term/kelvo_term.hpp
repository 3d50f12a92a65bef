// Umbrella header of the terminal layer.
#pragma once

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/input.hpp"
#include "kelvo_term/layout.hpp"
#include "kelvo_term/style.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_term/text_edit.hpp"
#include "kelvo_term/tty.hpp"
#include "kelvo_term/widgets/widgets.hpp"
