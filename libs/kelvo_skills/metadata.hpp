// SKILL.md files and rule files: splitting front matter from the body with
// the fallbacks and warnings of a skill that is only partly described, the
// agents/openai.yaml sidecar, and building one Skill record. Everything here
// is synchronous and keeps no state; failures throw kelvo_base::Error whose
// outermost message is the one callers report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/skills.hpp"

namespace kelvo_skills::metadata {

struct ParsedSkillMarkdown {
  std::string name;
  std::string description;
  std::string body;
  std::vector<std::string> warnings;            // in the order raised
  std::optional<std::string> short_description;  // exactly as written
  bool experimental = false;
  std::optional<kelvo_api::skills::SkillExposure> exposure;  // when the file chose one
  friend bool operator==(const ParsedSkillMarkdown&, const ParsedSkillMarkdown&) = default;
};

// Splits a skill file. Front matter opens only with exactly "---\n" at byte
// 0 (a CRLF file or one with a byte-order mark has none). Without front
// matter the text loads as plain markdown when `allow_plain` is set (rule
// files), else fails with "SKILL.md is missing YAML frontmatter".
ParsedSkillMarkdown parse_skill_markdown_with_fallback(std::string_view text,
                                                       const std::optional<std::string>& fallback_name,
                                                       bool allow_plain);

// A skill from text in memory: front matter required, no fallback name.
kelvo_api::skills::Skill skill_from_markdown(std::string_view text, kelvo_api::skills::SkillSource source,
                                             std::string canonical_path,
                                             kelvo_api::skills::SkillExposure default_exposure,
                                             std::optional<kelvo_api::skills::SkillAgentMetadata> agent_metadata);

// A SKILL.md on disk: the parent folder's name is the fallback name and
// front matter is required.
kelvo_api::skills::Skill load_skill_from_paths(const std::filesystem::path& path,
                                               kelvo_api::skills::SkillSource source, std::string canonical_path,
                                               kelvo_api::skills::SkillExposure default_exposure);

// The general file loader; also reads agents/openai.yaml beside the file,
// whose failures become a diagnostic rather than an error.
kelvo_api::skills::Skill load_skill_from_paths_with_options(const std::filesystem::path& path,
                                                            kelvo_api::skills::SkillSource source,
                                                            std::string canonical_path,
                                                            kelvo_api::skills::SkillExposure default_exposure,
                                                            const std::optional<std::string>& fallback_name,
                                                            bool allow_plain);

// The agents/openai.yaml sidecar. Fails with "parse agents/openai.yaml".
kelvo_api::skills::SkillAgentMetadata parse_openai_agent_yaml(std::string_view text);

}  // namespace kelvo_skills::metadata
