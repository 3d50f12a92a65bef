// The turn engine's way into skills: it renders the index of offered skills,
// finds the $name invocations of a prompt, resolves them against the list
// the runtime holds and renders the bodies, all as this library does for
// every other caller.
//
//   runtime->set_skill_context_source(kelvo_skills::context_source::make());
#pragma once

#include <memory>

#include "kelvo_api/skill_context.hpp"

namespace kelvo_skills::context_source {

// Stateless; one instance may serve every runtime and thread at once. A
// disabled match is reported with the skill's name, which is what the
// turn's "skills/skipped" event shows the user.
std::shared_ptr<const kelvo_api::skills::SkillContextSource> make();

}  // namespace kelvo_skills::context_source
