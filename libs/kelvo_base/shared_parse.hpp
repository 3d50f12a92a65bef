// One parsed tree for a JSON text that several readers parse at about the
// same time. A call's arguments may be a whole file: its thread item and its
// change preview each parsing (or copying) the text would hold it twice more.
#pragma once

#include <memory>

#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_text.hpp"

namespace kelvo_base {

// The tree of `text`, the same one for every caller with a copy of that text
// while any of them still holds it; parsed when no one does. The tree keeps
// the text alive, and is never changed: a reader that must change it copies
// it. Throws JsonError as parse_json does.
std::shared_ptr<const Json> shared_parse(const SharedText& text);

}  // namespace kelvo_base
