/*
 * Makes each kind of marketplace source available as a local folder and guesses a marketplace's
 * kind. resolve_source picks the route: a local path is returned as it is, GitHub and git sources
 * go through resolve_git_source, and a JSON URL goes through resolve_http_json, the latter two
 * writing below the source cache under the marketplace id. marketplace_json_path then finds the
 * catalogue inside that folder. The process shares one HTTP client and one switch for file URLs;
 * the client must be installed before an HTTP catalogue is resolved.
 */
#include "kelvo_config/marketplaces/source.hpp"

#include <fstream>
#include <atomic>
#include <mutex>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/path_text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/packages/fetch.hpp"

namespace kelvo_config::marketplaces {

namespace fs = std::filesystem;
namespace src = kelvo_api::marketplace::marketplace_source;
using kelvo_base::Error;

namespace {

using kelvo_config::detail::path_text;

// Read as the default of SourceOptions::allow_file_urls when an options object is built, so
// switching it later does not change options that already exist.
std::atomic<bool> g_local_file_sources{false};
// Guards g_http_get, which may be replaced while another thread is resolving a source.
std::mutex g_http_mutex;
HttpGet g_http_get;

// Whether the path's metadata can be read.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// Git runs with terminal prompts off, so a repository that needs credentials fails instead of
// waiting for input nobody can give. A git that could not be started and a git that ran and failed
// give different errors; the second carries git's trimmed stderr.
void run_git(const std::vector<std::string>& args) {
  auto run = packages::run_captured(args, std::nullopt, {"GIT_TERMINAL_PROMPT=0"});
  if (run.spawn_error != 0) throw Error(kelvo_base::os_error_message(run.spawn_error)).context("run git for marketplace source");
  if (!run.success) {
    throw Error("git marketplace source command failed: " +
                std::string(kelvo_base::trim(kelvo_base::from_utf8_lossy(run.err))));
  }
}

// Git could take a value with a leading dash for an option. An empty value passes this check.
void refuse_option_like(const std::string& what, const std::string& value) {
  if (!value.empty() && value.front() == '-') {
    throw Error("git " + what + " " + kelvo_base::debug_quote(value) + " must not begin with \"-\"");
  }
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Both branches only fill `text`; the cache file is written after the size and parse checks, so a
// failed fetch or a malformed answer leaves the earlier cached catalogue in place. The file name
// "marketplace.json" must match what marketplace_json_path returns for this source kind.
fs::path resolve_http_json(const std::string& id, const std::string& url, const SourceOptions& options) {
  fs::path destination = marketplace_source_cache_dir(options.env) / id / "http-json";
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) {
    throw Error(kelvo_base::os_error_message(ec.value()))
        .context("create marketplace HTTP cache " + path_text(destination));
  }
  std::string text;
  if (url.rfind("file://", 0) == 0) {
    if (!options.allow_file_urls) {
      throw Error("file:// marketplace catalogues are read only from the local command line")
          .context("fetch marketplace JSON " + url);
    }
    fs::path file = url.substr(7);
    std::error_code size_error;
    auto size = fs::file_size(file, size_error);
    // A failed size query is passed over here, since the read below then reports the error with
    // its path.
    if (!size_error && size > kMaxCatalogBytes) {
      throw Error("the catalogue is larger than 8 MiB").context("read marketplace JSON " + path_text(file));
    }
    try {
      text = kelvo_base::read_file(file);
    } catch (const Error& e) {
      throw Error(e).context("read marketplace JSON " + path_text(file));
    }
  } else {
    HttpGet get;
    {
      // The client is copied under the lock and called after its release, so a slow request does
      // not block set_marketplace_http_get.
      std::lock_guard lock(g_http_mutex);
      get = g_http_get;
    }
    if (!get) throw Error("no HTTP client is available").context("fetch marketplace JSON " + url);
    try {
      text = get(url, kMaxCatalogBytes);
    } catch (const std::exception& e) {
      throw Error(e.what()).context("fetch marketplace JSON " + url);
    }
    // Checked again because the client is supplied from outside and may not have kept to the limit
    // it was given.
    if (text.size() > kMaxCatalogBytes) {
      throw Error("the catalogue is larger than 8 MiB").context("read marketplace JSON response " + url);
    }
  }
  // Parsing serves only as a check; the text is cached as it was received, not reserialized.
  try {
    (void)kelvo_base::parse_json(text);
  } catch (const std::exception& e) {
    throw Error(e.what()).context("parse marketplace JSON fetched from " + url);
  }
  kelvo_base::with_context("write marketplace HTTP cache " + path_text(destination),
                           [&] { kelvo_base::write_file_atomic(destination / "marketplace.json", text, 0644); });
  return destination;
}

}  // namespace

void set_local_file_sources_allowed(bool allowed) noexcept { g_local_file_sources = allowed; }
bool local_file_sources_allowed() noexcept { return g_local_file_sources; }

void set_marketplace_http_get(HttpGet get) {
  std::lock_guard lock(g_http_mutex);
  g_http_get = std::move(get);
}

// The check is made on the text's components, without looking at the disk: "a..b" passes, while
// "a/../b" is refused although it would end up inside. An empty text passes and names the root
// itself. `what` names the offending field in the error.
fs::path confined_relative(const std::string& text, const std::string& what) {
  fs::path path(text);
  bool escapes = path.is_absolute() || text.find('\0') != std::string::npos;
  for (const auto& part : path) escapes |= part == "..";
  if (escapes) throw Error(what + " " + kelvo_base::debug_quote(text) + " must stay inside the marketplace");
  return path;
}

fs::path marketplace_source_cache_dir(const EnvLookup& env) {
  // The override replaces the whole path, including the "marketplaces/cache" part.
  if (auto dir = env("KELVO_MARKETPLACE_SOURCE_CACHE_DIR")) return *dir;
  return config_dir(env) / "marketplaces" / "cache";
}

// Clones on first use and fetches into the same folder afterwards, with ".git" as the sign that a
// clone exists. Both arguments are checked before the disk is touched or git is run.
fs::path resolve_git_source(const std::string& id, const std::string& url, const std::optional<std::string>& ref,
                            const EnvLookup& env) {
  refuse_option_like("URL", url);
  if (ref) refuse_option_like("ref", *ref);
  fs::path destination = marketplace_source_cache_dir(env) / id / "git";
  std::string dest = destination.string();
  if (!present(destination / ".git")) {
    std::error_code ec;
    // Only the parent is created; git makes the "git" folder itself when it clones.
    fs::create_directories(destination.parent_path(), ec);
    if (ec) {
      throw Error(kelvo_base::os_error_message(ec.value()))
          .context("create marketplace source cache " + path_text(destination.parent_path()));
    }
    // Git's ext transport runs a command named in the URL, so it is switched off for both clone
    // and fetch. The "--" ends the options before the URL.
    run_git({"git", "-c", "protocol.ext.allow=never", "clone", "--depth", "1", "--", url, dest});
  } else {
    run_git({"git", "-c", "protocol.ext.allow=never", "-C", dest, "fetch", "--all", "--tags"});
  }
  // The trailing "--" makes git read the ref as a revision, not as a file of the same name.
  if (ref) run_git({"git", "-C", dest, "checkout", *ref, "--"});
  return destination;
}

fs::path resolve_source(const std::string& id, const MarketplaceSource& source, const SourceOptions& options) {
  // The id becomes a folder name in the source cache, so it is validated before any path is built
  // from it.
  kelvo_api::marketplace::validate_marketplace_id(id);
  // Returned without checking that the folder exists; a missing one shows up when the catalogue is
  // read.
  if (const auto* local = std::get_if<src::LocalPath>(&source)) return local->path;
  if (const auto* github = std::get_if<src::Github>(&source)) {
    // With this variable set, repository "owner/name" is taken from that folder under the fixture
    // directory if present, without running git and without regard to the ref. A repository with
    // no fixture still goes to GitHub.
    if (auto fixtures = options.env("KELVO_MARKETPLACE_GITHUB_FIXTURE_DIR")) {
      fs::path fixture = fs::path(*fixtures) / confined_relative(github->repo, "GitHub repository");
      if (present(fixture)) return fixture;
    }
    return resolve_git_source(id, "https://github.com/" + github->repo + ".git", github->ref_name, options.env);
  }
  if (const auto* git = std::get_if<src::Git>(&source)) {
    if (git->url.rfind("file://", 0) == 0 && !options.allow_file_urls) {
      throw Error("file:// marketplace sources are read only from the local command line");
    }
    return resolve_git_source(id, git->url, git->ref_name, options.env);
  }
  // HttpJson is the one kind left here; std::get throws if the source holds something else, so a
  // new source kind needs its own branch above.
  return resolve_http_json(id, std::get<src::HttpJson>(source).url, options);
}

fs::path resolve_marketplace_source(const MarketplaceDescriptor& descriptor, const SourceOptions& options) {
  return resolve_source(descriptor.id, descriptor.source, options);
}

std::optional<fs::path> default_catalog_path(const fs::path& root, MarketplaceKind kind) {
  switch (kind) {
    case MarketplaceKind::Claude:
      return root / ".claude-plugin" / "marketplace.json";
    case MarketplaceKind::Cursor:
      return root / ".cursor-plugin" / "marketplace.json";
    case MarketplaceKind::Codex:
      // Codex has no default catalogue file; callers must handle the empty result, as
      // read_catalog_from_root does.
      return std::nullopt;
    case MarketplaceKind::Kelvo:
    case MarketplaceKind::Custom:
      break;
  }
  return root / ".kelvo-plugin" / "marketplace.json";
}

// An explicit catalogPath wins, then the fixed name used for downloaded JSON, then the default for
// the kind. Local sources carry no catalogPath here and always take the default.
std::optional<fs::path> marketplace_json_path(const fs::path& root, const MarketplaceDescriptor& descriptor) {
  const std::optional<std::string>* catalog = nullptr;
  if (const auto* github = std::get_if<src::Github>(&descriptor.source)) catalog = &github->catalog_path;
  if (const auto* git = std::get_if<src::Git>(&descriptor.source)) catalog = &git->catalog_path;
  if (catalog != nullptr && *catalog) return root / confined_relative(**catalog, "catalogPath");
  if (std::holds_alternative<src::HttpJson>(descriptor.source)) return root / "marketplace.json";
  return default_catalog_path(root, descriptor.kind);
}

// The first match wins, so the order matters: a root with both ".claude-plugin/marketplace.json"
// and a "plugins" folder is Claude. The bare "plugins" folder says least about the kind and is
// tried after the catalogue files.
MarketplaceKind infer_kind_from_root(const fs::path& root) {
  if (present(root / ".claude-plugin" / "marketplace.json")) return MarketplaceKind::Claude;
  if (present(root / ".cursor-plugin" / "marketplace.json")) return MarketplaceKind::Cursor;
  if (present(root / ".kelvo-plugin" / "marketplace.json")) return MarketplaceKind::Kelvo;
  std::error_code ec;
  if (fs::is_directory(root / "plugins", ec)) return MarketplaceKind::Codex;
  if (present(root / ".codex-plugin" / "plugin.json")) return MarketplaceKind::Codex;
  return MarketplaceKind::Custom;
}

// Looks for lower-case needles in all hints at once, joined by spaces so that no needle matches
// across two of them. Earlier checks win: "acme/claude-codex" is Claude. "openai/plugins" holds
// none of the product names and needs its own check, and a plugin root that is set, even to an
// empty text, suggests Codex if nothing else matched.
MarketplaceKind infer_kind_from_remote_hints(const std::string& primary, const std::optional<std::string>& catalog_path,
                                             const std::optional<std::string>& plugin_root) {
  std::string text = lower_ascii(primary) + " " + lower_ascii(catalog_path.value_or("")) + " " +
                     lower_ascii(plugin_root.value_or(""));
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  if (has(".claude-plugin") || has("claude") || has("anthropic")) return MarketplaceKind::Claude;
  if (has(".cursor-plugin") || has("cursor")) return MarketplaceKind::Cursor;
  if (has(".codex-plugin") || has("codex")) return MarketplaceKind::Codex;
  if (has("openai/plugins") || plugin_root) return MarketplaceKind::Codex;
  return MarketplaceKind::Custom;
}

// Only a local path is inspected on disk; the other kinds are judged by their text, so nothing is
// fetched to make the guess.
MarketplaceKind infer_kind_from_source(const MarketplaceSource& source) {
  if (const auto* local = std::get_if<src::LocalPath>(&source)) return infer_kind_from_root(local->path);
  if (const auto* github = std::get_if<src::Github>(&source)) {
    return infer_kind_from_remote_hints(github->repo, github->catalog_path, github->plugin_root);
  }
  if (const auto* git = std::get_if<src::Git>(&source)) {
    return infer_kind_from_remote_hints(git->url, git->catalog_path, std::nullopt);
  }
  return infer_kind_from_remote_hints(std::get<src::HttpJson>(source).url, std::nullopt, std::nullopt);
}

}  // namespace kelvo_config::marketplaces
