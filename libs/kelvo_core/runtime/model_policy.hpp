// The model policy: what the runtime asks of one provider and model before
// and during a turn. Model references here are always on the built-in
// backend ("kelvo", provider normalised).
//
// So far only the reasoning-effort check that the runtime's construction
// needs; the rest of the policy follows with the turn engine's rounds.
#pragma once

#include <string_view>

namespace kelvo_core::runtime::model_policy {

// Whether the model accepts the effort: "none" always; a model the built-in
// catalogue does not know, any effort; otherwise only an effort its
// catalogue row lists, compared exactly (a row listing none accepts only
// "none"). Throws kelvo_base::Error "model {ref} does not support reasoning
// effort {effort}" with the reference in its text form.
void validate_reasoning_effort(std::string_view provider, std::string_view model, std::string_view effort);

}  // namespace kelvo_core::runtime::model_policy
