// Checks a parsed roadmap document for the parts every document is expected
// to have and for repeated task ids. Never fails; problems are diagnostics.
#pragma once

#include "kelvo_roadmap/document.hpp"

namespace kelvo_roadmap::validator {

ValidationResult validate_document(const Document& document);

}  // namespace kelvo_roadmap::validator
