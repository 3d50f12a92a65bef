// Environment lookups of the configuration, and the value rules with which
// environment variables are read.
//
// Everything that reads a variable takes an EnvLookup, so that tests and
// embedders can hand in a map instead of the process environment. Nothing
// here caches: each call asks the lookup again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_config {

// A variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment. A value that is not valid UTF-8 reads as unset.
// "HOME" that is unset or empty is answered from the password database, the
// way a login shell would set it, so that the home folder is known wherever
// the account has one.
const EnvLookup& process_env();

// A fixed set of variables; everything else is unset (including "HOME").
EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars);

// The home folder from the lookup's "HOME", or nothing when it is unset or
// empty.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env = process_env());

// "~", "~/x", "user://" and "user://x" against the home folder (HOME, else
// the user database; "home directory is not available" without either);
// any other text unchanged. The file tools and their approval prompts read
// paths by this one rule.
std::filesystem::path expand_home(std::string_view text);

// A flag: after trimming white space and lower-casing ASCII letters, "1",
// "true", "yes" and "on" are true, "0", "false", "no" and "off" are false,
// anything else (the empty text too) is not a flag.
std::optional<bool> parse_bool(std::string_view text);

// An unsigned decimal number: surrounding white space, an optional leading
// "+", then digits only, within the type's range. Anything else is nothing.
std::optional<std::uint32_t> parse_env_u32(std::string_view text);
std::optional<std::uint64_t> parse_env_u64(std::string_view text);

// `value` when its trimmed text is not empty, kept untrimmed.
std::optional<std::string> non_blank(std::optional<std::string> value);

}  // namespace kelvo_config
