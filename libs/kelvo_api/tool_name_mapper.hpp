// Provider-safe names for the tools of one inference request.
//
// Tool names inside the system are free text; provider APIs accept a narrow
// alphabet and sometimes a short length. A ToolNameMapper gives every
// canonical name of one request an API name that is unique within the mapper
// and stable for its life, and maps names both ways: canonical to API when
// the request is written, API to canonical when tool calls stream back.
//
// A mapper belongs to one request and one task at a time; it has no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kelvo_api::tool_schema {

// Turns a canonical tool name into the base of its API name.
using ToolNameSanitizer = std::function<std::string(std::string_view)>;

class ToolNameMapper {
 public:
  ToolNameMapper() = default;

  // The API name of `canonical`, registering it on first use with
  // sanitize_openai_tool_name as the sanitiser.
  std::string sanitize_and_register(std::string_view canonical);

  // As sanitize_and_register with the given sanitiser. A name already
  // registered gets its API name back without calling the sanitiser. An
  // empty sanitised name becomes "tool"; a base name already handed out gets
  // the first free suffix "_2", "_3", ... appended after the sanitiser ran,
  // so the suffix may take a name past the sanitiser's length cut. The first
  // canonical name to claim a base name keeps it plain.
  std::string sanitize_with_and_register(std::string_view canonical, const ToolNameSanitizer& sanitizer);

  // Records the pair both ways (replacing earlier entries for either name)
  // and marks the API name used.
  void register_name(std::string_view canonical, std::string_view api_name);

  // The registered API name of `name`, else `name` itself.
  std::string api_name(std::string_view name) const;
  // The registered canonical name of `name`, else `name` itself.
  std::string canonical_name(std::string_view name) const;

  const std::unordered_map<std::string, std::string>& api_names() const noexcept { return api_names_; }
  const std::unordered_map<std::string, std::string>& canonical_names() const noexcept { return canonical_names_; }
  const std::unordered_set<std::string>& used_api_names() const noexcept { return used_api_names_; }

 private:
  std::unordered_map<std::string, std::string> api_names_;        // canonical -> API
  std::unordered_map<std::string, std::string> canonical_names_;  // API -> canonical
  std::unordered_set<std::string> used_api_names_;
};

// The tool-name rule of OpenAI-style APIs (Responses, Chat Completions),
// which refuse a whole request that names a tool with more than 64
// characters: sanitize_tool_name, and a longer result becomes its first 51
// characters, "_" and 8 hexadecimal digits of a hash of the whole name (60
// characters, room left for a suffix). Names of 64 characters or fewer are
// unchanged.
std::string sanitize_openai_tool_name(std::string_view name);

// `name` (ASCII) when it has 64 characters or fewer; else its first 51
// characters, "_" and 8 hexadecimal digits of a hash of `whole`, the name it
// was made from, so that the same tool gets the same name in every request.
std::string shorten_tool_name(std::string name, std::string_view whole);

// Bedrock's tool-name rule: sanitize_tool_name, then at most the first 60
// characters (the result is ASCII, so the cut never splits a character).
std::string sanitize_bedrock_tool_name(std::string_view name);

}  // namespace kelvo_api::tool_schema
