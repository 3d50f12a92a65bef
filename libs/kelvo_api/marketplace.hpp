// Plugin marketplaces: catalogues of installable plugins that live in a
// GitHub repository, another git repository, an HTTP JSON document or a
// local folder. The records describe registered marketplaces, the plugins a
// catalogue offers (normalised), plugins merged across marketplaces and the
// plugins the user installed; the checks refuse ids, sources and catalogue
// entries that are malformed or point where they must not.
//
// Records are camelCase JSON objects (the one exception: "marketplace_id"
// of a marketplace-path plugin source); absent optional texts are left out,
// lists always written. Everything here is a pure function of its arguments;
// checks throw MarketplaceError, whose what() is the user-facing message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::marketplace {

// ---------------------------------------------------------------------------
// Enumerations

enum class MarketplaceKind : std::uint8_t { Claude, Cursor, Codex, Kelvo, Custom };
constexpr auto json_enum(kelvo_base::JsonTag<MarketplaceKind>) {
  using K = MarketplaceKind;
  return kelvo_base::enum_names<K>("MarketplaceKind", {{K::Claude, "claude"},
                                                        {K::Cursor, "cursor"},
                                                        {K::Codex, "codex"},
                                                        {K::Kelvo, "kelvo"},
                                                        {K::Custom, "custom"}});
}

enum class MarketplaceState : std::uint8_t { BakedIn, Installed, Refreshed, Disabled, RemovedByUser };
constexpr auto json_enum(kelvo_base::JsonTag<MarketplaceState>) {
  using S = MarketplaceState;
  return kelvo_base::enum_names<S>("MarketplaceState", {{S::BakedIn, "bakedIn"},
                                                         {S::Installed, "installed"},
                                                         {S::Refreshed, "refreshed"},
                                                         {S::Disabled, "disabled"},
                                                         {S::RemovedByUser, "removedByUser"}});
}

enum class MarketplaceInstallState : std::uint8_t { Previewed, Installed, Disabled, Uninstalled };
constexpr auto json_enum(kelvo_base::JsonTag<MarketplaceInstallState>) {
  using S = MarketplaceInstallState;
  return kelvo_base::enum_names<S>("MarketplaceInstallState", {{S::Previewed, "previewed"},
                                                                {S::Installed, "installed"},
                                                                {S::Disabled, "disabled"},
                                                                {S::Uninstalled, "uninstalled"}});
}

// What installing a plugin may do.
enum class MarketplacePluginRisk : std::uint8_t { Passive, ReadsWorkspace, StartsProcess, RunsHook, Unknown };
constexpr auto json_enum(kelvo_base::JsonTag<MarketplacePluginRisk>) {
  using R = MarketplacePluginRisk;
  return kelvo_base::enum_names<R>("MarketplacePluginRisk", {{R::Passive, "passive"},
                                                              {R::ReadsWorkspace, "readsWorkspace"},
                                                              {R::StartsProcess, "startsProcess"},
                                                              {R::RunsHook, "runsHook"},
                                                              {R::Unknown, "unknown"}});
}

// Which of the built-in default marketplaces to install; "all" means Claude,
// Cursor and Codex, in that order.
enum class DefaultMarketplaceSelection : std::uint8_t { None, Anthropic, Cursor, Codex, All };
constexpr auto json_enum(kelvo_base::JsonTag<DefaultMarketplaceSelection>) {
  using D = DefaultMarketplaceSelection;
  return kelvo_base::enum_names<D>("DefaultMarketplaceSelection", {{D::None, "none"},
                                                                    {D::Anthropic, "anthropic"},
                                                                    {D::Cursor, "cursor"},
                                                                    {D::Codex, "codex"},
                                                                    {D::All, "all"}});
}

// ---------------------------------------------------------------------------
// Sources

// Where a catalogue comes from. JSON: {"kind": "github"|"git"|"httpJson"|
// "localPath", ...}.
namespace marketplace_source {
struct Github {
  std::string repo;  // "owner/repo"
  std::optional<std::string> ref_name;
  std::optional<std::string> catalog_path;  // relative to the repository
  std::optional<std::string> plugin_root;   // relative to the repository
  friend bool operator==(const Github&, const Github&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Github>) {
  using kelvo_base::field;
  return kelvo_base::record<Github>("Github", field("repo", &Github::repo),
                                    field("refName", &Github::ref_name).skip_if_absent(),
                                    field("catalogPath", &Github::catalog_path).skip_if_absent(),
                                    field("pluginRoot", &Github::plugin_root).skip_if_absent());
}
struct Git {
  std::string url;
  std::optional<std::string> ref_name;
  std::optional<std::string> catalog_path;
  friend bool operator==(const Git&, const Git&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Git>) {
  using kelvo_base::field;
  return kelvo_base::record<Git>("Git", field("url", &Git::url), field("refName", &Git::ref_name).skip_if_absent(),
                                 field("catalogPath", &Git::catalog_path).skip_if_absent());
}
struct HttpJson {
  std::string url;
  friend bool operator==(const HttpJson&, const HttpJson&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<HttpJson>) {
  using kelvo_base::field;
  return kelvo_base::record<HttpJson>("HttpJson", field("url", &HttpJson::url));
}
struct LocalPath {
  std::string path;
  friend bool operator==(const LocalPath&, const LocalPath&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<LocalPath>) {
  using kelvo_base::field;
  return kelvo_base::record<LocalPath>("LocalPath", field("path", &LocalPath::path));
}
using MarketplaceSource = std::variant<Github, Git, HttpJson, LocalPath>;
constexpr auto json_variant(kelvo_base::JsonTag<MarketplaceSource>) {
  return kelvo_base::internally_tagged<MarketplaceSource>("MarketplaceSource", "kind",
                                                          {"github", "git", "httpJson", "localPath"});
}
}  // namespace marketplace_source
using marketplace_source::MarketplaceSource;

// Where one plugin is fetched from. JSON: {"kind": "marketplacePath"|"git"|
// "http"|"npm"|"localPath"|"unsupported", ...}.
namespace plugin_source {
// A plugin at `path` inside the marketplace `marketplace_id` itself.
struct MarketplacePath {
  std::string marketplace_id;
  std::string path;
  friend bool operator==(const MarketplacePath&, const MarketplacePath&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplacePath>) {
  using kelvo_base::field;
  return kelvo_base::record<MarketplacePath>("MarketplacePath",
                                             field("marketplace_id", &MarketplacePath::marketplace_id),
                                             field("path", &MarketplacePath::path));
}
struct Git {
  std::string url;
  std::optional<std::string> path;  // a sub-folder of the repository
  std::optional<std::string> ref_name;
  std::optional<std::string> sha;
  friend bool operator==(const Git&, const Git&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Git>) {
  using kelvo_base::field;
  return kelvo_base::record<Git>("Git", field("url", &Git::url), field("path", &Git::path).skip_if_absent(),
                                 field("refName", &Git::ref_name).skip_if_absent(),
                                 field("sha", &Git::sha).skip_if_absent());
}
struct Http {
  std::string url;
  std::optional<std::string> sha;
  friend bool operator==(const Http&, const Http&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Http>) {
  using kelvo_base::field;
  return kelvo_base::record<Http>("Http", field("url", &Http::url), field("sha", &Http::sha).skip_if_absent());
}
struct Npm {
  std::string package;
  std::optional<std::string> version;
  friend bool operator==(const Npm&, const Npm&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Npm>) {
  using kelvo_base::field;
  return kelvo_base::record<Npm>("Npm", field("package", &Npm::package),
                                 field("version", &Npm::version).skip_if_absent());
}
struct LocalPath {
  std::string path;
  friend bool operator==(const LocalPath&, const LocalPath&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<LocalPath>) {
  using kelvo_base::field;
  return kelvo_base::record<LocalPath>("LocalPath", field("path", &LocalPath::path));
}
// A source of a form the system does not support, kept as given.
struct Unsupported {
  kelvo_base::Json value;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Unsupported>) {
  using kelvo_base::field;
  return kelvo_base::record<Unsupported>("Unsupported", field("value", &Unsupported::value));
}
using PluginSource = std::variant<MarketplacePath, Git, Http, Npm, LocalPath, Unsupported>;
constexpr auto json_variant(kelvo_base::JsonTag<PluginSource>) {
  return kelvo_base::internally_tagged<PluginSource>(
      "PluginSource", "kind", {"marketplacePath", "git", "http", "npm", "localPath", "unsupported"});
}
}  // namespace plugin_source
using plugin_source::PluginSource;

// ---------------------------------------------------------------------------
// Records

struct MarketplaceDescriptor {
  std::string id;  // a slug
  MarketplaceKind kind = MarketplaceKind::Claude;
  std::string display_name;
  MarketplaceSource source;
  std::optional<std::string> homepage;
  std::optional<std::string> owner_name;
  std::optional<std::string> owner_email;
  std::optional<std::string> description;
  bool is_default = false;
  bool enabled = true;
  MarketplaceState state = MarketplaceState::BakedIn;
  std::optional<kelvo_base::DateTime> last_refreshed_at;
  std::optional<std::string> content_hash;
  friend bool operator==(const MarketplaceDescriptor&, const MarketplaceDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplaceDescriptor>) {
  using kelvo_base::field;
  using D = MarketplaceDescriptor;
  return kelvo_base::record<D>(
      "MarketplaceDescriptor", field("id", &D::id), field("kind", &D::kind), field("displayName", &D::display_name),
      field("source", &D::source), field("homepage", &D::homepage).skip_if_absent(),
      field("ownerName", &D::owner_name).skip_if_absent(), field("ownerEmail", &D::owner_email).skip_if_absent(),
      field("description", &D::description).skip_if_absent(), field("isDefault", &D::is_default).with_default(),
      field("enabled", &D::enabled).with_default(), field("state", &D::state).with_default(),
      field("lastRefreshedAt", &D::last_refreshed_at).skip_if_absent(),
      field("contentHash", &D::content_hash).skip_if_absent());
}

// The identity under which one plugin is recognised in several marketplaces.
struct PluginIdentityKey {
  std::string canonical_slug;  // in normalize_slug's normal form
  std::string normalized_name;
  std::optional<std::string> repository;
  std::optional<std::string> homepage_domain;
  std::optional<std::string> author_name;
  friend bool operator==(const PluginIdentityKey&, const PluginIdentityKey&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PluginIdentityKey>) {
  using kelvo_base::field;
  using K = PluginIdentityKey;
  return kelvo_base::record<K>("PluginIdentityKey", field("canonicalSlug", &K::canonical_slug),
                               field("normalizedName", &K::normalized_name),
                               field("repository", &K::repository).skip_if_absent(),
                               field("homepageDomain", &K::homepage_domain).skip_if_absent(),
                               field("authorName", &K::author_name).skip_if_absent());
}

// Which kinds of components a plugin declares.
struct PluginComponentHints {
  bool skills = false;
  bool commands = false;
  bool agents = false;
  bool mcp_servers = false;
  bool hooks = false;
  bool apps = false;
  bool lsp_servers = false;
  bool rules = false;
  bool assets = false;
  friend bool operator==(const PluginComponentHints&, const PluginComponentHints&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PluginComponentHints>) {
  using kelvo_base::field;
  using H = PluginComponentHints;
  return kelvo_base::record<H>("PluginComponentHints", field("skills", &H::skills).with_default(),
                               field("commands", &H::commands).with_default(),
                               field("agents", &H::agents).with_default(),
                               field("mcpServers", &H::mcp_servers).with_default(),
                               field("hooks", &H::hooks).with_default(), field("apps", &H::apps).with_default(),
                               field("lspServers", &H::lsp_servers).with_default(),
                               field("rules", &H::rules).with_default(), field("assets", &H::assets).with_default());
}

// One plugin as one marketplace's catalogue offers it, normalised.
struct MarketplacePluginEntry {
  std::string marketplace_id;
  std::string plugin_id;  // a slug
  PluginIdentityKey identity_key;
  std::string display_name;  // never blank
  std::optional<std::string> description;
  MarketplaceKind kind = MarketplaceKind::Claude;
  std::optional<std::string> version;
  PluginSource source;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  std::optional<std::string> author_name;
  std::optional<std::string> category;
  std::vector<std::string> tags;
  PluginComponentHints component_hints;
  std::vector<std::string> capability_hints;
  MarketplacePluginRisk risk = MarketplacePluginRisk::Unknown;
  kelvo_base::Json raw_manifest;  // as the catalogue gave it; null when not kept
  friend bool operator==(const MarketplacePluginEntry&, const MarketplacePluginEntry&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplacePluginEntry>) {
  using kelvo_base::field;
  using E = MarketplacePluginEntry;
  return kelvo_base::record<E>(
      "MarketplacePluginEntry", field("marketplaceId", &E::marketplace_id), field("pluginId", &E::plugin_id),
      field("identityKey", &E::identity_key), field("displayName", &E::display_name),
      field("description", &E::description).skip_if_absent(), field("kind", &E::kind),
      field("version", &E::version).skip_if_absent(), field("source", &E::source),
      field("homepage", &E::homepage).skip_if_absent(), field("repository", &E::repository).skip_if_absent(),
      field("authorName", &E::author_name).skip_if_absent(), field("category", &E::category).skip_if_absent(),
      field("tags", &E::tags).with_default(), field("componentHints", &E::component_hints).with_default(),
      field("capabilityHints", &E::capability_hints).with_default(), field("risk", &E::risk),
      field("rawManifest", &E::raw_manifest).with_default());
}

// One marketplace's offer of a plugin merged across marketplaces.
struct MarketplacePluginVariant {
  std::string marketplace_id;
  std::string plugin_id;
  MarketplaceKind kind = MarketplaceKind::Claude;
  PluginSource source;
  std::optional<std::string> homepage;
  std::optional<std::string> category;
  std::vector<std::string> tags;
  PluginComponentHints component_hints;
  std::vector<std::string> capability_hints;
  std::optional<std::string> version;
  std::optional<std::string> content_hash;
  MarketplacePluginRisk risk = MarketplacePluginRisk::Unknown;
  friend bool operator==(const MarketplacePluginVariant&, const MarketplacePluginVariant&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplacePluginVariant>) {
  using kelvo_base::field;
  using V = MarketplacePluginVariant;
  return kelvo_base::record<V>(
      "MarketplacePluginVariant", field("marketplaceId", &V::marketplace_id), field("pluginId", &V::plugin_id),
      field("kind", &V::kind), field("source", &V::source), field("homepage", &V::homepage).skip_if_absent(),
      field("category", &V::category).skip_if_absent(), field("tags", &V::tags).with_default(),
      field("componentHints", &V::component_hints).with_default(),
      field("capabilityHints", &V::capability_hints).with_default(), field("version", &V::version).skip_if_absent(),
      field("contentHash", &V::content_hash).skip_if_absent(), field("risk", &V::risk));
}

// One plugin merged across the marketplaces that offer it.
struct DedupedMarketplacePlugin {
  PluginIdentityKey identity_key;
  std::string display_name;
  std::optional<std::string> description;
  std::vector<MarketplacePluginVariant> variants;
  std::vector<MarketplacePluginVariant> related_candidates;
  std::optional<std::string> recommended_variant_key;
  std::vector<std::string> installed_variants;  // variant keys
  friend bool operator==(const DedupedMarketplacePlugin&, const DedupedMarketplacePlugin&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DedupedMarketplacePlugin>) {
  using kelvo_base::field;
  using P = DedupedMarketplacePlugin;
  return kelvo_base::record<P>("DedupedMarketplacePlugin", field("identityKey", &P::identity_key),
                               field("displayName", &P::display_name),
                               field("description", &P::description).skip_if_absent(),
                               field("variants", &P::variants),
                               field("relatedCandidates", &P::related_candidates).with_default(),
                               field("recommendedVariantKey", &P::recommended_variant_key).skip_if_absent(),
                               field("installedVariants", &P::installed_variants).with_default());
}

// One installed plugin variant.
struct InstalledPluginRecord {
  std::string marketplace_id;
  std::string plugin_id;
  PluginIdentityKey identity_key;
  std::string variant_key;  // variant_key(marketplace_id, plugin_id)
  std::string install_path;
  std::optional<std::string> version;
  std::optional<std::string> content_hash;
  MarketplaceInstallState state = MarketplaceInstallState::Installed;
  kelvo_base::DateTime installed_at;
  friend bool operator==(const InstalledPluginRecord&, const InstalledPluginRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InstalledPluginRecord>) {
  using kelvo_base::field;
  using R = InstalledPluginRecord;
  return kelvo_base::record<R>(
      "InstalledPluginRecord", field("marketplaceId", &R::marketplace_id), field("pluginId", &R::plugin_id),
      field("identityKey", &R::identity_key), field("variantKey", &R::variant_key),
      field("installPath", &R::install_path), field("version", &R::version).skip_if_absent(),
      field("contentHash", &R::content_hash).skip_if_absent(), field("state", &R::state),
      field("installedAt", &R::installed_at));
}

// "<marketplace id>:<plugin id>", unchecked.
std::string variant_key(std::string_view marketplace_id, std::string_view plugin_id);

// ---------------------------------------------------------------------------
// Errors

namespace marketplace_error {
struct InvalidMarketplaceId {
  std::string id;
  friend bool operator==(const InvalidMarketplaceId&, const InvalidMarketplaceId&) = default;
};
struct InvalidPluginId {
  std::string id;
  friend bool operator==(const InvalidPluginId&, const InvalidPluginId&) = default;
};
struct InvalidIdentityKey {
  std::string key;
  friend bool operator==(const InvalidIdentityKey&, const InvalidIdentityKey&) = default;
};
struct DuplicateMarketplace {
  std::string id;
  friend bool operator==(const DuplicateMarketplace&, const DuplicateMarketplace&) = default;
};
struct DuplicatePlugin {
  std::string marketplace_id;
  std::string plugin_id;
  friend bool operator==(const DuplicatePlugin&, const DuplicatePlugin&) = default;
};
struct InvalidSource {
  std::string message;
  friend bool operator==(const InvalidSource&, const InvalidSource&) = default;
};
struct UnsupportedSource {
  std::string message;
  friend bool operator==(const UnsupportedSource&, const UnsupportedSource&) = default;
};
struct InvalidDefaultSelection {
  std::string selection;
  friend bool operator==(const InvalidDefaultSelection&, const InvalidDefaultSelection&) = default;
};
struct Io {
  std::string message;
  friend bool operator==(const Io&, const Io&) = default;
};
struct Parse {
  std::string message;
  friend bool operator==(const Parse&, const Parse&) = default;
};
struct NotFound {
  std::string message;
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
}  // namespace marketplace_error

using MarketplaceErrorValue =
    std::variant<marketplace_error::InvalidMarketplaceId, marketplace_error::InvalidPluginId,
                 marketplace_error::InvalidIdentityKey, marketplace_error::DuplicateMarketplace,
                 marketplace_error::DuplicatePlugin, marketplace_error::InvalidSource,
                 marketplace_error::UnsupportedSource, marketplace_error::InvalidDefaultSelection,
                 marketplace_error::Io, marketplace_error::Parse, marketplace_error::NotFound>;

// "invalid marketplace id `x`", "invalid marketplace source: ...", ...
std::string marketplace_error_message(const MarketplaceErrorValue& error);
// The variant and its fields by name: `DuplicatePlugin { marketplace_id: "m", plugin_id: "p" }`.
std::string marketplace_error_debug(const MarketplaceErrorValue& error);

class MarketplaceError : public kelvo_base::Error {
 public:
  explicit MarketplaceError(MarketplaceErrorValue value);
  const MarketplaceErrorValue& value() const noexcept { return value_; }

 private:
  MarketplaceErrorValue value_;
};

// ---------------------------------------------------------------------------
// Checks

// Accepted URL prefixes, in order.
inline constexpr std::string_view kGitUrlPrefixes[] = {"https://", "ssh://", "git@", "file://"};
inline constexpr std::string_view kHttpUrlPrefixes[] = {"https://", "http://", "file://"};

// Non-empty; [0-9a-z] first and last; [0-9a-z.-] between.
bool validate_slug(std::string_view text);
// Unicode lower case, runs of anything but ASCII letters and digits turned
// into one "-", "-" trimmed from both ends; possibly empty.
std::string normalize_slug(std::string_view text);

// Each throws MarketplaceError at its first failure.
void validate_url(std::string_view url, std::span<const std::string_view> prefixes);
void validate_path_text(std::string_view path, std::string_view label);
void validate_optional_path(const std::optional<std::string>& path, std::string_view label);
void validate_optional_ref(const std::optional<std::string>& value);
void validate_identity_key(const PluginIdentityKey& key);
void validate_marketplace_id(std::string_view id);
void validate_marketplace_source(const MarketplaceSource& source);

// Whether a catalogue was read from this machine (a local folder, or a git
// or HTTP source at a "file://" URL) or fetched from elsewhere. A remote
// catalogue is not trusted to name places on this machine.
enum class CatalogOrigin : std::uint8_t { Local, Remote };
CatalogOrigin catalog_origin(const MarketplaceSource& source);

// A plugin source of a catalogue of the given origin. From a remote
// catalogue, local-path sources and "file://" URLs are refused, and a
// marketplace path must be relative.
void validate_plugin_source(const PluginSource& source, CatalogOrigin origin);
// A catalogue entry: its ids, identity key, source and display name. From a
// remote catalogue, a marketplace-path source must also name the entry's own
// marketplace, so that it stays inside that marketplace's root.
void validate_plugin_entry(const MarketplacePluginEntry& entry, CatalogOrigin origin);

// User text (a command-line value): trimmed, ASCII lower-cased; "none",
// "claude" or "anthropic", "cursor", "codex", "all". Throws MarketplaceError
// (InvalidDefaultSelection with the trimmed, lower-cased text).
DefaultMarketplaceSelection default_selection_from_str(std::string_view text);

}  // namespace kelvo_api::marketplace
