/*
 * Turns plugin catalogues of several marketplace kinds into one common entry type, merges entries
 * that describe the same plugin, and records an install. The normalisers read loose JSON through
 * small tolerant helpers, so a missing or wrongly typed optional field becomes an absent value,
 * while a missing name throws. Each normaliser then derives an identity key, a risk level and
 * component hints, and keeps the JSON it was given as the raw manifest. Grouping later relies on
 * that identity key, and installing relies on the entry's ids, version and raw manifest. No state
 * is shared between calls except the cache folder on disk.
 */
#include "kelvo_extension_host/marketplace.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo_extension_host::marketplace {

namespace fs = std::filesystem;
namespace ps = mp::plugin_source;
using kelvo_base::Json;

namespace {

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Removes the prefix as often as it repeats. The test for an empty prefix ends the loop, since an
// empty prefix would match forever and erase nothing.
void strip_leading(std::string& text, std::string_view prefix) {
  while (!prefix.empty() && starts_with(text, prefix)) text.erase(0, prefix.size());
}

// Counterpart of strip_leading for the end of the text, with the same guard against an endless
// loop. With ".git", the text "tool.git.git" becomes "tool".
void strip_trailing(std::string& text, std::string_view suffix) {
  while (!suffix.empty() && text.size() >= suffix.size() && text.ends_with(suffix)) {
    text.erase(text.size() - suffix.size());
  }
}

bool has_key(const Json& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Gives null for a value that is not an object, so callers may chain lookups without a type check
// first. The pointer refers into the object, so it must not be used once that object has been
// moved or changed.
const Json* member(const Json& object, std::string_view key) { return object.is_object() ? object.find(key) : nullptr; }

// A string member's value (any content), else absent.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get_string();
}

// The first of `keys` the object has, read as a string member.
std::optional<std::string> first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // The first key that exists decides, even when its value is not a string. An object with a
    // numeric "ref" and a textual "refName" therefore gives an absent value and never reaches
    // "refName".
    if (has_key(object, key)) return string_member(object, key);
  }
  return std::nullopt;
}

std::string github_clone_url(std::string_view repo) {
  return "https://" + std::string(kGithubHost) + "/" + std::string(repo) + ".git";
}

// Checks run from the gravest level down, so a plugin with both hooks and MCP servers is rated
// RunsHook. A null source means only the hints count; npm and unrecognised sources raise an
// otherwise passive plugin to StartsProcess.
mp::MarketplacePluginRisk risk_of(const mp::PluginComponentHints& hints, const mp::PluginSource* source) {
  if (hints.hooks) return mp::MarketplacePluginRisk::RunsHook;
  if (hints.mcp_servers || hints.apps || hints.lsp_servers) return mp::MarketplacePluginRisk::StartsProcess;
  if (source != nullptr && (std::holds_alternative<ps::Npm>(*source) || std::holds_alternative<ps::Unsupported>(*source))) {
    return mp::MarketplacePluginRisk::StartsProcess;
  }
  return mp::MarketplacePluginRisk::Passive;
}

// A catalogue without a "plugins" array yields an empty list. An exception from normalize leaves
// the function, so one entry without a name discards the whole result instead of being skipped.
std::vector<mp::MarketplacePluginEntry> each_plugin(const Json& catalog, auto&& normalize) {
  std::vector<mp::MarketplacePluginEntry> entries;
  const Json* plugins = member(catalog, "plugins");
  if (plugins == nullptr || !plugins->is_array()) return entries;
  const kelvo_base::JsonArray copy = plugins->get_array();
  entries.reserve(copy.size());
  for (const Json& plugin : copy) entries.push_back(normalize(plugin));
  return entries;
}

std::string kind_name(mp::MarketplaceKind kind) {
  switch (kind) {
    case mp::MarketplaceKind::Claude: return "Claude";
    case mp::MarketplaceKind::Cursor: return "Cursor";
    case mp::MarketplaceKind::Codex: return "Codex";
    case mp::MarketplaceKind::Kelvo: return "Kelvo";
    case mp::MarketplaceKind::Custom: return "Custom";
  }
  // Reached only by a value outside the enumerators; kind_rank ends the same way, by treating it
  // as Custom.
  return "Custom";
}

// Lower ranks come first within a merged plugin, so this order decides which marketplace supplies
// the displayed name, the description and the recommended variant.
int kind_rank(mp::MarketplaceKind kind) {
  switch (kind) {
    case mp::MarketplaceKind::Claude: return 0;
    case mp::MarketplaceKind::Codex: return 1;
    case mp::MarketplaceKind::Cursor: return 2;
    case mp::MarketplaceKind::Kelvo: return 3;
    case mp::MarketplaceKind::Custom: return 4;
  }
  return 4;
}

}  // namespace

// Blank text counts as absent, which lets callers fall back with value_or or a second lookup. The
// trimming is for the test only: " lint " is returned with its spaces.
std::optional<std::string> text_field(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string() || kelvo_base::trim(value->get_string()).empty()) return std::nullopt;
  return value->get_string();
}

// Elements that are not strings or are blank are dropped one by one, so a mixed array still yields
// its usable strings in their original order.
std::vector<std::string> array_strings(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const Json& element : value->get_array()) {
    if (element.is_string() && !kelvo_base::trim(element.get_string()).empty()) out.push_back(element.get_string());
  }
  return out;
}

// A string author is taken as written. An author object without a usable "name", or no author at
// all, leads on to "developerName".
std::optional<std::string> author_name(const Json& plugin) {
  if (const Json* author = member(plugin, "author")) {
    if (author->is_string()) return author->get_string();
    if (auto name = text_field(*author, "name")) return name;
  }
  return text_field(plugin, "developerName");
}

// Only the presence of a key is tested, so an empty list or a null under "hooks" still sets the
// hint. Since risk_of reads these hints, recognising another key here can also raise a plugin's
// risk.
mp::PluginComponentHints component_hints(const Json& plugin) {
  mp::PluginComponentHints hints;
  hints.skills = has_key(plugin, "skills");
  hints.commands = has_key(plugin, "commands");
  hints.agents = has_key(plugin, "agents");
  hints.mcp_servers = has_key(plugin, "mcpServers") || has_key(plugin, "mcp");
  hints.hooks = has_key(plugin, "hooks") || has_key(plugin, "hooksJson");
  hints.apps = has_key(plugin, "app") || has_key(plugin, "appJson");
  hints.lsp_servers = has_key(plugin, "lspServers");
  hints.rules = has_key(plugin, "rules");
  const Json* interface = member(plugin, "interface");
  hints.assets = has_key(plugin, "assets") ||
                 (interface != nullptr && interface->is_object() &&
                  (interface->contains("logo") || interface->contains("composerIcon") ||
                   interface->contains("screenshots")));
  return hints;
}

// Builds the key that dedupe_plugins groups by. The slug comes from the first of these that gives
// a non-empty one: repository, homepage domain with name, author with name, and lastly the name
// alone.
mp::PluginIdentityKey identity_key(std::string_view name, std::optional<std::string> repository,
                                   std::optional<std::string> homepage, std::optional<std::string> author,
                                   const mp::PluginSource& source) {
  mp::PluginIdentityKey key;
  key.normalized_name = mp::normalize_slug(name);
  // An entry that states no repository borrows the address of its Git or HTTP source. A
  // marketplace path has no address of its own, so the repository then stays absent.
  if (!repository) {
    if (const auto* git = std::get_if<ps::Git>(&source)) {
      repository = git->url;
    } else if (const auto* http = std::get_if<ps::Http>(&source)) {
      repository = http->url;
    }
  }
  if (homepage) {
    std::string text(kelvo_base::trim(*homepage));
    strip_leading(text, "https://");
    strip_leading(text, "http://");
    text = text.substr(0, text.find('/'));
    if (!text.empty()) {
      strip_leading(text, "www.");
      key.homepage_domain = kelvo_base::to_ascii_lower(text);
    }
  }
  if (repository) {
    std::string text(kelvo_base::trim(*repository));
    strip_trailing(text, ".git");
    strip_leading(text, "https://");
    strip_leading(text, "http://");
    strip_leading(text, "git@");
    // Makes the SSH form match the web form: "git@host:acme/tool.git" becomes "host/acme/tool",
    // the same text an HTTPS address of that repository leaves. Only the slug uses this form;
    // key.repository keeps the text as it was passed in.
    std::replace(text.begin(), text.end(), ':', '/');
    key.canonical_slug = mp::normalize_slug(text);
  }
  if (key.canonical_slug.empty() && key.homepage_domain) {
    key.canonical_slug = mp::normalize_slug(*key.homepage_domain + "-" + key.normalized_name);
  }
  if (key.canonical_slug.empty() && author) {
    key.canonical_slug = mp::normalize_slug(mp::normalize_slug(*author) + "-" + key.normalized_name);
  }
  if (key.canonical_slug.empty()) key.canonical_slug = key.normalized_name;
  key.repository = std::move(repository);
  key.author_name = std::move(author);
  return key;
}

// Maps the accepted spellings of a plugin's "source" to one variant. A missing value, or one that
// is neither string nor object, means a path inside the marketplace itself: the fallback path if
// given, else ".".
mp::PluginSource source_from_value(std::string_view marketplace_id, const Json* value,
                                   std::optional<std::string> fallback_path) {
  if (value == nullptr || (!value->is_string() && !value->is_object())) {
    return ps::MarketplacePath{std::string(marketplace_id), fallback_path.value_or(".")};
  }
  if (value->is_string()) return ps::MarketplacePath{std::string(marketplace_id), value->get_string()};
  // When "source" is missing or not a string, form is empty and equals none of the names below, so
  // the value ends up as Unsupported.
  const std::optional<std::string> form = string_member(*value, "source");
  if (form == "github") {
    std::string repo(kelvo_base::trim(string_member(*value, "repo").value_or("")));
    // A repo that already is a full address is used unchanged; anything else is taken as the short
    // "owner/name" form and expanded to a clone address.
    std::string url = starts_with(repo, "https://") || starts_with(repo, "http://") || starts_with(repo, "git@")
                          ? repo
                          : github_clone_url(repo);
    // "commit" can fill both fields: an object with only "commit": "abc" gives ref "abc" and sha
    // "abc". With "ref": "main" beside it, the ref is "main" and the sha is still "abc".
    return ps::Git{std::move(url), string_member(*value, "path"), first_present(*value, {"ref", "refName", "commit"}),
                   first_present(*value, {"sha", "commit"})};
  }
  if (form == "url" || form == "git") {
    return ps::Git{string_member(*value, "url").value_or(""), std::nullopt, string_member(*value, "ref"),
                   string_member(*value, "sha")};
  }
  if (form == "git-subdir") {
    return ps::Git{string_member(*value, "url").value_or(""), string_member(*value, "path"),
                   string_member(*value, "ref"), string_member(*value, "sha")};
  }
  if (form == "npm") {
    return ps::Npm{first_present(*value, {"package", "name"}).value_or(""), string_member(*value, "version")};
  }
  // Keeps the whole value instead of failing, so the entry can still be listed; risk_of rates such
  // a source as StartsProcess.
  return ps::Unsupported{*value};
}

namespace claude {

// Takes the plugin by value because the JSON ends up in raw_manifest. That move has to stay the
// last use of plugin, as every field above it is read from the same object.
mp::MarketplacePluginEntry normalize_plugin(std::string_view marketplace_id, Json plugin) {
  std::optional<std::string> name = text_field(plugin, "name");
  if (!name) throw kelvo_base::Error("claude plugin entry missing name");
  mp::MarketplacePluginEntry e;
  e.marketplace_id = std::string(marketplace_id);
  e.plugin_id = *name;
  e.display_name = text_field(plugin, "displayName").value_or(*name);
  e.description = text_field(plugin, "description");
  e.kind = mp::MarketplaceKind::Claude;
  e.version = text_field(plugin, "version");
  e.source = source_from_value(marketplace_id, member(plugin, "source"), *name);
  e.repository = text_field(plugin, "repository");
  e.homepage = text_field(plugin, "homepage");
  e.author_name = author_name(plugin);
  e.category = text_field(plugin, "category");
  e.tags = array_strings(member(plugin, "tags"));
  e.component_hints = component_hints(plugin);
  // Claude entries may also use the singular "skill", which component_hints does not look for.
  // This must come before risk and the move, while plugin can still be read.
  e.component_hints.skills = e.component_hints.skills || has_key(plugin, "skill");
  e.capability_hints = array_strings(member(plugin, "capabilities"));
  e.identity_key = identity_key(*name, e.repository, e.homepage, e.author_name, e.source);
  e.risk = risk_of(e.component_hints, &e.source);
  e.raw_manifest = std::move(plugin);
  return e;
}

}  // namespace claude

namespace cursor {

// Unlike the Claude version it needs the whole descriptor, because the marketplace's owner becomes
// the author name and its homepage can stand in for a missing repository.
mp::MarketplacePluginEntry normalize_plugin(const mp::MarketplaceDescriptor& descriptor, Json plugin) {
  std::optional<std::string> name = text_field(plugin, "name");
  if (!name) throw kelvo_base::Error("cursor plugin entry missing name");
  mp::MarketplacePluginEntry e;
  e.marketplace_id = descriptor.id;
  e.plugin_id = text_field(plugin, "id").value_or(*name);
  e.display_name = *name;
  e.description = text_field(plugin, "description");
  e.kind = mp::MarketplaceKind::Cursor;
  e.version = text_field(plugin, "version");
  e.source = source_from_value(descriptor.id, member(plugin, "source"), *name);
  e.repository = text_field(plugin, "repository");
  if (!e.repository) {
    if (std::holds_alternative<ps::MarketplacePath>(e.source)) {
      e.repository = descriptor.homepage;
    } else if (const auto* git = std::get_if<ps::Git>(&e.source)) {
      e.repository = git->url;
    } else if (const auto* http = std::get_if<ps::Http>(&e.source)) {
      e.repository = http->url;
    }
  }
  e.homepage = text_field(plugin, "homepage");
  // Runs after the repository has been settled, so a homepage taken from it includes the values
  // filled in above.
  if (!e.homepage) e.homepage = e.repository;
  e.author_name = descriptor.owner_name;
  e.tags = array_strings(member(plugin, "tags"));
  e.component_hints = component_hints(plugin);
  e.component_hints.skills = true;
  // The author is left out of the key, as it is the marketplace's owner and not a name stated by
  // the plugin entry.
  e.identity_key = identity_key(*name, e.repository, e.homepage, std::nullopt, e.source);
  e.risk = risk_of(e.component_hints, &e.source);
  e.raw_manifest = std::move(plugin);
  return e;
}

}  // namespace cursor

namespace codex {

// Reduces the spellings of one GitHub repository to "owner/name" so that they can be compared. For
// example "Acme/Tool.git/" becomes "acme/tool". Slashes must go before ".git", which would
// otherwise not be at the end, and lower-casing must precede the prefix test. An address on
// another host keeps its prefix.
std::string normalize_repository_reference(std::string_view text) {
  std::string out(kelvo_base::trim(text));
  while (!out.empty() && out.back() == '/') out.pop_back();
  out = kelvo_base::to_ascii_lower(out);
  if (out.ends_with(".git")) out.erase(out.size() - 4);
  const std::string host(kGithubHost);
  for (const std::string& prefix : {"https://" + host + "/", "https://www." + host + "/", "http://" + host + "/",
                                    "http://www." + host + "/", "git@" + host + ":"}) {
    if (starts_with(out, prefix)) {
      out.erase(0, prefix.size());
      break;
    }
  }
  return out;
}

mp::MarketplacePluginEntry normalize_plugin(const mp::MarketplaceDescriptor& descriptor, std::string_view manifest_path,
                                            Json manifest) {
  std::optional<std::string> name = text_field(manifest, "name");
  if (!name) throw kelvo_base::Error("codex plugin manifest missing name");
  static const Json kEmpty = Json::object();
  const Json* found = member(manifest, "interface");
  // ui refers into manifest, so manifest may not be moved or changed until the last field has been
  // read from ui. An absent or wrongly typed "interface" falls back to a static empty object,
  // which makes the lookups below give absent values.
  const Json& ui = found != nullptr && found->is_object() ? *found : kEmpty;

  std::string folder(manifest_path);
  // The plugin's folder is the manifest path without its fixed tail:
  // "plugins/lint/.codex-plugin/plugin.json" gives "plugins/lint". The second call handles a
  // manifest at the root, which has no leading slash and leaves an empty folder.
  strip_trailing(folder, "/.codex-plugin/plugin.json");
  strip_trailing(folder, ".codex-plugin/plugin.json");
  while (!folder.empty() && folder.back() == '/') folder.pop_back();

  mp::MarketplacePluginEntry e;
  e.marketplace_id = descriptor.id;
  e.plugin_id = *name;
  e.display_name = text_field(ui, "displayName").value_or(*name);
  e.description = text_field(manifest, "description");
  if (!e.description) e.description = text_field(ui, "shortDescription");
  e.kind = mp::MarketplaceKind::Codex;
  e.version = text_field(manifest, "version");
  e.source = ps::MarketplacePath{descriptor.id, std::move(folder)};
  e.homepage = text_field(manifest, "homepage");
  if (!e.homepage) e.homepage = text_field(ui, "websiteURL");
  if (!e.homepage) e.homepage = descriptor.homepage;
  e.repository = text_field(manifest, "repository");
  e.author_name = author_name(manifest);
  if (!e.author_name) e.author_name = text_field(ui, "developerName");
  e.category = text_field(ui, "category");
  e.tags = array_strings(member(manifest, "keywords"));
  e.component_hints = component_hints(manifest);
  e.capability_hints = array_strings(member(ui, "capabilities"));

  // The identity works on a copy, so e.repository still shows what the manifest said even when the
  // copy is cleared below.
  std::optional<std::string> identity_repository = e.repository;
  std::optional<std::string> own;
  if (const auto* github = std::get_if<mp::marketplace_source::Github>(&descriptor.source)) {
    own = github->repo;
  } else if (const auto* git = std::get_if<mp::marketplace_source::Git>(&descriptor.source)) {
    own = git->url;
  }
  // Plugins that live in the marketplace's own repository may all name that repository. Used as
  // identity, it would give them one "repo:" group key and merge them into a single plugin, so it
  // is dropped and the homepage domain with the name, or the slug, tells them apart.
  if (identity_repository && own &&
      normalize_repository_reference(*identity_repository) == normalize_repository_reference(*own)) {
    identity_repository.reset();
  }
  e.identity_key = identity_key(*name, identity_repository, e.homepage, e.author_name, e.source);
  // The source here is a path inside the marketplace, which adds no risk, so the hints alone
  // decide.
  e.risk = risk_of(e.component_hints, nullptr);
  e.raw_manifest = std::move(manifest);
  return e;
}

}  // namespace codex

// Claude and Cursor catalogues are one JSON document with a "plugins" array, while Codex supplies
// a manifest per plugin together with its path. The remaining kinds give an empty list.
std::vector<mp::MarketplacePluginEntry> normalize_catalog(const FetchedMarketplaceCatalog& catalog) {
  const mp::MarketplaceDescriptor& d = catalog.descriptor;
  switch (d.kind) {
    case mp::MarketplaceKind::Claude:
      return each_plugin(catalog.catalog, [&](const Json& plugin) { return claude::normalize_plugin(d.id, plugin); });
    case mp::MarketplaceKind::Cursor:
      return each_plugin(catalog.catalog, [&](const Json& plugin) { return cursor::normalize_plugin(d, plugin); });
    case mp::MarketplaceKind::Codex: {
      std::vector<mp::MarketplacePluginEntry> entries;
      for (const auto& [path, manifest] : catalog.codex_manifests) {
        entries.push_back(codex::normalize_plugin(d, path, manifest));
      }
      return entries;
    }
    case mp::MarketplaceKind::Kelvo:
    case mp::MarketplaceKind::Custom: break;
  }
  return {};
}

namespace dedupe {

// The groups hold pointers into entries, which must stay unchanged during the call; the result
// holds copies and does not depend on entries afterwards.
std::vector<mp::DedupedMarketplacePlugin> dedupe_plugins(const std::vector<mp::MarketplacePluginEntry>& entries,
                                                         const std::vector<std::string>& installed) {
  std::map<std::string, std::vector<const mp::MarketplacePluginEntry*>> groups;
  for (const mp::MarketplacePluginEntry& entry : entries) {
    const mp::PluginIdentityKey& key = entry.identity_key;
    // The strongest identity available wins: repository, then homepage domain with name, then
    // slug. The last form includes the kind, so entries known only by slug never merge across
    // marketplace kinds. The prefixes keep the three forms from colliding.
    std::string group_key = key.repository        ? "repo:" + *key.repository
                            : key.homepage_domain ? "home:" + *key.homepage_domain + ":" + key.normalized_name
                                                  : "kind:" + kind_name(entry.kind) + ":" + key.canonical_slug;
    groups[std::move(group_key)].push_back(&entry);
  }
  std::vector<mp::DedupedMarketplacePlugin> merged;
  for (auto& [group_key, members] : groups) {
    // The stable sort keeps the input order among entries of the same kind, so the first member,
    // and with it the recommendation, is predictable. A group exists only because an entry was
    // added to it, so front() below has an element.
    std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return kind_rank(a->kind) < kind_rank(b->kind);
    });
    mp::DedupedMarketplacePlugin plugin;
    const mp::MarketplacePluginEntry& first = *members.front();
    plugin.identity_key = first.identity_key;
    plugin.display_name = first.display_name;
    plugin.description = first.description;
    for (const mp::MarketplacePluginEntry* e : members) {
      mp::MarketplacePluginVariant v;
      v.marketplace_id = e->marketplace_id;
      v.plugin_id = e->plugin_id;
      v.kind = e->kind;
      v.source = e->source;
      v.homepage = e->homepage;
      v.category = e->category;
      v.tags = e->tags;
      v.component_hints = e->component_hints;
      v.capability_hints = e->capability_hints;
      v.version = e->version;
      v.risk = e->risk;
      const std::string key = mp::variant_key(v.marketplace_id, v.plugin_id);
      // installed must hold keys in the form variant_key produces; other text matches nothing and
      // the variant is listed as not installed.
      if (std::find(installed.begin(), installed.end(), key) != installed.end()) plugin.installed_variants.push_back(key);
      plugin.variants.push_back(std::move(v));
    }
    plugin.recommended_variant_key = mp::variant_key(first.marketplace_id, first.plugin_id);
    merged.push_back(std::move(plugin));
  }
  // Links plugins that share a normalised name but ended up in different groups. If two groups are
  // both called "lint", each lists the other's variants as related while staying a separate
  // plugin. Every pair is compared, so the cost grows with the square of the number of groups.
  for (std::size_t p = 0; p < merged.size(); ++p) {
    for (std::size_t q = 0; q < merged.size(); ++q) {
      if (p == q || merged[q].identity_key.normalized_name != merged[p].identity_key.normalized_name) continue;
      for (const auto& v : merged[q].variants) merged[p].related_candidates.push_back(v);
    }
  }
  // Equal display names keep their group key order from the map. The comparison is by character
  // code, so "Zip" sorts before "apple".
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
  return merged;
}

}  // namespace dedupe

namespace install {

namespace {

// One path segment that stays inside its folder: not empty, not "." or "..",
// no separator and no control character.
bool safe_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace

// Keeps 16 hex digits, that is the first 8 bytes of the digest. The input is the serialised text,
// so a change in how JSON is written out would also change the hashes and the cache folders named
// after them.
std::string content_hash(const Json& value) {
  return kelvo_base::hex_sha256(kelvo_base::to_json_string(value)).substr(0, 16);
}

// An empty variable counts as unset; otherwise the cache would resolve to an empty path.
fs::path plugin_cache_dir(const kelvo_config::EnvLookup& env) {
  if (auto dir = env("KELVO_MARKETPLACE_CACHE_DIR"); dir && !dir->empty()) return *dir;
  return kelvo_config::config_dir(env) / "plugins" / "cache";
}

// Creates marketplace/plugin/leaf below the cache and writes a marker there. Both ids are checked
// before the path is built, because they become path segments and a value such as ".." would lead
// out of the cache.
fs::path record_cached_marker(const mp::MarketplacePluginEntry& entry, const kelvo_config::EnvLookup& env) {
  // Catalogue text must never name a place outside the cache.
  if (!safe_folder_name(entry.marketplace_id)) {
    throw kelvo_base::Error("marketplace id `" + entry.marketplace_id + "` cannot name a plugin cache folder");
  }
  if (!safe_folder_name(entry.plugin_id)) {
    throw kelvo_base::Error("plugin id `" + entry.plugin_id + "` cannot name a plugin cache folder");
  }
  // An unusable version is not an error: a missing one, or one like "1/2" that contains a
  // separator, is replaced by the manifest's hash. Without a usable version, a changed manifest
  // therefore gets a folder of its own.
  const std::string leaf = entry.version && safe_folder_name(*entry.version) ? *entry.version
                                                                             : content_hash(entry.raw_manifest);
  const fs::path folder = plugin_cache_dir(env) / entry.marketplace_id / entry.plugin_id / leaf;
  // The error_code overload does not report an existing folder as a failure, so installing the
  // same version again reuses the folder and writes its marker anew.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    kelvo_base::Error error(kelvo_base::os_error_message(ec.value()));
    throw std::move(error.context("create plugin cache " + folder.string()));
  }
  Json marker{{"variantKey", mp::variant_key(entry.marketplace_id, entry.plugin_id)},
              {"marketplaceId", entry.marketplace_id},
              {"pluginId", entry.plugin_id},
              {"manifest", entry.raw_manifest}};
  kelvo_base::with_context("write plugin cache marker " + folder.string(), [&] {
    kelvo_base::write_file_atomic(folder / "install-preview.json", kelvo_base::to_json_pretty(marker));
  });
  return folder;
}

// The marker is written first, so a failure there throws before a record exists. The record is
// only returned; storing it is left to the caller.
mp::InstalledPluginRecord install_plugin_variant(const mp::MarketplacePluginEntry& entry,
                                                 const kelvo_config::EnvLookup& env) {
  const fs::path folder = record_cached_marker(entry, env);
  mp::InstalledPluginRecord record;
  record.marketplace_id = entry.marketplace_id;
  record.plugin_id = entry.plugin_id;
  record.identity_key = entry.identity_key;
  record.variant_key = mp::variant_key(entry.marketplace_id, entry.plugin_id);
  record.install_path = kelvo_base::from_utf8_lossy(folder.string());
  record.version = entry.version;
  // Recorded even when the folder is named after the version, so a manifest that changed under the
  // same version can still be noticed.
  record.content_hash = content_hash(entry.raw_manifest);
  record.state = mp::MarketplaceInstallState::Installed;
  record.installed_at = kelvo_base::DateTime::now_utc();
  return record;
}

// Builds its answer from the entry alone and touches no disk, so it can be shown before anything
// is installed. The source, the risk and the unaltered manifest are included for that decision.
Json preview_plugin_install(const mp::MarketplacePluginEntry& entry) {
  return Json{{"marketplaceId", entry.marketplace_id},
              {"pluginId", entry.plugin_id},
              {"displayName", entry.display_name},
              {"identityKey", kelvo_base::to_json(entry.identity_key)},
              {"source", kelvo_base::to_json(entry.source)},
              {"componentHints", kelvo_base::to_json(entry.component_hints)},
              {"capabilityHints", kelvo_base::to_json(entry.capability_hints)},
              {"risk", kelvo_base::to_json(entry.risk)},
              {"rawManifest", entry.raw_manifest}};
}

}  // namespace install

}  // namespace kelvo_extension_host::marketplace
