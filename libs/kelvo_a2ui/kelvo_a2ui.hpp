// The agent-to-UI core: wire format, data model, bindings, the surface
// document and the models of the input components and the chart.
#pragma once

#include "kelvo_a2ui/binding.hpp"
#include "kelvo_a2ui/binding/calc.hpp"
#include "kelvo_a2ui/document.hpp"
#include "kelvo_a2ui/inputs/choices.hpp"
#include "kelvo_a2ui/inputs/date.hpp"
#include "kelvo_a2ui/inputs/editor.hpp"
#include "kelvo_a2ui/inputs/input.hpp"
#include "kelvo_a2ui/inputs/slider.hpp"
#include "kelvo_a2ui/inputs/toggle.hpp"
#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_a2ui/local_time.hpp"
#include "kelvo_a2ui/model.hpp"
#include "kelvo_a2ui/render/category.hpp"
#include "kelvo_a2ui/render/data/chart.hpp"
#include "kelvo_a2ui/render/display.hpp"
#include "kelvo_a2ui/wire.hpp"
