// marketplaces.json, catalogue sources (a fixture folder, a local git
// repository, file:// and an injected HTTP client), catalogue reads and
// refreshes, and the plugin cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_config/marketplaces.hpp"
#include "kelvo_config/packages/fsutil.hpp"
#include "test_support.hpp"

namespace kelvo_config::marketplaces {
namespace {

namespace fs = std::filesystem;
namespace mp = kelvo_api::marketplace;
using kelvo_base::Json;
using testing::ScratchDir;
using kelvo_config::testing::error_of;
using kelvo_config::testing::put;

// Folds each entry's enabled flag into its id, so a single vector comparison checks membership,
// order and state together: a disabled cursor-plugins reads "cursor-plugins (off)".
std::vector<std::string> ids(const MarketplaceStore& store) {
  std::vector<std::string> out;
  for (const auto& m : store.marketplaces) out.push_back(m.id + (m.enabled ? "" : " (off)"));
  return out;
}

// The id doubles as the display name, and fields not set here keep the descriptor's own defaults,
// so a custom marketplace starts out enabled only if that default says so.
MarketplaceDescriptor custom(const std::string& id, mp::MarketplaceSource source,
                             mp::MarketplaceKind kind = mp::MarketplaceKind::Claude) {
  MarketplaceDescriptor d;
  d.id = id;
  d.kind = kind;
  d.display_name = id;
  d.source = std::move(source);
  return d;
}

TEST(MarketplaceStoreFile, KeepsDefaultsAndWritesAtomically) {
  ScratchDir dir;
  // The store path points into a folder that does not exist yet, so loading has to cope with a
  // missing file and saving has to create the parent folder.
  auto env = testing::env_in(dir / "cfg", {{"KELVO_MARKETPLACES_PATH", (dir / "new" / "m.json").string()}});
  const std::vector<std::string> defaults = {"claude-plugins-official", "codex-plugins", "cursor-plugins"};
  EXPECT_EQ(ids(load_marketplace_store(env)), defaults);
  // Loading must not touch the disk: the defaults come back in memory while the folder stays
  // absent.
  EXPECT_FALSE(fs::exists(dir / "new"));

  MarketplaceStore empty;
  save_marketplace_store(empty, env);
  // Pins the exact bytes: two-space indent, empty arrays on one line and no newline at the end. A
  // change of serializer settings shows up here.
  EXPECT_EQ(kelvo_base::read_file(dir / "new" / "m.json"), "{\n  \"marketplaces\": [],\n  \"installedPlugins\": []\n}");
  // Exactly one directory entry after the save means that no temporary file was left beside
  // m.json.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "new")) ++files;
  EXPECT_EQ(files, 1u);

  // The file now holds an empty list, yet loading adds the built-in marketplaces again in their
  // usual order. The index 2 on the next line depends on that.
  MarketplaceStore store = load_marketplace_store(env);
  store.marketplaces[2].enabled = false;  // cursor-plugins
  store.upsert_marketplace(custom("acme", mp::marketplace_source::LocalPath{"/srv/acme"}));
  EXPECT_TRUE(store.remove_marketplace("codex-plugins"));
  // The return value tells whether an entry was removed; an unknown id is reported as false, not
  // as an error.
  EXPECT_FALSE(store.remove_marketplace("nope"));
  mp::InstalledPluginRecord plugin;
  plugin.marketplace_id = "acme";
  plugin.plugin_id = "lint";
  plugin.variant_key = "acme:lint";
  plugin.install_path = "/cache/acme/lint/1";
  store.upsert_installed_plugin(plugin);
  // Only the install path changes between the two upserts. The single record found after reloading
  // therefore shows that the second call replaced the first instead of appending to it.
  plugin.install_path = "/cache/acme/lint/2";
  store.upsert_installed_plugin(plugin);
  save_marketplace_store(store, env);
  // acme was added last but is expected first, so the order after a reload is by id and not by
  // insertion.
  MarketplaceStore loaded = load_marketplace_store(env);
  // The removed default is back in its built-in form; the disabled one stays off.
  EXPECT_EQ(ids(loaded), (std::vector<std::string>{"acme", "claude-plugins-official", "codex-plugins",
                                                    "cursor-plugins (off)"}));
  ASSERT_EQ(loaded.installed_plugins.size(), 1u);
  EXPECT_EQ(loaded.installed_plugins[0].install_path, "/cache/acme/lint/2");

  // An empty file, a value of the wrong type and truncated JSON all fail, so an empty file is not
  // treated like a missing one. Only the start of the message is compared (rfind with position 0),
  // because the rest is the parser's own wording.
  for (const char* bad : {"", R"({"marketplaces":{}})", "[1"}) {
    put(dir / "new" / "m.json", bad);
    std::string message = error_of([&] { load_marketplace_store(env); });
    EXPECT_EQ(message.rfind("parse marketplace store " + (dir / "new" / "m.json").string() + ": ", 0), 0u) << message;
  }
  // The installedPlugins key may be left out; the file still loads, and the empty list yields the
  // defaults.
  put(dir / "new" / "m.json", R"({"marketplaces":[]})");
  EXPECT_EQ(ids(load_marketplace_store(env)), defaults);
}

class MarketplaceSources : public ::testing::Test {
 protected:
  // Symlinks in the scratch path are resolved once here, because the tests compare returned paths
  // with paths built from root_.
  void SetUp() override { root_ = fs::canonical(dir_.path()); }
  // All cache and store locations are redirected below root_. Since emplace does not overwrite, a
  // value the caller passes for one of these variables wins.
  EnvLookup env(testing::Vars more = {}) {
    more.emplace("KELVO_MARKETPLACES_PATH", (root_ / "marketplaces.json").string());
    more.emplace("KELVO_MARKETPLACE_SOURCE_CACHE_DIR", (root_ / "source-cache").string());
    more.emplace("KELVO_MARKETPLACE_CACHE_DIR", (root_ / "plugin-cache").string());
    return testing::env_in(root_ / "cfg", std::move(more));
  }
  SourceOptions options(bool local = false) {
    SourceOptions o;
    o.allow_file_urls = local;
    o.env = env({{"KELVO_MARKETPLACE_GITHUB_FIXTURE_DIR", (root_ / "fixtures").string()}});
    return o;
  }

  ScratchDir dir_;
  fs::path root_;
};

TEST_F(MarketplaceSources, ResolvesEachKindOfSource) {
  // GitHub from the fixture folder: nothing is fetched.
  put(root_ / "fixtures" / "anthropics" / "claude-plugins-official" / ".claude-plugin" / "marketplace.json",
      R"({"name":"official","plugins":[{"name":"lint"}]})");
  auto claude = *default_marketplace("claude-plugins-official");
  fs::path fixture = resolve_marketplace_source(claude, options());
  EXPECT_EQ(fixture, root_ / "fixtures" / "anthropics" / "claude-plugins-official");
  EXPECT_EQ(read_catalog_from_root(claude, fixture).catalog.at("name"), Json("official"));
  // A repository name that climbs out of the fixture folder must raise some error; the wording is
  // left open by comparing only with the text for a call that did not throw.
  EXPECT_NE(error_of([&] { resolve_source("x", mp::marketplace_source::Github{"../../etc", {}, {}, {}}, options()); }),
            "<no error>");

  // A local git repository by file://: only for the local command line.
  fs::path repo = root_ / "repo";
  put(repo / ".cursor-plugin" / "marketplace.json", R"({"plugins":[]})");
  // The author identity is passed with -c so that the commit works on a machine with no git user
  // configured. The tag v1 is the ref requested below, and ASSERT stops the test here because the
  // clone checks need this repository.
  ASSERT_EQ(std::system(("git init -q -b main '" + repo.string() + "' && git -C '" + repo.string() +
                         "' -c user.name=t -c user.email=t@e add -A && git -C '" + repo.string() +
                         "' -c user.name=t -c user.email=t@e commit -q -m one && git -C '" + repo.string() +
                         "' tag v1")
                            .c_str()),
            0);
  mp::marketplace_source::Git git{"file://" + repo.string(), std::string("v1"), std::nullopt};
  EXPECT_EQ(error_of([&] { resolve_source("mine", git, options()); }),
            "file:// marketplace sources are read only from the local command line");
  fs::path clone = resolve_source("mine", git, options(true));
  // The clone's place is derived from the marketplace id, not from the URL, so resolving "mine"
  // again reuses the same folder.
  EXPECT_EQ(clone, root_ / "source-cache" / "mine" / "git");
  EXPECT_TRUE(fs::exists(clone / ".cursor-plugin" / "marketplace.json"));
  EXPECT_EQ(resolve_source("mine", git, options(true)), clone);  // a fetch this time
  EXPECT_EQ(infer_kind_from_root(clone), mp::MarketplaceKind::Cursor);
  // Git would read an argument with a leading dash as an option, so such a URL is refused even
  // when local sources are allowed.
  git.url = "--upload-pack=touch x";
  EXPECT_EQ(error_of([&] { resolve_source("mine", git, options(true)); }),
            "git URL \"--upload-pack=touch x\" must not begin with \"-\"");

  // httpJson: file:// locally, else the injected client, capped at 8 MiB.
  put(root_ / "cat.json", R"({"plugins":[]})");
  mp::marketplace_source::HttpJson http{"file://" + (root_ / "cat.json").string()};
  EXPECT_NE(error_of([&] { resolve_source("web", http, options()); }).find("only from the local command line"),
            std::string::npos);
  // The result is the folder that holds the catalogue, which is stored as marketplace.json
  // whatever the source file was called. The later fetches use the same id "web" and so write to
  // this same file.
  fs::path cached = resolve_source("web", http, options(true));
  EXPECT_EQ(kelvo_base::read_file(cached / "marketplace.json"), R"({"plugins":[]})");
  std::string served = R"({"name":"remote"})";
  // `served` is captured by reference, so assigning to it changes the next response. For a "big"
  // URL the client returns one byte more than the limit it was given, 8388609 instead of 8388608,
  // which shows that the resolver checks the size itself and does not rely on the client.
  set_marketplace_http_get([&](const std::string& url, std::size_t limit) {
    EXPECT_EQ(limit, kMaxCatalogBytes);
    if (url.find("big") != std::string::npos) return std::string(kMaxCatalogBytes + 1, ' ');
    return served;
  });
  http.url = "https://example.test/cat.json";
  resolve_source("web", http, options());
  EXPECT_EQ(kelvo_base::read_file(cached / "marketplace.json"), served);
  served = "not json";
  EXPECT_EQ(error_of([&] { resolve_source("web", http, options()); }).rfind(
                "parse marketplace JSON fetched from https://example.test/cat.json: ", 0),
            0u);
  // The rejected response left the earlier catalogue in place: the text has to parse before the
  // cached file is replaced.
  EXPECT_EQ(kelvo_base::read_file(cached / "marketplace.json"), R"({"name":"remote"})");
  http.url = "https://example.test/big.json";
  EXPECT_EQ(error_of([&] { resolve_source("web", http, options()); }),
            "read marketplace JSON response https://example.test/big.json: the catalogue is larger than 8 MiB");
  // The client refers to the local variable `served`, so it must be removed before this test
  // returns.
  set_marketplace_http_get(nullptr);

  struct Hint {
    const char* primary;
    std::optional<std::string> plugin_root;
    mp::MarketplaceKind kind;
  };
  // The owner is matched without regard to case. For openai the repository name counts too:
  // plugins gives Codex, while other stays Custom. A plugin root alone is enough for Codex, as
  // acme/bundle carries no other hint.
  const Hint hints[] = {{"acme/AnThRoPiC-stuff", std::nullopt, mp::MarketplaceKind::Claude},
                        {"https://x/openai/plugins.git", std::nullopt, mp::MarketplaceKind::Codex},
                        {"https://x/openai/other", std::nullopt, mp::MarketplaceKind::Custom},
                        {"acme/bundle", std::string("pkgs"), mp::MarketplaceKind::Codex},
                        {"acme/cursor-things", std::nullopt, mp::MarketplaceKind::Cursor}};
  for (const auto& h : hints) {
    EXPECT_EQ(infer_kind_from_remote_hints(h.primary, std::nullopt, h.plugin_root), h.kind) << h.primary;
  }
  // This folder was never created; a root without a known marker gives Custom instead of an error.
  EXPECT_EQ(infer_kind_from_root(root_ / "empty"), mp::MarketplaceKind::Custom);
}

TEST_F(MarketplaceSources, CatalogsRefreshAndDefaults) {
  fs::path codex_root = root_ / "codex";
  // The folders are created as b, then a, so finding a first below shows that manifests are sorted
  // and not listed in creation order.
  for (const char* name : {"b", "a"}) put(codex_root / "plugins" / name / ".codex-plugin" / "plugin.json", "{}");
  // Plugin c has no manifest yet and is skipped, which is why two manifests are expected from
  // three folders.
  fs::create_directories(codex_root / "plugins" / "c");
  auto codex = custom("codex-local", mp::marketplace_source::LocalPath{codex_root.string()}, mp::MarketplaceKind::Codex);
  MarketplaceCatalog catalog = read_catalog_from_root(codex, codex_root);
  // With no catalogue file, a Codex marketplace gets a made-up one named after its id. Its plugin
  // list stays empty because the plugins are reported through the manifests, with paths relative
  // to the plugins folder.
  EXPECT_EQ(kelvo_base::to_json_string(catalog.catalog), R"({"name":"codex-local","plugins":[]})");
  ASSERT_EQ(catalog.codex_plugin_manifests.size(), 2u);
  EXPECT_EQ(catalog.codex_plugin_manifests[0].first, "a/.codex-plugin/plugin.json");
  // A missing manifest is skipped, but a malformed one fails the whole read and names the file.
  put(codex_root / "plugins" / "c" / ".codex-plugin" / "plugin.json", "{oops");
  EXPECT_EQ(error_of([&] { read_catalog_from_root(codex, codex_root); })
                .rfind("parse codex plugin manifest " + (codex_root / "plugins" / "c" / ".codex-plugin" / "plugin.json").string(), 0),
            0u);
  // A Claude marketplace has no such fallback: without its catalogue file the read fails.
  auto claude = custom("acme", mp::marketplace_source::LocalPath{(root_ / "acme").string()});
  EXPECT_EQ(error_of([&] { read_catalog_from_root(claude, root_ / "acme"); }),
            "marketplace catalog " + (root_ / "acme" / ".claude-plugin" / "marketplace.json").string() +
                " does not exist");
  auto escaping = custom("esc", mp::marketplace_source::Git{"https://x/y", std::nullopt, std::string("../../etc/passwd")});
  EXPECT_NE(error_of([&] { read_catalog_from_root(escaping, root_); }).find("must stay inside the marketplace"),
            std::string::npos);

  // The catalogue may be a bare array. Its keys are deliberately out of alphabetical order, and
  // the expected hash covers exactly this text, so sorting the keys before hashing would break the
  // check below.
  put(root_ / "acme" / ".claude-plugin" / "marketplace.json", R"([{"b":1,"a":2}])");
  MarketplaceStore store = load_marketplace_store(env());
  store.upsert_marketplace(claude);
  // Refreshing takes only an id and finds the descriptor in the store file, so acme has to be
  // saved first. env() and options() name the same file.
  save_marketplace_store(store, env());
  EXPECT_EQ(error_of([&] { refresh_marketplace("ghost", options()); }), "unknown marketplace ghost");
  MarketplaceCatalog refreshed = refresh_marketplace("acme", options());
  EXPECT_EQ(refreshed.marketplace.state, mp::MarketplaceState::Refreshed);
  EXPECT_EQ(refreshed.marketplace.content_hash, kelvo_base::hex_sha256(R"([{"b":1,"a":2}])"));
  EXPECT_TRUE(refreshed.marketplace.last_refreshed_at);
  EXPECT_EQ(refresh_marketplace("acme", options()).marketplace.content_hash, refreshed.marketplace.content_hash);

  store = load_marketplace_store(env());
  // Turning one default off gives the install below something to change: it must come back
  // enabled.
  for (auto& m : store.marketplaces) {
    if (m.id == "cursor-plugins") m.enabled = false;
  }
  save_marketplace_store(store, env());
  auto installed = install_default_marketplaces(mp::DefaultMarketplaceSelection::All, env());
  ASSERT_EQ(installed.size(), 3u);
  // The install result has its own order, with cursor-plugins at index 1, whereas a loaded store
  // of defaults has it at index 2.
  EXPECT_EQ(installed[1].id, "cursor-plugins");
  EXPECT_TRUE(installed[1].enabled);
  EXPECT_EQ(installed[1].state, mp::MarketplaceState::Installed);
  EXPECT_EQ(ids(load_marketplace_store(env())),
            (std::vector<std::string>{"acme", "claude-plugins-official", "codex-plugins", "cursor-plugins"}));
}

TEST(MarketplacePluginCache, FoldersStayInsideTheCache) {
  ScratchDir dir;
  auto env = testing::env_in(dir / "cfg", {{"KELVO_MARKETPLACE_CACHE_DIR", (dir / "cache").string()}});
  // The short form is the first 16 hex digits of the SHA-256 digest, here that of "abc".
  EXPECT_EQ(short_hash("abc"), "ba7816bf8f01cfea");
  // Key order counts: two objects that are equal as JSON but written in a different order hash
  // differently.
  EXPECT_NE(content_hash(kelvo_base::parse_json(R"({"b":1,"a":2})")),
            content_hash(kelvo_base::parse_json(R"({"a":2,"b":1})")));
  mp::MarketplacePluginEntry entry;
  entry.marketplace_id = "acme";
  entry.plugin_id = "lint";
  entry.raw_manifest = Json{{"name", "lint"}};
  std::string hash = content_hash(entry.raw_manifest);
  // A version becomes the folder name only if it is a plain path component. A missing version,
  // ".." and "a/b" all fall back to the manifest's hash, so the path still stays below the
  // plugin's folder.
  const std::pair<std::optional<std::string>, std::string> versions[] = {
      {std::string("1.2.0"), "1.2.0"}, {std::nullopt, hash}, {std::string(".."), hash}, {std::string("a/b"), hash}};
  for (const auto& [version, leaf] : versions) {
    entry.version = version;
    EXPECT_EQ(install_path_for(entry, env), dir / "cache" / "acme" / "lint" / leaf);
  }
  entry.version = "1.2.0";
  fs::path folder = record_cached_marker(entry, env);
  std::string marker = kelvo_base::read_file(folder / "install-preview.json");
  EXPECT_EQ(marker,
            "{\n  \"variantKey\": \"acme:lint\",\n  \"marketplaceId\": \"acme\",\n  \"pluginId\": \"lint\",\n"
            "  \"manifest\": {\n    \"name\": \"lint\"\n  }\n}");
  // Recording the same entry again is harmless and leaves identical bytes.
  record_cached_marker(entry, env);
  EXPECT_EQ(kelvo_base::read_file(folder / "install-preview.json"), marker);
  // Unlike the version, the plugin id has no fallback; one that would leave the cache is an error.
  entry.plugin_id = "..";
  EXPECT_NE(error_of([&] { install_path_for(entry, env); }), "<no error>");
}

}  // namespace
}  // namespace kelvo_config::marketplaces
