/*
 * Finds, reads and rewrites config.toml. Loading goes from path to text to Config, with warnings
 * on stderr; load_config then adds the environment and runs the checks, while write-back starts
 * from the bare file. The save functions for single settings go through update_config_file, which
 * holds the lock from before the read until after the write. The lock and the cleanup of
 * temporaries both follow symbolic links, so they work beside the real file. The only state shared
 * between calls is the two sets of warnings already given.
 */
#include "kelvo_config/loader.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/unknown_keys.hpp"
#include "kelvo_config/overlay.hpp"

namespace kelvo_config {
namespace {

namespace fs = std::filesystem;

// Owner read and write only; a file saved with this mode never triggers the exposure warning on
// load.
constexpr std::uint32_t kConfigFileMode = 0600;

void create_parent_folders(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare "config.toml" has no parent and needs no folder.
  if (parent.empty()) return;
  std::error_code error;
  kelvo_base::create_private_directories(parent, error);
  if (error) {
    throw kelvo_base::Error("failed to create " + kelvo_base::debug_quote(parent.native()) + ": " +
                            kelvo_base::os_error_message(error.value()));
  }
}

// The file that a chain of symbolic links at `path` ends in.
fs::path link_target(const fs::path& path) {
  fs::path current = path;
  // The bound ends a loop of links; the path reached by then is returned.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A name that does not exist ends the chain too, so a dangling link yields the file it would
    // lead to.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    // readlink cuts long targets without an error, so a completely filled buffer is treated as
    // unusable.
    if (n < 0 || n >= PATH_MAX) return current;
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    // A relative target counts from the link's own folder: "/a/config.toml" linking to
    // "../b/c.toml" gives "/a/../b/c.toml".
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current;
}

// A key in a file that other users can read is theirs too. Said once per
// file and process: the configuration is loaded many times.
void warn_once_if_key_is_exposed(const fs::path& path, const Config& config) {
  static std::mutex mutex;
  // The set is never freed, so a load that runs during process exit still finds it intact.
  static std::set<std::string>* const warned = new std::set<std::string>;
  std::lock_guard lock(mutex);
  if (warned->count(path.native()) != 0) return;
  try {
    // Every secret the configuration holds is what its printed form hides.
    if (redacted_toml(config) == write_config_toml(config)) return;
  } catch (const std::exception&) {
    // a configuration that cannot be printed gets no exposure warning; it loaded all the same
    return;
  }
  // Recorded only once a secret was found. A readable file without one is examined at each load,
  // so a key added later still brings the warning.
  warned->insert(path.native());
  const std::string shown = kelvo_base::debug_quote(path.native());
  std::fprintf(stderr,
               "warning: %s holds an API key or other secret and other users can read it; run: chmod 600 %s\n",
               shown.c_str(), shown.c_str());
}

// A misspelt key is read as no setting at all: said once per file, line and
// key in a process, since the configuration is loaded many times.
void warn_once_of_unknown_keys(const fs::path& path, const std::vector<detail::UnknownConfigKey>& unknown) {
  static std::mutex mutex;
  static std::set<std::string>* const warned = new std::set<std::string>;
  std::string text;
  {
    // The lock covers only the set; it is released before anything is written to stderr.
    std::lock_guard lock(mutex);
    for (const detail::UnknownConfigKey& key : unknown) {
      std::string line = "warning: " + path.native() + ":" + std::to_string(key.line) + ": unknown key `" + key.key + "`";
      if (key.nearest) line += " (did you mean `" + *key.nearest + "`?)";
      line += "\n";
      // The whole line is the record, so the same key is reported again after it moves to another
      // line.
      if (warned->insert(line).second) text += line;
    }
  }
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

// Serialises first, so a value without a TOML form changes nothing.
void write_config_file(const fs::path& path, const Config& config) {
  const std::string text = write_config_toml(config);
  create_parent_folders(path);
  // Leftovers are swept where the real file lives, which may not be the folder that holds the
  // link.
  kelvo_base::sweep_stale_temporaries(link_target(path).parent_path());
  kelvo_base::write_file_atomic(path, text, kConfigFileMode);
}

}  // namespace

fs::path config_dir(const EnvLookup& env) {
  // An empty value counts as set: the file path is then plain "config.toml", relative to the
  // working directory.
  if (std::optional<std::string> dir = env("KELVO_CONFIG_DIR")) return fs::path(*dir);
  if (std::optional<std::string> dir = env("KELVO_DATA_DIR")) return fs::path(*dir);
  if (std::optional<fs::path> home = home_dir(env)) return *home / ".kelvo";
  return fs::path(".") / ".kelvo";
}

fs::path config_file_path(const EnvLookup& env) { return config_dir(env) / "config.toml"; }

Config load_config_file_from_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A link that cannot be followed (a loop, or a target that is gone, such
    // as a dotfiles folder not mounted) is a file the user keeps settings
    // in, not a missing one: running on defaults would drop its model,
    // provider and approval settings without a word.
    const int error = errno;
    struct stat link {};
    // ENOENT alone cannot tell a missing file from a link whose target is gone; lstat looks at the
    // link itself. The first error was saved because this second call may overwrite errno.
    if (error == ELOOP || (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
      const std::string reason = error == ELOOP ? std::error_code(error, std::generic_category()).message()
                                                : "its link leads to no file";
      throw kelvo_base::Error("failed to read " + kelvo_base::debug_quote(path.native()) + ": " + reason);
    }
    return Config{};
  }
  const std::string text = kelvo_base::read_required_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes);
  if (!kelvo_base::is_valid_utf8(text)) {
    throw kelvo_base::Error("failed to read " + kelvo_base::debug_quote(path.native()) +
                            ": stream did not contain valid UTF-8");
  }
  Config config;
  std::vector<detail::UnknownConfigKey> unknown;
  try {
    config = detail::parse_config_toml_noting(text, unknown);
  } catch (const ConfigParseError& e) {
    // The parser sees only text, so the error is rebuilt here to carry the file's path along with
    // its position.
    throw ConfigParseError(e.detail(), e.key_path(), e.line(), e.column(), path.native());
  }
  if (!unknown.empty()) warn_once_of_unknown_keys(path, unknown);
  // Tests the read bits of group and others: 0640 leaves 0040 and goes on to the secret check,
  // 0600 leaves 0. The mode comes from stat, so for a link it is the target's.
  if ((st.st_mode & 0044) != 0) warn_once_if_key_is_exposed(path, config);
  return config;
}

Config load_config(const EnvLookup& env) {
  Config config = load_config_file_from_path(config_file_path(env));
  // The overlay precedes the checks so that they judge the values that will take effect, whichever
  // source they came from.
  apply_env_overrides_with(config, env);
  // Without a workflow section there is nothing to check; the defaults apply elsewhere.
  if (config.dynamic_workflows) config.dynamic_workflows->validate();
  validate_media_config(config);
  return config;
}

fs::path ConfigFileLock::lock_path_for(const fs::path& config_file) {
  // Resolving the link first makes every name that links to one file share one lock.
  fs::path target = link_target(config_file);
  target += ".lock";
  return target;
}

ConfigFileLock::ConfigFileLock(const fs::path& config_file) : fd_(-1) {
  const fs::path lock_path = lock_path_for(config_file);
  // On a first save the folder may not exist yet, and the lock file is created before config.toml
  // is.
  create_parent_folders(lock_path);
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock after this object is gone.
  fd_ = kelvo_base::open_private_file(lock_path, O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    throw kelvo_base::Error("failed to open lock file " + kelvo_base::debug_quote(lock_path.native()) + ": " +
                            kelvo_base::os_error_message(errno));
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait; that is not a failure, so the wait starts again.
    if (errno == EINTR) continue;
    // errno is saved before close can change it. The descriptor is closed by hand because the
    // destructor does not run when the constructor throws.
    const int error = errno;
    ::close(fd_);
    throw kelvo_base::Error("failed to lock " + kelvo_base::debug_quote(lock_path.native()) + ": " +
                            kelvo_base::os_error_message(error));
  }
}

// Closing the descriptor releases the lock. The lock file stays: removing it
// would let a waiter lock an unlinked file while a newcomer locks a new one.
ConfigFileLock::~ConfigFileLock() { ::close(fd_); }

void save_config_file_to_path(const fs::path& path, const Config& config) {
  // Done before the folder and the lock, so a value without a TOML form leaves nothing behind on
  // disk.
  const std::string text = write_config_toml(config);
  create_parent_folders(path);
  // Guards only the replacement. Nothing is read back, so whatever others saved since config was
  // loaded is overwritten; a change to one setting belongs in update_config_file.
  ConfigFileLock lock(path);
  kelvo_base::sweep_stale_temporaries(link_target(path).parent_path());
  kelvo_base::write_file_atomic(path, text, kConfigFileMode);
}

void update_config_file(const fs::path& path, const std::function<void(Config&)>& edit) {
  // Must precede the load. If two savers both read first, the second write would drop the first
  // one's change. An exception from the load or the edit releases the lock on the way out.
  ConfigFileLock lock(path);
  Config config = load_config_file_from_path(path);
  edit(config);
  // Calling save_config_file_to_path here would open the lock file a second time and wait forever
  // for the lock this function already holds.
  write_config_file(path, config);
}

void save_default_model_ref_reasoning_to_path(const fs::path& path, const ModelRef& ref,
                                              const std::optional<std::string>& reasoning) {
  // All keys change in one cycle, so no reader finds the new model with the old provider.
  update_config_file(path, [&](Config& config) {
    config.backend = ref.backend;
    config.provider = ref.provider;
    config.model = ref.to_string();
    if (reasoning) config.reasoning = *reasoning;
  });
}

void save_default_model_ref_reasoning(const ModelRef& ref, const std::optional<std::string>& reasoning,
                                      const EnvLookup& env) {
  save_default_model_ref_reasoning_to_path(config_file_path(env), ref, reasoning);
}

void save_default_model_ref(const ModelRef& ref, const EnvLookup& env) {
  save_default_model_ref_reasoning_to_path(config_file_path(env), ref, std::nullopt);
}

void save_model_context_window(std::optional<std::uint32_t> tokens, const EnvLookup& env) {
  if (tokens && *tokens == 0) throw kelvo_base::Error("model_context_window must be positive");
  // An empty optional is stored as it is and clears the setting.
  update_config_file(config_file_path(env), [&](Config& config) { config.model_context_window = tokens; });
}

void save_provider_api_key(std::string_view provider_id, std::string_view api_key, const EnvLookup& env) {
  update_config_file(config_file_path(env), [&](Config& config) {
    config.providers[std::string(provider_id)].api_key = std::string(api_key);
  });
}

void delete_provider_api_key(std::string_view provider_id, const EnvLookup& env) {
  update_config_file(config_file_path(env), [&](Config& config) {
    auto it = config.providers.find(std::string(provider_id));
    // Looked up with find because operator[] would add an empty table for an unknown provider.
    if (it != config.providers.end()) it->second.api_key.reset();
  });
}

std::optional<std::string> provider_api_key(std::string_view provider_id, const EnvLookup& env) {
  const Config config = load_config(env);
  auto it = config.providers.find(std::string(provider_id));
  if (it == config.providers.end()) return std::nullopt;
  const ProviderConfig& provider = it->second;
  if (provider.api_key) {
    std::string_view key = kelvo_base::trim(*provider.api_key);
    // A blank key does not end the search; the variable named by api_key_env gets its turn.
    if (!key.empty()) return std::string(key);
  }
  if (!provider.api_key_env) return std::nullopt;
  // Asks the same lookup that located and overlaid the configuration, so a map given by a test
  // governs this value too.
  std::optional<std::string> value = env(*provider.api_key_env);
  if (!value) return std::nullopt;
  std::string_view key = kelvo_base::trim(*value);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

}  // namespace kelvo_config
