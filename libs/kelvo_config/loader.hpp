// Where the configuration lives, loading the effective configuration, and
// writing single settings back into config.toml.
//
// Nothing is cached: every call computes the configuration directory from
// the environment and reads the file again. Every operation without a path
// argument works on config_file_path(env).
//
// Write-back is one read-edit-write cycle over the whole file, starting from
// the file without the environment overlay (so values that came only from
// the environment never reach it). Each cycle holds an exclusive advisory
// lock on "config.toml.lock" beside the file, so that two processes (or
// threads) saving at once cannot silently revert each other's change, and
// replaces the file atomically (a temporary file, fsync, rename; owner-only
// permissions), so that a crash mid-save never leaves a torn or empty file.
// The rebuilt file keeps every setting but not comments, layout or keys that
// no record declares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_config/config.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_config {

// KELVO_CONFIG_DIR when set (an empty value is the working directory), else
// KELVO_DATA_DIR when set, else ".kelvo" in the home folder, else ".kelvo"
// in the working directory.
std::filesystem::path config_dir(const EnvLookup& env = process_env());
// config_dir(env) / "config.toml".
std::filesystem::path config_file_path(const EnvLookup& env = process_env());

// The effective configuration: the file (a missing file, or one behind a
// folder that cannot be searched, reads as the empty configuration) with the
// environment overlay applied, then the workflow and media checks. Throws
// kelvo_base::Error for a file that cannot be read or is not valid UTF-8,
// ConfigParseError for one that does not parse, and the checks' messages.
Config load_config(const EnvLookup& env = process_env());

// The file's Config without overlay or checks; the start of every write-back.
Config load_config_file_from_path(const std::filesystem::path& path);

// Writes `config` as the whole file: the folder chain is created when
// missing, the text replaces the file atomically with mode 0600 (through a
// symbolic link, the file it points to). A value that has no TOML form fails
// before anything is written.
void save_config_file_to_path(const std::filesystem::path& path, const Config& config);

// The locked cycle: load the file, apply `edit`, write the file. A failure
// while loading or editing leaves the file untouched.
void update_config_file(const std::filesystem::path& path, const std::function<void(Config&)>& edit);

// Holds the exclusive advisory lock of one config.toml (flock on
// "<file>.lock" beside the file that a symbolic link leads to) for its
// lifetime. update_config_file takes it itself; anyone else who rewrites
// config.toml takes it around their own read-edit-write. Not re-entrant:
// do not call update_config_file while holding one for the same file.
class ConfigFileLock {
 public:
  explicit ConfigFileLock(const std::filesystem::path& config_file);
  ~ConfigFileLock();
  ConfigFileLock(const ConfigFileLock&) = delete;
  ConfigFileLock& operator=(const ConfigFileLock&) = delete;

  // The lock file used for `config_file`.
  static std::filesystem::path lock_path_for(const std::filesystem::path& config_file);

 private:
  int fd_;
};

// Root "backend", "provider" and "model" (the reference's text form) from
// `ref`, and "reasoning" when one is given (else it keeps its value).
void save_default_model_ref_reasoning_to_path(const std::filesystem::path& path, const ModelRef& ref,
                                              const std::optional<std::string>& reasoning);
void save_default_model_ref_reasoning(const ModelRef& ref, const std::optional<std::string>& reasoning,
                                      const EnvLookup& env = process_env());
void save_default_model_ref(const ModelRef& ref, const EnvLookup& env = process_env());

// Root "model_context_window"; nothing removes the key. 0 fails with
// "model_context_window must be positive" before the file is read.
void save_model_context_window(std::optional<std::uint32_t> tokens, const EnvLookup& env = process_env());

// "api_key" of [providers.<provider_id>], the table created empty when
// missing; id and key stored as given.
void save_provider_api_key(std::string_view provider_id, std::string_view api_key,
                           const EnvLookup& env = process_env());
// Removes "api_key" of that provider (its other keys stay); the file is
// rewritten even when there was none.
void delete_provider_api_key(std::string_view provider_id, const EnvLookup& env = process_env());

// The key of the provider whose table id equals `provider_id` exactly: its
// "api_key" trimmed when not blank, else the trimmed value of the variable
// "api_key_env" names when not blank, else nothing. A configuration that
// cannot be loaded throws its load error: a broken file must not look like
// a provider without a key.
std::optional<std::string> provider_api_key(std::string_view provider_id, const EnvLookup& env = process_env());

}  // namespace kelvo_config
