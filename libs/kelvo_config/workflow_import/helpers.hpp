// The pure pieces of workflow-import items: secret redaction of previews,
// JSON/TOML/YAML configuration parsing into one JSON form, one front-matter
// value, text truncation, file hashes and stable item ids.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo_api/workflow_import.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_config::workflow_import {

inline constexpr std::string_view kRedacted = "[redacted]";

// Keys holding "token", "secret", "password", "api_key", "apikey",
// "authorization", "credential", "private_key", "privatekey", "cookie" or
// "bearer" (ASCII case ignored), and the keys "env" and "auth".
bool is_secret_key(std::string_view key);
// Secret keys' values become "[redacted]", in objects at any depth; in every
// string, URL passwords, secret query parameters, "--token=..." style
// arguments, bearer credentials and well-known token shapes are redacted too.
kelvo_base::Json redact_json(const kelvo_base::Json& value);
// The text with the secret-looking parts of an argument or URL redacted.
std::string redact_text(std::string_view text);
// "toml", "yaml" and "yml" by the path's extension, else JSON; the parser's
// message on failure.
std::variant<kelvo_base::Json, std::string> parse_structured(const std::filesystem::path& path,
                                                             std::string_view text);
std::optional<std::string> front_matter_value(std::string_view text, std::string_view key);
// At most `limit` characters, then "\n..." when anything was cut.
std::string truncate(std::string_view text, std::size_t limit);
// Hex SHA-256 of the file; throws kelvo_base::Error with the I/O error.
std::string file_hash(const std::filesystem::path& path);
// "workflow-" + 16 hex digits of SHA-256("<Type>:<path>:<hash>").
std::string import_id(kelvo_api::workflow::WorkflowSourceType type, std::string_view path, std::string_view hash);

}  // namespace kelvo_config::workflow_import
