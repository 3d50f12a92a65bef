// The value rules of environment variables, shared by the overlay and the
// workflow settings: each gives the value to store, or nothing when the
// variable is unset or its value does not fit the rule (then nothing
// changes, and no section is created).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_config/env.hpp"

namespace kelvo_config::detail {

// Text: ignored when blank, else stored untrimmed.
inline std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  return non_blank(env(name));
}

inline std::optional<bool> env_flag(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  return value ? parse_bool(*value) : std::nullopt;
}

// Disabling and enabling flags act only on a value that reads as true.
inline bool env_true(const EnvLookup& env, std::string_view name) { return env_flag(env, name) == true; }

inline std::optional<std::uint32_t> env_u32(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  return value ? parse_env_u32(*value) : std::nullopt;
}

inline std::optional<std::uint64_t> env_u64(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  return value ? parse_env_u64(*value) : std::nullopt;
}

// List: split at ",", pieces trimmed, empty pieces dropped; nothing when no
// piece remains.
std::optional<std::vector<std::string>> env_list(const EnvLookup& env, std::string_view name);

// Creates the optional section from `created` when absent; returns it.
template <class T>
T& ensure(std::optional<T>& section, const T& created) {
  if (!section) section = created;
  return *section;
}

}  // namespace kelvo_config::detail
