// The theme stylesheet engine: a small CSS-like language (parser.hpp), typed
// property values (properties.hpp) and the cascade that computes the style
// of a node (cascade.hpp, style_map.hpp). Pure: no files, no terminal.
#pragma once

#include "kelvo_theme/ast.hpp"
#include "kelvo_theme/cascade.hpp"
#include "kelvo_theme/node.hpp"
#include "kelvo_theme/parser.hpp"
#include "kelvo_theme/properties.hpp"
#include "kelvo_theme/style_map.hpp"
