/*
 * Gives the one context kind that carries data its JSON form, a bare string, and names any kind
 * for display.
 */
#include "kelvo_api/context.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_api::context {

kelvo_base::Json json_write(const Other& other) { return kelvo_base::Json(other.name); }

Other json_read(kelvo_base::JsonTag<Other>, const kelvo_base::Json& json) {
  if (const std::string* name = json.if_string()) return Other{*name};
  kelvo_base::throw_invalid_type(json, "a string");
}

std::string json_expecting(kelvo_base::JsonTag<Other>) { return "a string"; }

std::string display_name(const ContextBlockKind& kind) {
  if (const Other* other = std::get_if<Other>(&kind)) {
    // Quoting keeps a free name apart from the built-in kinds: a name of Memory prints as
    // Other("Memory"), not Memory.
    return "Other(" + kelvo_base::debug_quote(other->name) + ")";
  }
  return std::string(kelvo_base::variant_name(kind));
}

}  // namespace kelvo_api::context
