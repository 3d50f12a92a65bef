// The text-editing core: exact replacement, edit hunks, fuzzy diagnostics
// and the patch engine. Pure text work with no I/O, except the workspace
// patch applier.
#pragma once

#include "kelvo_edit_core/fuzzy.hpp"
#include "kelvo_edit_core/hunks.hpp"
#include "kelvo_edit_core/patch.hpp"
#include "kelvo_edit_core/replace.hpp"
#include "kelvo_edit_core/write_location.hpp"
