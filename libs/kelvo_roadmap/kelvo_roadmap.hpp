// Roadmaps: the markdown plan documents of a workspace, their listing,
// check-off and validation, the board computed from them and the working
// state kept beside them.
#pragma once

#include "kelvo_roadmap/document.hpp"
#include "kelvo_roadmap/parser.hpp"
#include "kelvo_roadmap/validator.hpp"
#include "kelvo_roadmap/control.hpp"
#include "kelvo_roadmap/runtime.hpp"
#include "kelvo_roadmap/store.hpp"
