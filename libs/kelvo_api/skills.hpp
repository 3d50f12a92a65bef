// Skills: named packages of instructions (a SKILL.md with front matter) that
// a turn can bring in. These records describe a loaded skill everywhere
// outside the skill registry (app-server methods, the runtime's snapshot,
// front ends) and form the payloads of the skill events. Keys are camelCase,
// except the content keys `plugin_id` and `import_id` of a skill's source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::skills {

// Where a skill was found. Each value is written by its name ("workspace",
// "builtIn", ...); the two with content as {"plugin":{"plugin_id":...}} and
// {"imported":{"import_id":...}}.
namespace skill_source {
struct Workspace {
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
struct User {
  friend bool operator==(const User&, const User&) = default;
};
// Provided by an installed plugin or package.
struct Plugin {
  std::string plugin_id;
  friend bool operator==(const Plugin&, const Plugin&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Plugin>) {
  return kelvo_base::record<Plugin>("SkillSource::plugin", kelvo_base::field("plugin_id", &Plugin::plugin_id))
      .struct_variant();
}
// Brought in by an import of another agent's settings.
struct Imported {
  std::string import_id;
  friend bool operator==(const Imported&, const Imported&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Imported>) {
  return kelvo_base::record<Imported>("SkillSource::imported", kelvo_base::field("import_id", &Imported::import_id))
      .struct_variant();
}
// Shipped with the system. Written "builtIn", while ids use "builtin".
struct BuiltIn {
  friend bool operator==(const BuiltIn&, const BuiltIn&) = default;
};
}  // namespace skill_source

using SkillSource = std::variant<skill_source::Workspace, skill_source::User, skill_source::Plugin,
                                 skill_source::Imported, skill_source::BuiltIn>;

namespace skill_source {
constexpr auto json_variant(kelvo_base::JsonTag<SkillSource>) {
  return kelvo_base::externally_tagged<SkillSource>("SkillSource",
                                                    {"workspace", "user", "plugin", "imported", "builtIn"});
}
}  // namespace skill_source

// The prefix of a skill id: "workspace", "user", "plugin" (without the
// plugin's id), "imported" or "builtin".
std::string_view id_prefix(const SkillSource& source) noexcept;
// A skill's id: its source's prefix, ":" and the given text (the skill
// registry passes the skill file's canonical path, so two skills of one name
// from different folders keep different ids).
std::string skill_id(const SkillSource& source, std::string_view name);

// Whether a skill may be offered to the model without being asked for.
enum class SkillExposure { Global, DirectOnly };
constexpr auto json_enum(kelvo_base::JsonTag<SkillExposure>) {
  // "direct_only" with an underscore, unlike the camelCase around it.
  return kelvo_base::enum_names<SkillExposure>(
      "SkillExposure", {{SkillExposure::Global, "global"}, {SkillExposure::DirectOnly, "direct_only"}});
}

enum class SkillActivationState { Enabled, Disabled, Experimental };
constexpr auto json_enum(kelvo_base::JsonTag<SkillActivationState>) {
  using A = SkillActivationState;
  return kelvo_base::enum_names<A>(
      "SkillActivationState", {{A::Enabled, "enabled"}, {A::Disabled, "disabled"}, {A::Experimental, "experimental"}});
}

// How a caller names the skill it wants; always written with its content,
// e.g. {"name":{"name":"review"}}.
namespace skill_selector {
// Every loaded skill whose name is exactly this (case-sensitive).
struct Name {
  std::string name;
  friend bool operator==(const Name&, const Name&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Name>) {
  return kelvo_base::record<Name>("SkillSelector::name", kelvo_base::field("name", &Name::name)).struct_variant();
}
// The loaded skill whose canonical path is exactly this.
struct Path {
  std::string path;
  friend bool operator==(const Path&, const Path&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Path>) {
  return kelvo_base::record<Path>("SkillSelector::path", kelvo_base::field("path", &Path::path)).struct_variant();
}
}  // namespace skill_selector

using SkillSelector = std::variant<skill_selector::Name, skill_selector::Path>;

namespace skill_selector {
constexpr auto json_variant(kelvo_base::JsonTag<SkillSelector>) {
  return kelvo_base::externally_tagged<SkillSelector>("SkillSelector", {"name", "path"});
}
}  // namespace skill_selector

enum class SkillActivationReason : std::uint8_t { DirectInvocation, FeatureBinding, GlobalIndex };
constexpr auto json_enum(kelvo_base::JsonTag<SkillActivationReason>) {
  using R = SkillActivationReason;
  return kelvo_base::enum_names<R>("SkillActivationReason", {{R::DirectInvocation, "directInvocation"},
                                                             {R::FeatureBinding, "featureBinding"},
                                                             {R::GlobalIndex, "globalIndex"}});
}

// What the loader took from the agent metadata file beside a skill. With
// every key left out it is written {}.
struct SkillAgentMetadata {
  std::optional<std::string> interface;   // display label
  std::vector<std::string> dependencies;  // tool names
  std::vector<std::string> policies;
  kelvo_base::Json raw;  // the whole document; null when none
  friend bool operator==(const SkillAgentMetadata&, const SkillAgentMetadata&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillAgentMetadata>) {
  using kelvo_base::field;
  using M = SkillAgentMetadata;
  return kelvo_base::record<M>(
      "SkillAgentMetadata", field("interface", &M::interface).skip_if_absent().with_default(),
      field("dependencies", &M::dependencies).skip_if_empty().with_default(),
      field("policies", &M::policies).skip_if_empty().with_default(),
      field("raw", &M::raw).skip_if([](const kelvo_base::Json& j) { return j.is_null(); }).with_default());
}

// Everything known about one loaded skill except its body.
struct SkillDescriptor {
  std::string id;  // "<source prefix>:<name>"
  std::string name;
  std::string canonical_path;  // unique among loaded skills
  SkillSource source;
  SkillExposure exposure = SkillExposure::Global;
  SkillActivationState activation = SkillActivationState::Enabled;
  std::string description;
  std::optional<std::string> short_description;
  bool experimental = false;  // a loaded experimental skill starts "experimental"
  std::vector<std::string> diagnostics;
  std::optional<SkillAgentMetadata> agent_metadata;
  friend bool operator==(const SkillDescriptor&, const SkillDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillDescriptor>) {
  using kelvo_base::field;
  using D = SkillDescriptor;
  return kelvo_base::record<D>("SkillDescriptor", field("id", &D::id), field("name", &D::name),
                               field("canonicalPath", &D::canonical_path), field("source", &D::source),
                               field("exposure", &D::exposure), field("activation", &D::activation),
                               field("description", &D::description),
                               field("shortDescription", &D::short_description).skip_if_absent().with_default(),
                               field("experimental", &D::experimental).with_default(),
                               field("diagnostics", &D::diagnostics).skip_if_empty().with_default(),
                               field("agentMetadata", &D::agent_metadata).skip_if_absent().with_default());
}

// A loaded skill. Only ever written.
struct Skill {
  SkillDescriptor descriptor;
  std::string body;  // the markdown instructions
  friend bool operator==(const Skill&, const Skill&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Skill>) {
  using kelvo_base::field;
  return kelvo_base::record<Skill>("Skill", field("descriptor", &Skill::descriptor), field("body", &Skill::body));
}

// Binds a feature (such as a built-in slash command) to a skill it needs.
// Command expansion resolves it through the skill registry: a resolved
// skill's body joins the expansion, a failed required binding fails the
// command and a failed optional one is passed over. No JSON form.
struct FeatureSkillBinding {
  SkillSelector selector;
  std::string display_name;  // names the bound skill in messages
  bool required = true;
  // The reason reported when the binding activates its skill.
  SkillActivationReason activation_reason = SkillActivationReason::FeatureBinding;
  friend bool operator==(const FeatureSkillBinding&, const FeatureSkillBinding&) = default;
};

// Listed in the global skill index: exposure "global" and activation
// "enabled" (an experimental skill is only selected directly).
bool is_listed_in_global_index(const SkillDescriptor& skill) noexcept;
// Whether the selector names this skill (exact, byte for byte).
bool selects(const SkillSelector& selector, const SkillDescriptor& skill) noexcept;

// ---------------------------------------------------------------------------
// Event payloads. Each ends with the time it was produced.

// "skills/catalogLoaded": every loaded skill, in catalogue order.
struct SkillsCatalogLoaded {
  std::vector<SkillDescriptor> descriptors;
  std::vector<std::string> diagnostics;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SkillsCatalogLoaded&, const SkillsCatalogLoaded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillsCatalogLoaded>) {
  using kelvo_base::field;
  using L = SkillsCatalogLoaded;
  return kelvo_base::record<L>("SkillsCatalogLoaded", field("descriptors", &L::descriptors),
                               field("diagnostics", &L::diagnostics).skip_if_empty().with_default(),
                               field("timestamp", &L::timestamp));
}

// "skills/configApplied": one configuration rule applied to one skill.
struct SkillConfigApplied {
  SkillDescriptor descriptor;  // after the rule
  SkillActivationState previous_activation = SkillActivationState::Enabled;
  SkillActivationState activation = SkillActivationState::Enabled;
  SkillExposure previous_exposure = SkillExposure::Global;
  SkillExposure exposure = SkillExposure::Global;
  std::vector<std::string> diagnostics;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SkillConfigApplied&, const SkillConfigApplied&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillConfigApplied>) {
  using kelvo_base::field;
  using C = SkillConfigApplied;
  return kelvo_base::record<C>(
      "SkillConfigApplied", field("descriptor", &C::descriptor), field("previousActivation", &C::previous_activation),
      field("activation", &C::activation), field("previousExposure", &C::previous_exposure),
      field("exposure", &C::exposure), field("diagnostics", &C::diagnostics).skip_if_empty().with_default(),
      field("timestamp", &C::timestamp));
}

// "skills/activationResolved": the outcome of activating a skill for a turn.
struct SkillActivationResolved {
  std::string thread_id;
  std::string turn_id;
  SkillSelector selector;
  SkillActivationReason activation_reason = SkillActivationReason::DirectInvocation;
  bool activated = false;
  std::optional<SkillDescriptor> descriptor;  // when the selector resolved
  std::optional<std::string> diagnostic;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SkillActivationResolved&, const SkillActivationResolved&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillActivationResolved>) {
  using kelvo_base::field;
  using R = SkillActivationResolved;
  return kelvo_base::record<R>(
      "SkillActivationResolved", field("threadId", &R::thread_id), field("turnId", &R::turn_id),
      field("selector", &R::selector), field("activationReason", &R::activation_reason),
      field("activated", &R::activated), field("descriptor", &R::descriptor).skip_if_absent().with_default(),
      field("diagnostic", &R::diagnostic).skip_if_absent().with_default(), field("timestamp", &R::timestamp));
}

// "skills/indexRendered": the global skill index went into a turn's prompt.
struct SkillIndexRendered {
  std::string thread_id;
  std::string turn_id;
  std::uint64_t rendered_count = 0;  // skills listed
  std::uint64_t hidden_count = 0;    // loaded skills left out
  std::uint32_t estimated_tokens = 0;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SkillIndexRendered&, const SkillIndexRendered&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillIndexRendered>) {
  using kelvo_base::field;
  using I = SkillIndexRendered;
  return kelvo_base::record<I>("SkillIndexRendered", field("threadId", &I::thread_id), field("turnId", &I::turn_id),
                               field("renderedCount", &I::rendered_count), field("hiddenCount", &I::hidden_count),
                               field("estimatedTokens", &I::estimated_tokens), field("timestamp", &I::timestamp));
}

// "skills/invoked": a selector of the prompt resolved and its body was added.
struct SkillInvoked {
  std::string thread_id;
  std::string turn_id;
  SkillSelector selector;  // as written in the prompt
  SkillDescriptor descriptor;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SkillInvoked&, const SkillInvoked&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillInvoked>) {
  using kelvo_base::field;
  using I = SkillInvoked;
  return kelvo_base::record<I>("SkillInvoked", field("threadId", &I::thread_id), field("turnId", &I::turn_id),
                               field("selector", &I::selector), field("descriptor", &I::descriptor),
                               field("timestamp", &I::timestamp));
}

// "skills/autoActivated": a feature's skill binding brought the skill in.
struct SkillAutoActivated {
  std::string thread_id;
  std::string turn_id;
  std::string feature_id;
  SkillDescriptor descriptor;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SkillAutoActivated&, const SkillAutoActivated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillAutoActivated>) {
  using kelvo_base::field;
  using A = SkillAutoActivated;
  return kelvo_base::record<A>("SkillAutoActivated", field("threadId", &A::thread_id), field("turnId", &A::turn_id),
                               field("featureId", &A::feature_id), field("descriptor", &A::descriptor),
                               field("timestamp", &A::timestamp));
}

// "skills/skipped": a selector of the prompt was given up.
struct SkillSkipped {
  std::string thread_id;
  std::string turn_id;
  SkillSelector selector;
  std::string reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SkillSkipped&, const SkillSkipped&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkillSkipped>) {
  using kelvo_base::field;
  using S = SkillSkipped;
  return kelvo_base::record<S>("SkillSkipped", field("threadId", &S::thread_id), field("turnId", &S::turn_id),
                               field("selector", &S::selector), field("reason", &S::reason),
                               field("timestamp", &S::timestamp));
}

// Tokens of a rendered index: its length in bytes divided by four, rounded
// up, at most the largest 32-bit value.
std::uint32_t estimated_index_tokens(std::string_view rendered_index) noexcept;

// The "skills/indexRendered" payload for `rendered_index` built over
// `loaded`; nothing when no skill qualifies for the index (it is then not
// rendered at all).
std::optional<SkillIndexRendered> index_rendered(std::string thread_id, std::string turn_id,
                                                 std::span<const SkillDescriptor> loaded,
                                                 std::string_view rendered_index, kelvo_base::DateTime timestamp);

}  // namespace kelvo_api::skills
