/*
 * Checks the path a plugin takes from marketplace JSON to the install cache. Field readers and
 * identity_key are tested first, because normalize_catalog builds its entries from such values.
 * The entries then go to dedupe_plugins, which groups them, or to the install functions, which
 * write to a scratch folder or give a preview. The dedupe and install tests skip normalisation and
 * build entries by hand, but still through the real identity_key, so a change to identity rules
 * can show up there too.
 */
#include "kelvo_extension_host/marketplace.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_extension_host::marketplace {
namespace {

namespace fs = std::filesystem;
namespace ps = mp::plugin_source;
using kelvo_base::Json;
using kelvo_base::parse_json;

// Sets only the id, the kind and a local source; tests that need a homepage, an owner or another
// source assign it afterwards.
mp::MarketplaceDescriptor descriptor(std::string id, mp::MarketplaceKind kind) {
  mp::MarketplaceDescriptor d;
  d.id = std::move(id);
  d.kind = kind;
  d.source = mp::marketplace_source::LocalPath{"/m"};
  return d;
}

// Turns a thrown Error into its message, so that a failed expectation shows the text that came
// instead. When nothing is thrown the result is "no error", which matches no expected message.
// Exceptions of other types pass through and fail the test.
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(MarketplaceFields, SharedRulesForTextListsAuthorsAndHints) {
  Json plugin = parse_json(R"({"tags":["a"," ",3,"b "],"author":"","hooksJson":null,"interface":{"logo":"x.png"}})");
  // The blank string and the number 3 are dropped, while kept strings are not trimmed: "b " keeps
  // its trailing space.
  EXPECT_EQ(array_strings(plugin.find("tags")), (std::vector<std::string>{"a", "b "}));
  // An empty author string is returned as it is, not treated as absent. A blank name inside an
  // author object does count as absent, so the next line falls back to developerName.
  EXPECT_EQ(author_name(plugin), "");
  EXPECT_EQ(author_name(parse_json(R"({"author":{"name":" "},"developerName":"D"})")), "D");
  EXPECT_EQ(author_name(parse_json(R"({"author":{"name":"Jane"}})")), "Jane");
  mp::PluginComponentHints hints = component_hints(plugin);
  // The hint depends on the key being present, not on its value: hooksJson is null here and still
  // counts.
  EXPECT_TRUE(hints.hooks);
  EXPECT_TRUE(hints.assets);
  // A string that happens to read "logo" is not enough; the interface must be an object holding
  // that key.
  EXPECT_FALSE(component_hints(parse_json(R"({"interface":"logo"})")).assets);
  // Blankness decides whether there is a value, yet the value itself comes back with its padding.
  EXPECT_EQ(text_field(parse_json(R"({"v":"  x "})"), "v"), "  x ");
  EXPECT_EQ(text_field(parse_json(R"({"v":"  "})"), "v"), std::nullopt);
}

TEST(PluginIdentity, DerivesTheCanonicalSlug) {
  const mp::PluginSource path = ps::MarketplacePath{"m", "fmt"};
  struct Case {
    std::string name;
    std::optional<std::string> repository, homepage, author;
    mp::PluginSource source;
    std::string slug;
    std::optional<std::string> domain;
  } cases[] = {
      {"My Plugin", "Acme/Tools.git", std::nullopt, std::nullopt, path, "acme-tools", std::nullopt},
      {"My Plugin", " https://host/Acme/Tools.git ", std::nullopt, std::nullopt, path, "host-acme-tools", std::nullopt},
      {"My Plugin", "git@host:Acme/Tools.git", std::nullopt, std::nullopt, path, "host-acme-tools", std::nullopt},
      {"My Plugin", std::nullopt, std::nullopt, std::nullopt, ps::Git{"https://host/a/b.git", {}, {}, {}}, "host-a-b",
       std::nullopt},
      {"My Plugin", std::nullopt, "https://www.Docs.Example.com/x", std::nullopt, path, "docs-example-com-my-plugin",
       "docs.example.com"},
      {"My Plugin", std::nullopt, "/only/a/path", std::nullopt, path, "my-plugin", std::nullopt},
      {"My Plugin", std::nullopt, std::nullopt, "Jane Doe", path, "jane-doe-my-plugin", std::nullopt},
      {"!!!", std::nullopt, std::nullopt, std::nullopt, path, "", std::nullopt},
      {"My Plugin", "https://", std::nullopt, "Jane", path, "jane-my-plugin", std::nullopt},
  };
  for (const Case& c : cases) {
    mp::PluginIdentityKey key = identity_key(c.name, c.repository, c.homepage, c.author, c.source);
    // The repository is printed as well because most rows share the same plugin name.
    EXPECT_EQ(key.canonical_slug, c.slug) << c.name << " " << c.repository.value_or("-");
    EXPECT_EQ(key.homepage_domain, c.domain) << c.homepage.value_or("-");
  }
  // A repository that is no use for the slug is still stored in the key as given.
  mp::PluginIdentityKey key = identity_key("My Plugin", "https://", std::nullopt, std::nullopt, path);
  EXPECT_EQ(key.repository, "https://");
  EXPECT_EQ(key.normalized_name, "my-plugin");
}

// A string is taken as a path, and a missing or numeric source falls back to the plugin name. An
// object is chosen by its "source" text, case included, so "GitHub" is kept whole as unsupported.
// The github form trims repo and expands "acme/fmt" to a full URL, but leaves "git@h:a/b" as a
// URL. A commit fills both refName and sha. The first key present wins even with the wrong type:
// ref 1 hides refName "main", and package 3 hides name "x".
TEST(PluginSourceDecoding, ReadsEveryForm) {
  struct Case {
    std::string_view json;  // "" for no value
    Json expected;
  } cases[] = {
      {"", Json{{"kind", "marketplacePath"}, {"marketplace_id", "m"}, {"path", "fmt"}}},
      {R"("./plugins/fmt")", Json{{"kind", "marketplacePath"}, {"marketplace_id", "m"}, {"path", "./plugins/fmt"}}},
      {"5", Json{{"kind", "marketplacePath"}, {"marketplace_id", "m"}, {"path", "fmt"}}},
      {R"({"source":"github","repo":"  acme/fmt "})", Json{{"kind", "git"}, {"url", "https://github.com/acme/fmt.git"}}},
      {R"({"source":"github","repo":" git@h:a/b ","commit":"abc"})",
       Json{{"kind", "git"}, {"url", "git@h:a/b"}, {"refName", "abc"}, {"sha", "abc"}}},
      {R"({"source":"github","repo":"a/b","ref":1,"refName":"main"})",
       Json{{"kind", "git"}, {"url", "https://github.com/a/b.git"}}},
      {R"({"source":"url"})", Json{{"kind", "git"}, {"url", ""}}},
      {R"({"source":"git-subdir","url":"u","path":"p"})", Json{{"kind", "git"}, {"url", "u"}, {"path", "p"}}},
      {R"({"source":"npm","name":"acme-fmt","version":"1.2.0"})",
       Json{{"kind", "npm"}, {"package", "acme-fmt"}, {"version", "1.2.0"}}},
      {R"({"source":"npm","package":3,"name":"x"})", Json{{"kind", "npm"}, {"package", ""}}},
      {R"({"source":"GitHub","repo":"a/b"})",
       Json{{"kind", "unsupported"}, {"value", Json{{"source", "GitHub"}, {"repo", "a/b"}}}}},
  };
  for (const Case& c : cases) {
    std::optional<Json> value;
    if (!c.json.empty()) value = parse_json(c.json);
    // A null pointer stands for a plugin entry with no source at all, which is not the same as a
    // JSON value of an unexpected type.
    mp::PluginSource source = source_from_value("m", value ? &*value : nullptr, "fmt");
    // Comparing the JSON form also checks that unset optional fields are left out, not written as
    // null.
    EXPECT_EQ(kelvo_base::to_json(source), c.expected) << c.json;
  }
}

TEST(MarketplaceCatalog, NormalisesClaudeAndCursorPlugins) {
  FetchedMarketplaceCatalog fetched;
  fetched.descriptor = descriptor("m1", mp::MarketplaceKind::Claude);
  fetched.catalog = parse_json(R"({"name":"m"})");
  // A catalogue with no plugins list, or with an object in its place, gives no entries and no
  // error.
  EXPECT_TRUE(normalize_catalog(fetched).empty());
  fetched.catalog = parse_json(R"({"plugins":{}})");
  EXPECT_TRUE(normalize_catalog(fetched).empty());

  fetched.catalog = parse_json(R"({"plugins":[{"name":"fmt"},
    {"name":" fmt ","displayName":"Formatter","skill":{}},
    {"name":"n","source":{"source":"npm","package":"p"}},
    {"name":"h","hooks":{},"mcpServers":{}}]})");
  std::vector<mp::MarketplacePluginEntry> entries = normalize_catalog(fetched);
  ASSERT_EQ(entries.size(), 4u);
  // Without an id, the name serves as plugin id and as the path inside the marketplace.
  EXPECT_EQ(entries[0].plugin_id, "fmt");
  EXPECT_EQ(entries[0].source, mp::PluginSource(ps::MarketplacePath{"m1", "fmt"}));
  EXPECT_EQ(entries[0].identity_key.canonical_slug, "fmt");
  EXPECT_EQ(entries[0].risk, mp::MarketplacePluginRisk::Passive);
  EXPECT_EQ(entries[0].raw_manifest, parse_json(R"({"name":"fmt"})"));
  // The id keeps the padding of the name, while the identity key normalises it, so " fmt " and
  // "fmt" have the same normalised name.
  EXPECT_EQ(entries[1].plugin_id, " fmt ");
  EXPECT_EQ(entries[1].display_name, "Formatter");
  EXPECT_EQ(entries[1].identity_key.normalized_name, "fmt");
  // The singular key "skill" with an empty object is enough for the hint.
  EXPECT_TRUE(entries[1].component_hints.skills);
  // This entry declares no components, so its npm source alone raises the risk.
  EXPECT_EQ(entries[2].risk, mp::MarketplacePluginRisk::StartsProcess);
  // The entry has both hooks and MCP servers; the hook decides the risk reported.
  EXPECT_EQ(entries[3].risk, mp::MarketplacePluginRisk::RunsHook);

  fetched.descriptor = descriptor("c1", mp::MarketplaceKind::Cursor);
  // These descriptor values act as defaults for entries that carry no repository, homepage or
  // author of their own.
  fetched.descriptor.homepage = "https://h.example/c";
  fetched.descriptor.owner_name = "O";
  fetched.catalog = parse_json(R"({"plugins":[{"name":"Linter","id":"acme-linter","capabilities":["x"]},
    {"name":"g","source":{"source":"github","repo":"acme/g"}}]})");
  entries = normalize_catalog(fetched);
  ASSERT_EQ(entries.size(), 2u);
  // An explicit id wins over the name, which is then used for display.
  EXPECT_EQ(entries[0].plugin_id, "acme-linter");
  EXPECT_EQ(entries[0].display_name, "Linter");
  EXPECT_EQ(entries[0].repository, "https://h.example/c");
  EXPECT_EQ(entries[0].homepage, "https://h.example/c");
  EXPECT_EQ(entries[0].author_name, "O");
  // The owner is shown as author but kept out of the identity key, unlike the inherited homepage,
  // which does enter it as repository.
  EXPECT_EQ(entries[0].identity_key.author_name, std::nullopt);
  EXPECT_EQ(entries[0].identity_key.repository, "https://h.example/c");
  // Listed capabilities raise the skills hint here, yet they are not copied into capability_hints.
  EXPECT_TRUE(entries[0].component_hints.skills);
  EXPECT_TRUE(entries[0].capability_hints.empty());
  // The URL decoded from the entry's own source goes before the marketplace homepage for both
  // fields.
  EXPECT_EQ(entries[1].repository, "https://github.com/acme/g.git");
  EXPECT_EQ(entries[1].homepage, "https://github.com/acme/g.git");

  // One bad entry rejects the whole catalogue, even after a valid one. A blank name and a
  // non-string name both count as missing, and the message starts with the marketplace kind.
  fetched.catalog = parse_json(R"({"plugins":[{"name":"ok"},{"name":"   "}]})");
  EXPECT_EQ(error_of([&] { normalize_catalog(fetched); }), "cursor plugin entry missing name");
  fetched.descriptor.kind = mp::MarketplaceKind::Claude;
  fetched.catalog = parse_json(R"({"plugins":[{"name":5}]})");
  EXPECT_EQ(error_of([&] { normalize_catalog(fetched); }), "claude plugin entry missing name");
  fetched.descriptor.kind = mp::MarketplaceKind::Custom;
  // The catalogue still holds the nameless plugin, so no error here means that entries of this
  // kind are not read at all.
  EXPECT_TRUE(normalize_catalog(fetched).empty());
}

// For this kind the entries come from codex_manifests, a list of path and manifest pairs, and
// catalog stays unset.
TEST(MarketplaceCatalog, NormalisesCodexManifests) {
  FetchedMarketplaceCatalog fetched;
  fetched.descriptor = descriptor("x1", mp::MarketplaceKind::Codex);
  fetched.descriptor.homepage = "https://H.example/home";
  fetched.descriptor.source = mp::marketplace_source::Github{"Acme/Plugins/", {}, {}, {}};
  fetched.codex_manifests = {
      {"fmt/.codex-plugin/plugin.json", parse_json(R"({"name":"fmt"})")},
      {"ui/.codex-plugin/plugin.json",
       parse_json(R"({"name":"ui","description":" ","keywords":["k"],"tags":["t"],"app":{},
         "repository":"git@github.com:acme/plugins.git",
         "interface":{"displayName":"UI","shortDescription":"S","category":"c","capabilities":["cap"]}})")},
  };
  std::vector<mp::MarketplacePluginEntry> entries = normalize_catalog(fetched);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, mp::PluginSource(ps::MarketplacePath{"x1", "fmt"}));
  EXPECT_EQ(entries[0].homepage, "https://H.example/home");
  // Only the derived domain is put in lower case; the homepage above keeps its capital H.
  EXPECT_EQ(entries[0].identity_key.homepage_domain, "h.example");
  EXPECT_EQ(entries[0].risk, mp::MarketplacePluginRisk::Passive);
  EXPECT_EQ(entries[1].display_name, "UI");
  // The description is blank, so the interface's shortDescription takes its place.
  EXPECT_EQ(entries[1].description, "S");
  EXPECT_EQ(entries[1].category, "c");
  // Both lists are present, and keywords wins without being merged with tags.
  EXPECT_EQ(entries[1].tags, (std::vector<std::string>{"k"}));
  EXPECT_EQ(entries[1].capability_hints, (std::vector<std::string>{"cap"}));
  EXPECT_EQ(entries[1].risk, mp::MarketplacePluginRisk::StartsProcess);
  EXPECT_EQ(entries[1].repository, "git@github.com:acme/plugins.git");
  // The match holds across spellings: "Acme/Plugins/" and the SSH form differ in case, trailing
  // slash and host prefix. If the shared repository stayed in the key, separate plugins of one
  // marketplace would look like the same plugin.
  EXPECT_EQ(entries[1].identity_key.repository, std::nullopt);  // names the marketplace's own repository

  fetched.descriptor.source = mp::marketplace_source::LocalPath{"/m"};
  // A local marketplace has no repository to compare with, so the same manifest now keeps its own.
  EXPECT_EQ(normalize_catalog(fetched)[1].identity_key.repository, "git@github.com:acme/plugins.git");
  fetched.codex_manifests = {{"a/.codex-plugin/plugin.json", parse_json(R"({"title":"x"})")}};
  EXPECT_EQ(error_of([&] { normalize_catalog(fetched); }), "codex plugin manifest missing name");
}

// Builds an entry with a real identity key made from the name and repository only. The id is moved
// into the entry first, so the source must read e.marketplace_id and not the emptied parameter.
// Version, manifest and risk keep their defaults.
mp::MarketplacePluginEntry entry(std::string marketplace, mp::MarketplaceKind kind, std::string name,
                                 std::optional<std::string> repository, std::string display = "") {
  mp::MarketplacePluginEntry e;
  e.marketplace_id = std::move(marketplace);
  e.plugin_id = name;
  e.kind = kind;
  e.display_name = display.empty() ? name : display;
  e.source = ps::MarketplacePath{e.marketplace_id, name};
  e.identity_key = identity_key(name, repository, std::nullopt, std::nullopt, e.source);
  return e;
}

TEST(MarketplaceDedupe, MergesByIdentityAndPrefersClaudeThenCodex) {
  using K = mp::MarketplaceKind;
  EXPECT_TRUE(dedupe::dedupe_plugins({}, {}).empty());
  std::vector<mp::MarketplacePluginEntry> entries = {
      entry("cur", K::Cursor, "fmt", "acme/fmt"), entry("cdx", K::Codex, "fmt", "acme/fmt"),
      entry("cdx", K::Codex, "fmt2", "acme/fmt.git", "fmt"), entry("c1", K::Claude, "solo", std::nullopt, "beta"),
      entry("c2", K::Claude, "solo", std::nullopt, "beta"), entry("c3", K::Claude, "up", std::nullopt, "Alpha")};
  // The name "fmt2" would normalise to itself; setting "fmt" gives this entry the same normalised
  // name as the first two without the same repository.
  entries[2].identity_key.normalized_name = "fmt";
  // The second argument lists installed variants by key, written as marketplace id, colon, plugin
  // id.
  auto merged = dedupe::dedupe_plugins(entries, {"cur:fmt"});
  ASSERT_EQ(merged.size(), 4u);
  // Results are ordered by display name, not by input: "Alpha" was entered last.
  EXPECT_EQ(merged[0].display_name, "Alpha");
  EXPECT_EQ(merged[1].display_name, "beta");
  ASSERT_EQ(merged[1].variants.size(), 2u);  // kind:Claude:solo, input order
  EXPECT_EQ(merged[1].variants[0].marketplace_id, "c1");
  // "repo:acme/fmt" and "repo:acme/fmt.git" stay apart but meet as related candidates.
  const auto& fmt = merged[2].variants.size() == 2 ? merged[2] : merged[3];
  // Both groups display as "fmt", so the sort does not settle which comes first; the number of
  // variants tells them apart.
  const auto& fmt_git = merged[2].variants.size() == 2 ? merged[3] : merged[2];
  // Kind outranks input order, as "cur" was entered before "cdx".
  EXPECT_EQ(fmt.variants[0].marketplace_id, "cdx");
  EXPECT_EQ(fmt.variants[1].marketplace_id, "cur");
  // The recommendation follows the preferred kind even though the other variant is the installed
  // one.
  EXPECT_EQ(fmt.recommended_variant_key, "cdx:fmt");
  EXPECT_EQ(fmt.installed_variants, (std::vector<std::string>{"cur:fmt"}));
  ASSERT_EQ(fmt.related_candidates.size(), 1u);
  EXPECT_EQ(fmt.related_candidates[0].plugin_id, "fmt2");
  // Candidates are counted per variant, not per group: this side sees both cdx:fmt and cur:fmt,
  // the other side only fmt2.
  EXPECT_EQ(fmt_git.related_candidates.size(), 2u);
  EXPECT_TRUE(merged[0].related_candidates.empty());
}

// Points the cache at a subfolder of a temporary folder. The fixture never creates that subfolder,
// so installing has to.
class ScratchCache {
 public:
  kelvo_config::EnvLookup env() const {
    return kelvo_config::env_from_map({{"KELVO_MARKETPLACE_CACHE_DIR", (dir_.path() / "cache").string()}});
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  kelvo_base::testing::TempDir dir_;
};

TEST(PluginInstall, WritesTheCacheMarkerInsideTheCache) {
  ScratchCache cache;
  mp::MarketplacePluginEntry e = entry("m1", mp::MarketplaceKind::Claude, "fmt", std::nullopt);
  e.raw_manifest = parse_json(R"({"name":"fmt"})");
  e.version = "1.2.0";
  mp::InstalledPluginRecord record = install::install_plugin_variant(e, cache.env());
  EXPECT_EQ(record.install_path, (cache.path() / "cache/m1/fmt/1.2.0").string());
  EXPECT_EQ(record.variant_key, "m1:fmt");
  EXPECT_EQ(record.state, mp::MarketplaceInstallState::Installed);
  // The hash covers the raw manifest alone; the version has no part in it, which the loop below
  // relies on.
  EXPECT_EQ(record.content_hash, install::content_hash(e.raw_manifest));
  EXPECT_EQ(record.content_hash->size(), 16u);
  Json marker = parse_json(kelvo_base::read_file(cache.path() / "cache/m1/fmt/1.2.0/install-preview.json"));
  EXPECT_EQ(marker, (Json{{"variantKey", "m1:fmt"}, {"marketplaceId", "m1"}, {"pluginId", "fmt"},
                          {"manifest", e.raw_manifest}}));

  // A version that is not one safe segment never names the folder.
  for (const char* version : {"../../../escape", "..", "a/b", "a\\b", "1.0\n"}) {
    // Each of these versions is passed over and the content hash names the folder. The manifest
    // does not change, so the hash from the first install holds for every round.
    e.version = version;
    EXPECT_EQ(install::install_plugin_variant(e, cache.env()).install_path,
              (cache.path() / "cache/m1/fmt" / *record.content_hash).string())
        << version;
  }
  // A missing version takes the same fallback as an unusable one.
  e.version.reset();
  EXPECT_EQ(install::install_plugin_variant(e, cache.env()).install_path,
            (cache.path() / "cache/m1/fmt" / *record.content_hash).string());
  // A plugin id has no such fallback: one that cannot be a folder name is an error.
  e.plugin_id = "../x";
  EXPECT_EQ(error_of([&] { install::install_plugin_variant(e, cache.env()); }),
            "plugin id `../x` cannot name a plugin cache folder");
  EXPECT_FALSE(fs::exists(cache.path() / "cache/m1/x"));
}

TEST(PluginInstall, PreviewKeepsTheKeyOrder) {
  mp::MarketplacePluginEntry e = entry("m1", mp::MarketplaceKind::Claude, "fmt", std::nullopt);
  e.raw_manifest = parse_json(R"({"name":"fmt"})");
  e.risk = mp::MarketplacePluginRisk::StartsProcess;
  Json preview = install::preview_plugin_install(e);
  // The keys are gathered in iteration order, since comparing two objects might not reveal a
  // change of order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : preview.get_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"marketplaceId", "pluginId", "displayName", "identityKey", "source",
                                            "componentHints", "capabilityHints", "risk", "rawManifest"}));
  // An entry without capability hints still shows the key, with an empty array.
  EXPECT_EQ(preview.at("capabilityHints"), Json::array());
  EXPECT_EQ(preview.at("risk"), Json("startsProcess"));
}

}  // namespace
}  // namespace kelvo_extension_host::marketplace
