// The YAML front matter of a command file, read into a typed record: keys
// not listed, duplicate keys and values of the wrong type are refused with
// the position of the problem.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_commands/spec.hpp"

namespace kelvo_commands::frontmatter {

struct Frontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  std::optional<std::string> model;
  std::optional<std::string> agent;
  std::vector<std::string> allowed_tools;
  spec::CommandInclude include;
  friend bool operator==(const Frontmatter&, const Frontmatter&) = default;
};

// Parses and validates `text` (the block between the delimiters). Throws
// kelvo_base::Error "<path>:<line>: <reader message>" for what the YAML
// reader refuses, and "<path>: ..." for blank values.
Frontmatter parse_frontmatter(std::string_view text, const std::filesystem::path& path);

}  // namespace kelvo_commands::frontmatter
