#include "kelvo_api/tool_name_mapper.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kelvo_api/tool_schema.hpp"

namespace kelvo_api::tool_schema {
namespace {

constexpr std::size_t kBedrockToolNameLimit = 60;
constexpr std::size_t kToolNameLimit = 64;
constexpr std::size_t kOpenAiToolNameLimit = kToolNameLimit;
constexpr std::size_t kOpenAiKeptPrefix = 51;

// FNV-1a over the whole name, folded to 32 bits: the same name gets the same
// digits in every request, whatever else the request holds.
std::string name_digest(std::string_view name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  const auto folded = static_cast<std::uint32_t>(hash ^ (hash >> 32));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) out[static_cast<std::size_t>(7 - i)] = kHex[(folded >> (4 * i)) & 0xF];
  return out;
}

}  // namespace

std::string ToolNameMapper::sanitize_and_register(std::string_view canonical) {
  return sanitize_with_and_register(canonical, &sanitize_openai_tool_name);
}

std::string ToolNameMapper::sanitize_with_and_register(std::string_view canonical, const ToolNameSanitizer& sanitizer) {
  if (auto it = api_names_.find(std::string(canonical)); it != api_names_.end()) return it->second;

  std::string base = sanitizer(canonical);
  if (base.empty()) base = "tool";
  std::string api = base;
  for (std::size_t counter = 2; used_api_names_.contains(api); ++counter) {
    // Every API the mapper serves refuses a name past 64 characters, so the
    // suffix for a clash takes its room from the base (ASCII by now).
    const std::string suffix = "_" + std::to_string(counter);
    api = base.substr(0, kToolNameLimit - std::min(kToolNameLimit, suffix.size())) + suffix;
  }
  register_name(canonical, api);
  return api;
}

void ToolNameMapper::register_name(std::string_view canonical, std::string_view api_name) {
  api_names_.insert_or_assign(std::string(canonical), std::string(api_name));
  canonical_names_.insert_or_assign(std::string(api_name), std::string(canonical));
  used_api_names_.insert(std::string(api_name));
}

std::string ToolNameMapper::api_name(std::string_view name) const {
  auto it = api_names_.find(std::string(name));
  return it != api_names_.end() ? it->second : std::string(name);
}

std::string ToolNameMapper::canonical_name(std::string_view name) const {
  auto it = canonical_names_.find(std::string(name));
  return it != canonical_names_.end() ? it->second : std::string(name);
}

std::string sanitize_openai_tool_name(std::string_view name) {
  return shorten_tool_name(sanitize_tool_name(name), name);
}

std::string shorten_tool_name(std::string name, std::string_view whole) {
  if (name.size() <= kOpenAiToolNameLimit) return name;
  // ASCII by now, so the cut never splits a character.
  name.resize(kOpenAiKeptPrefix);
  name += '_';
  name += name_digest(whole);
  return name;
}

std::string sanitize_bedrock_tool_name(std::string_view name) {
  std::string sanitized = sanitize_tool_name(name);
  if (sanitized.size() > kBedrockToolNameLimit) sanitized.resize(kBedrockToolNameLimit);
  return sanitized;
}

}  // namespace kelvo_api::tool_schema
