// The widgets of the terminal layer.
#pragma once

#include "kelvo_term/layout.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_term/widgets/list.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_term/widgets/textarea.hpp"
