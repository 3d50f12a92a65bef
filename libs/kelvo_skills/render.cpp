/*
 * Turns loaded skills into the context blocks the model reads: an index of the enabled, globally
 * exposed skills, and the body of a single skill. Both renderers write the opening tag through the
 * same helper, so a skill carries the same escaped name and path in both. Each builds its whole
 * text first, estimates the tokens from it and then moves it into the block. Nothing here keeps
 * state, and the skills passed in are only read.
 */
#include "kelvo_skills/render.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>

#include "kelvo_base/text.hpp"

namespace kelvo_skills::render {

namespace {

using kelvo_api::context::ContextBlock;
using kelvo_api::skills::Skill;

// Escapes in one pass over the input, so the ampersand of an entity just written is never looked
// at again. With `quote` false a double quote stays as it is, which is fine in element text;
// inside a quoted attribute it would end the value.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"':
        if (quote) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

void append_open_tag(std::string& out, const Skill& skill) {
  out += "<skill name=\"";
  append_escaped(out, skill.descriptor.name, true);
  out += "\" path=\"";
  append_escaped(out, skill.descriptor.canonical_path, true);
  out += "\">";
}

// A quarter of the byte count, rounded up: 9 bytes give 9 / 4 = 2 plus 1 for the remainder, so 3.
// The cap keeps a huge text from wrapping to a small estimate when narrowed to 32 bits.
std::uint32_t token_estimate(const std::string& text) {
  std::uint64_t estimate = text.size() / 4 + (text.size() % 4 != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(estimate, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::string escape_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, true);
  return out;
}

std::optional<ContextBlock> render_global_skill_index(const std::vector<Skill>& skills) {
  std::vector<std::reference_wrapper<const Skill>> listed;
  for (const Skill& skill : skills) {
    if (skill.descriptor.activation == kelvo_api::skills::SkillActivationState::Enabled &&
        skill.descriptor.exposure == kelvo_api::skills::SkillExposure::Global) {
      listed.emplace_back(skill);
    }
  }
  if (listed.empty()) return std::nullopt;
  // Replaces the registry's order by source with one by name; skills that share a name are ordered
  // by path.
  std::stable_sort(listed.begin(), listed.end(), [](const Skill& a, const Skill& b) {
    if (a.descriptor.name != b.descriptor.name) return a.descriptor.name < b.descriptor.name;
    return a.descriptor.canonical_path < b.descriptor.canonical_path;
  });

  std::string text = "<skills>\n";
  for (const Skill& skill : listed) {
    append_open_tag(text, skill);
    text += "\n<description>";
    append_escaped(text, skill.descriptor.short_description.value_or(skill.descriptor.description), false);
    text += "</description>\n<usage>Invoke with $";
    text += skill.descriptor.name;
    text += " or ${";
    text += skill.descriptor.name;
    text += "}.</usage>\n</skill>\n";
  }
  text += "</skills>";

  ContextBlock block;
  block.id = "skills.global_index";
  block.kind = kelvo_api::context::Instruction{};
  block.priority = 80;
  // Has to come before the move below, after which `text` no longer holds the rendered index.
  block.token_estimate = token_estimate(text);
  block.metadata = kelvo_base::Json{{"kind", "skills.global_index"}};
  block.text = std::move(text);
  return block;
}

ContextBlock render_skill_body(const Skill& skill) {
  std::string text;
  append_open_tag(text, skill);
  text += '\n';
  text += kelvo_base::trim(skill.body);
  text += "\n</skill>";

  ContextBlock block;
  block.id = "skills.body." + skill.descriptor.id;
  block.kind = kelvo_api::context::Instruction{};
  block.priority = 90;
  block.token_estimate = token_estimate(text);
  block.metadata = kelvo_base::Json{{"kind", "skills.body"},
                                             {"name", skill.descriptor.name},
                                             {"canonicalPath", skill.descriptor.canonical_path}};
  block.text = std::move(text);
  return block;
}

}  // namespace kelvo_skills::render
