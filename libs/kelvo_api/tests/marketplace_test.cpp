/*
 * Pins the JSON form, the validation rules and the error texts of the marketplace records, mostly
 * through tables whose rows are run in one loop. Record tests parse JSON text and compare either
 * the reader's error or the value printed back. Check tests hand built or parsed values to a
 * validator inside error_of, which turns a thrown MarketplaceError into its text, so an empty
 * expected string means the row must pass. The two halves meet in the catalogue test, where a
 * registration and an entry are parsed and the registration's source sets the origin under which
 * the entry is judged. Messages are compared in full, so rewording one in the library means
 * changing the rows that quote it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelvo_api/marketplace.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::marketplace {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Returns the message of a MarketplaceError thrown by fn, or an empty string when fn returns
// normally. Other exception types are not caught here and reach GoogleTest, which fails the test,
// so they can't be mistaken for a refusal. The callback runs before this function returns, which
// is why callers may capture locals by reference.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const MarketplaceError& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------------------
// Records

TEST(MarketplaceRecords, DescriptorDefaultsAndOrder) {
  // The keys are deliberately out of order, both in the outer object and inside source, and
  // isDefault, enabled and state are missing. Reading must depend on neither.
  auto d = from_json_text<MarketplaceDescriptor>(
      R"({"source":{"repo":"acme/plugins","kind":"github"},"displayName":"Acme","kind":"claude","id":"acme"})");
  EXPECT_FALSE(d.is_default);
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.state, MarketplaceState::BakedIn);
  // Output order is fixed and does not follow the input: id comes first here although it was last
  // in the text, and kind precedes repo within source. Defaulted fields are written out, while the
  // refresh time and owner email, still unset, leave no key at all.
  EXPECT_EQ(to_json_string(d),
            R"({"id":"acme","kind":"claude","displayName":"Acme","source":{"kind":"github","repo":"acme/plugins"},)"
            R"("isDefault":false,"enabled":true,"state":"bakedIn"})");
  // Sets the fields that were absent above so that the round trip covers them too. Unix time 0
  // must survive as a real time: if the writer treated it as unset, the reread descriptor would
  // differ from d.
  d.last_refreshed_at = kelvo_base::DateTime::from_unix(0);
  d.owner_email = "a@example.com";
  EXPECT_EQ(from_json_text<MarketplaceDescriptor>(to_json_string(d)), d);
}

TEST(MarketplaceRecords, DocumentsAndTheirReadings) {
  // A bare member without surrounding braces, so that it can be spliced into larger objects. The
  // entry head built from it opens an object and ends with a comma, so each row using it must add
  // at least one member and the closing brace.
  const std::string key = R"("identityKey":{"canonicalSlug":"lint","normalizedName":"lint"})";
  const std::string entry_head = R"({"marketplaceId":"acme","pluginId":"lint",)" + key + R"(,"displayName":"Lint",)";
  struct Case {
    const char* name;
    // Each row reads a different record type, so the typed call is hidden behind a function
    // returning the error text. Rows that capture by reference rely on the two strings above
    // outliving the loop.
    std::function<std::string()> read;
    const char* error;  // "" when it reads
  };
  const Case cases[] = {
      {"marketplace_id keeps its underscore",
       [] { return read_error<PluginSource>(R"({"kind":"marketplacePath","marketplace_id":"m","path":"p"})"); }, ""},
      {"marketplaceId is not marketplace_id",
       [] { return read_error<PluginSource>(R"({"kind":"marketplacePath","marketplaceId":"m","path":"p"})"); },
       "missing field `marketplace_id`"},
      {"kind anywhere in the object",
       [] { return read_error<MarketplaceSource>(R"({"url":"https://x/c.json","kind":"httpJson"})"); }, ""},
      {"unknown source kind", [] { return read_error<MarketplaceSource>(R"({"kind":"s3","url":"x"})"); },
       "unknown variant `s3`, expected one of `github`, `git`, `httpJson`, `localPath`"},
      {"source without kind", [] { return read_error<MarketplaceSource>(R"({"path":"/x"})"); },
       "missing field `kind`"},
      {"unsupported keeps any value",
       [] { return read_error<PluginSource>(R"({"kind":"unsupported","value":{"type":"pip"}})"); }, ""},
      {"unsupported needs its value", [] { return read_error<PluginSource>(R"({"kind":"unsupported"})"); },
       "missing field `value`"},
      {"entry without risk",
       [&] {
         // Tags, component hints, capability hints and the raw manifest are missing here as well,
         // yet the error names risk. Those fields fall back to defaults, whereas risk has to be
         // stated.
         return read_error<MarketplacePluginEntry>(entry_head +
                                                   R"("kind":"claude","source":{"kind":"npm","package":"l"}})");
       },
       "missing field `risk`"},
      {"entry with a repeated key",
       [&] {
         // The two values of kind differ, and neither wins: a repeated key is an error rather than
         // first or last value taken.
         return read_error<MarketplacePluginEntry>(
             entry_head + R"("kind":"claude","kind":"cursor","source":{"kind":"npm","package":"l"},"risk":"passive"})");
       },
       "duplicate field `kind`"},
      {"entry with a risk in another case",
       [&] {
         // Variant names are matched by exact case, so a capital P is enough to be refused.
         return read_error<MarketplacePluginEntry>(
             entry_head + R"("kind":"claude","source":{"kind":"npm","package":"l"},"risk":"Passive"})");
       },
       "unknown variant `Passive`, expected one of `passive`, `readsWorkspace`, `startsProcess`, `runsHook`, "
       "`unknown`"},
      {"installed record with a bad time",
       [&] {
         // Only the time is malformed. This row accepts whatever error comes back, so the other
         // fields have to stay valid if the time is to remain the reason for the failure.
         return read_error<InstalledPluginRecord>(
             R"({"marketplaceId":"acme","pluginId":"lint",)" + key +
             R"(,"variantKey":"acme:lint","installPath":"/p","state":"installed","installedAt":"May 1st"})");
       },
       "*"},
      {"default selection reads only wire strings",
       [] { return read_error<DefaultMarketplaceSelection>(R"("claude")"); },
       "unknown variant `claude`, expected one of `none`, `anthropic`, `cursor`, `codex`, `all`"},
      {"hints with a wrong type", [] { return read_error<PluginComponentHints>(R"({"skills":"yes"})"); },
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    std::string error = c.read();
    // An expected text of "*" asks for some error without fixing its wording. The conversion to
    // std::string makes this a comparison of characters, not of pointers.
    if (std::string(c.error) == "*") {
      EXPECT_FALSE(error.empty()) << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }

  // The smallest entry that reads: the same head as the failing rows, now with a valid risk. The
  // checks that follow show what the omitted fields become.
  auto entry = from_json_text<MarketplacePluginEntry>(entry_head +
                                                      R"("kind":"claude","source":{"kind":"npm","package":"l"},)"
                                                      R"("risk":"startsProcess"})");
  EXPECT_TRUE(entry.tags.empty());
  EXPECT_EQ(entry.component_hints, PluginComponentHints{});
  EXPECT_TRUE(entry.raw_manifest.is_null());
  // Defaults are printed explicitly: empty arrays, nine false flags and a null rawManifest. This
  // differs from the descriptor, whose unset fields vanish. Unset parts of the identity key vanish
  // too, leaving just its two names.
  EXPECT_EQ(to_json_string(entry),
            R"({"marketplaceId":"acme","pluginId":"lint","identityKey":{"canonicalSlug":"lint","normalizedName":"lint"},)"
            R"("displayName":"Lint","kind":"claude","source":{"kind":"npm","package":"l"},"tags":[],)"
            R"("componentHints":{"skills":false,"commands":false,"agents":false,"mcpServers":false,"hooks":false,)"
            R"("apps":false,"lspServers":false,"rules":false,"assets":false},"capabilityHints":[],)"
            R"("risk":"startsProcess","rawManifest":null})");
  // The key is a plain join with a colon and does no checking, so an empty plugin id still leaves
  // the separator in place.
  EXPECT_EQ(variant_key("acme", ""), "acme:");
  EXPECT_EQ(variant_key("acme", "lint"), "acme:lint");
}

// ---------------------------------------------------------------------------
// Checks

TEST(MarketplaceChecks, Slugs) {
  // Dots and dashes are allowed inside a slug, even doubled, and a single letter or digit is
  // enough.
  for (const char* ok : {"a", "7", "a-b", "a.b", "a--b", "a..b", "claude-plugins-official"}) {
    EXPECT_TRUE(validate_slug(ok)) << ok;
  }
  // A dot or dash at either end is refused, as are the empty string, capitals, underscores, blanks
  // and letters outside ASCII. Nothing is trimmed or lowered first.
  for (const char* bad : {"", "-a", "a-", ".a", "a.", "A", "a_b", "a b", "caf\u00e9"}) {
    EXPECT_FALSE(validate_slug(bad)) << bad;
  }
  struct Case {
    const char* text;
    const char* slug;
  };
  const Case cases[] = {
      {"My Cool Plugin!", "my-cool-plugin"}, {"  --Lint__Tool--  ", "lint-tool"}, {"!!!", ""},
      {"\u00fc\u00df", ""},                  {"caf\u00e9 bar", "caf-bar"},         {"a.b", "a-b"},
      {"\u212aelvin", "kelvin"},             {"\u0130stanbul", "i-stanbul"},       {"x\xff" "y", "x-y"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_slug(c.text), c.slug) << c.text;
}

TEST(MarketplaceChecks, MarketplaceSources) {
  using namespace marketplace_source;
  struct Case {
    const char* name;
    // Rows give the alternative directly and it converts to the variant. Github takes repo, ref,
    // catalog path and plugin root in that order. Braces leave an optional field unset, which
    // passes, while "" is a set but empty value, which for a ref is refused.
    MarketplaceSource source;
    const char* error;
  };
  const Case cases[] = {
      {"github", Github{"acme/plugins", "main", ".claude-plugin/marketplace.json", "plugins"}, ""},
      {"github repo with two slashes", Github{"a/b/c", {}, {}, {}},
       "invalid marketplace source: github repo must be owner/repo"},
      {"github repo without slash", Github{"acme", {}, {}, {}}, "invalid marketplace source: github repo must be owner/repo"},
      {"github repo with a leading slash", Github{"/acme", {}, {}, {}},
       "invalid marketplace source: github repo must be owner/repo"},
      {"github repo with dots", Github{"acme/a..b", {}, {}, {}},
       "invalid marketplace source: github repo must be owner/repo"},
      {"absolute plugin root", Github{"acme/p", {}, {}, "/etc"}, "invalid marketplace source: pluginRoot must be relative"},
      {"absolute catalog path", Github{"acme/p", {}, "/c.json", {}},
       "invalid marketplace source: catalogPath must be relative"},
      {"catalog path escaping", Github{"acme/p", {}, "a/../../c.json", {}},
       "invalid marketplace source: catalogPath must not contain '..'"},
      {"blank plugin root", Github{"acme/p", {}, {}, " "}, "invalid marketplace source: pluginRoot must be non-empty"},
      {"empty ref", Github{"acme/p", "", {}, {}},
       "invalid marketplace source: ref, version, and sha values must be whitespace-free"},
      {"ref with a blank", Github{"acme/p", "v 1", {}, {}},
       "invalid marketplace source: ref, version, and sha values must be whitespace-free"},
      {"git over http", Git{"http://host/repo.git", {}, {}},
       "invalid marketplace source: url has unsupported scheme: http://host/repo.git"},
      {"git scheme in capitals", Git{"HTTPS://host/repo.git", {}, {}},
       "invalid marketplace source: url has unsupported scheme: HTTPS://host/repo.git"},
      {"git with blanks around", Git{"  ftp://x  ", {}, {}}, "invalid marketplace source: url has unsupported scheme: ftp://x"},
      {"git ssh shorthand", Git{"git@host:team/repo.git", "v1", "c.json"}, ""},
      {"blank url", Git{" ", {}, {}}, "invalid marketplace source: url must be non-empty"},
      {"http json", HttpJson{"http://host/catalog.json"}, ""},
      {"local absolute path", LocalPath{"/home/me/plugins"}, ""},
      {"local path with backslashes", LocalPath{"..\\..\\x"}, ""},
      {"local path piece '..'", LocalPath{"/a/../b"}, "invalid marketplace source: local path must not contain '..'"},
      {"local path piece with dots inside", LocalPath{"/a/..b/c.."}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { validate_marketplace_source(c.source); }), c.error) << c.name;
  }
  EXPECT_EQ(catalog_origin(Github{"a/b", {}, {}, {}}), CatalogOrigin::Remote);
  EXPECT_EQ(catalog_origin(Git{"file:///srv/m", {}, {}}), CatalogOrigin::Local);
  EXPECT_EQ(catalog_origin(HttpJson{"https://x"}), CatalogOrigin::Remote);
  EXPECT_EQ(catalog_origin(LocalPath{"/m"}), CatalogOrigin::Local);
}

TEST(MarketplaceChecks, PluginEntries) {
  using namespace plugin_source;
  // Builds an entry that is valid apart from the source it is given, so an error in a row can be
  // traced to that source or to the row's edit.
  auto entry = [](PluginSource source) {
    MarketplacePluginEntry e;
    e.marketplace_id = "acme";
    e.plugin_id = "lint";
    e.identity_key = PluginIdentityKey{"lint", "Lint", std::nullopt, std::nullopt, std::nullopt};
    e.display_name = "Lint";
    e.source = std::move(source);
    return e;
  };
  using Edit = std::function<void(MarketplacePluginEntry&)>;
  struct Case {
    const char* name;
    PluginSource source;
    // Passing nullptr leaves this function empty, meaning no change. An empty std::function throws
    // when called, so the loop tests it first.
    Edit edit;
    CatalogOrigin origin;
    const char* error;
  };
  const auto L = CatalogOrigin::Local;
  const auto R = CatalogOrigin::Remote;
  // The ids and the identity key are checked before the source, as the last row shows: its source
  // is unsupported, yet the key is reported. A canonical slug is held to a narrower form than a
  // marketplace id, since dots and double dashes are refused. The error quotes the slug even when
  // the name or author is at fault, and a blank display name is reported against the plugin id.
  const Case cases[] = {
      {"marketplace path", MarketplacePath{"acme", "plugins/lint"}, nullptr, R, ""},
      {"absolute marketplace path from a local catalogue", MarketplacePath{"acme", "/plugins/lint"}, nullptr, L, ""},
      {"absolute marketplace path from a remote catalogue", MarketplacePath{"acme", "/etc"}, nullptr, R,
       "invalid marketplace source: marketplace path must be relative"},
      {"marketplace path escaping", MarketplacePath{"acme", "../other"}, nullptr, L,
       "invalid marketplace source: marketplace path must not contain '..'"},
      {"marketplace path into another marketplace", MarketplacePath{"other", "p"}, nullptr, R,
       "invalid marketplace source: marketplace path must stay inside its own marketplace `acme`, not `other`"},
      {"marketplace path into another marketplace, locally", MarketplacePath{"other", "p"}, nullptr, L, ""},
      {"marketplace path with a bad id", MarketplacePath{"Other", "p"}, nullptr, L, "invalid marketplace id `Other`"},
      {"git", Git{"https://github.com/a/lint", "sub", "v1", "abc123"}, nullptr, R, ""},
      {"git absolute sub-folder", Git{"https://h/r", "/abs", {}, {}}, nullptr, L,
       "invalid marketplace source: path must be relative"},
      {"git sha with a blank", Git{"https://h/r", {}, {}, "ab c"}, nullptr, L,
       "invalid marketplace source: ref, version, and sha values must be whitespace-free"},
      {"git file url from a local catalogue", Git{"file:///srv/lint", {}, {}, {}}, nullptr, L, ""},
      {"git file url from a remote catalogue", Git{"file:///srv/lint", {}, {}, {}}, nullptr, R,
       "invalid marketplace source: file:// urls are only accepted from a local catalogue"},
      {"http file url from a remote catalogue", Http{" file:///etc/passwd", {}}, nullptr, R,
       "invalid marketplace source: file:// urls are only accepted from a local catalogue"},
      {"http", Http{"http://h/lint.tgz", "deadbeef"}, nullptr, R, ""},
      {"npm", Npm{"@acme/lint", "1.2.0"}, nullptr, R, ""},
      {"npm with a blank", Npm{"acme lint", {}}, nullptr, R,
       "invalid marketplace source: npm package must be non-empty and whitespace-free"},
      {"npm with an empty version", Npm{"lint", ""}, nullptr, R,
       "invalid marketplace source: ref, version, and sha values must be whitespace-free"},
      {"local path from a local catalogue", LocalPath{"/home/me/lint"}, nullptr, L, ""},
      {"local path from a remote catalogue", LocalPath{"/home/me/.ssh"}, nullptr, R,
       "invalid marketplace source: local path plugin sources are only accepted from a local catalogue"},
      {"unsupported", Unsupported{kelvo_base::Json{{"source", "pip"}, {"n", 1}}}, nullptr, L,
       "unsupported marketplace source: {\"source\":\"pip\",\"n\":1}"},
      {"blank display name", Npm{"lint", {}}, [](auto& e) { e.display_name = " "; }, L, "invalid plugin id `lint`"},
      {"bad marketplace id first", Npm{"lint", {}},
       [](auto& e) {
         // Both ids are broken on purpose. The expected text names the marketplace id, which fixes
         // the order of the two checks.
         e.marketplace_id = "Acme";
         e.plugin_id = "Lint";
       },
       L, "invalid marketplace id `Acme`"},
      {"bad plugin id", Npm{"lint", {}}, [](auto& e) { e.plugin_id = "lint_"; }, L, "invalid plugin id `lint_`"},
      {"identity slug with a dot", Npm{"lint", {}}, [](auto& e) { e.identity_key.canonical_slug = "lint.js"; }, L,
       "invalid plugin identity key `lint.js`"},
      {"identity slug with a double dash", Npm{"lint", {}},
       [](auto& e) { e.identity_key.canonical_slug = "lint--js"; }, L, "invalid plugin identity key `lint--js`"},
      {"identity name of punctuation", Npm{"lint", {}}, [](auto& e) { e.identity_key.normalized_name = "!!"; }, L,
       "invalid plugin identity key `lint`"},
      {"identity blank author", Npm{"lint", {}}, [](auto& e) { e.identity_key.author_name = "  "; }, L,
       "invalid plugin identity key `lint`"},
      {"identity key before the source", Unsupported{nullptr},
       [](auto& e) { e.identity_key.canonical_slug = " "; }, L, "invalid plugin identity key ` `"},
  };
  for (const Case& c : cases) {
    // A fresh entry per row keeps an edit from leaking into the next one.
    MarketplacePluginEntry e = entry(c.source);
    if (c.edit) c.edit(e);
    EXPECT_EQ(error_of([&] { validate_plugin_entry(e, c.origin); }), c.error) << c.name;
  }
}

// A registered marketplace and one entry of its catalogue, both as JSON
// documents: the registration is checked, then the entry under the origin
// of the marketplace's source.
TEST(MarketplaceChecks, CatalogueDocuments) {
  struct Case {
    const char* name;
    // Both sources are bare JSON objects that get pasted in as the last member of a larger
    // document.
    const char* marketplace_source;
    const char* plugin_source;
    const char* error;  // "" when both pass
  };
  const Case cases[] = {
      {"github, plugin inside the repository", R"({"kind":"github","repo":"acme/plugins"})",
       R"({"kind":"marketplacePath","marketplace_id":"acme","path":"plugins/lint"})", ""},
      {"github, absolute marketplace path", R"({"kind":"github","repo":"acme/plugins"})",
       R"({"kind":"marketplacePath","marketplace_id":"acme","path":"/etc"})",
       "invalid marketplace source: marketplace path must be relative"},
      {"github, marketplace path climbing out", R"({"kind":"github","repo":"acme/plugins"})",
       R"({"kind":"marketplacePath","marketplace_id":"acme","path":"plugins/../../x"})",
       "invalid marketplace source: marketplace path must not contain '..'"},
      {"github, local folder", R"({"kind":"github","repo":"acme/plugins"})", R"({"kind":"localPath","path":"/home"})",
       "invalid marketplace source: local path plugin sources are only accepted from a local catalogue"},
      {"https catalogue, file url", R"({"kind":"httpJson","url":"https://acme.example/c.json"})",
       R"({"kind":"git","url":"file:///srv/lint"})",
       "invalid marketplace source: file:// urls are only accepted from a local catalogue"},
      {"https catalogue, https plugin", R"({"kind":"httpJson","url":"https://acme.example/c.json"})",
       R"({"kind":"http","url":"https://acme.example/lint.tgz","sha":"abc"})", ""},
      {"local catalogue, local folder", R"({"kind":"localPath","path":"/srv/market"})",
       R"({"kind":"localPath","path":"/srv/plugins/lint"})", ""},
      {"file url catalogue, absolute marketplace path", R"({"kind":"git","url":"file:///srv/market.git"})",
       R"({"kind":"marketplacePath","marketplace_id":"acme","path":"/srv/market/lint"})", ""},
      {"unsupported plugin source", R"({"kind":"localPath","path":"/srv/market"})",
       R"({"kind":"unsupported","value":{"type":"pip","name":"lint"}})",
       "unsupported marketplace source: {\"type\":\"pip\",\"name\":\"lint\"}"},
      {"registration refused before any entry", R"({"kind":"github","repo":"acme"})",
       R"({"kind":"npm","package":"lint"})", "invalid marketplace source: github repo must be owner/repo"},
      {"git catalogue over http", R"({"kind":"git","url":"http://acme.example/m.git"})",
       R"({"kind":"npm","package":"lint"})",
       "invalid marketplace source: url has unsupported scheme: http://acme.example/m.git"},
  };
  for (const Case& c : cases) {
    // Parsing happens outside error_of, so a document that can't be read isn't meant to match a
    // row's expected text: these rows test the checks, not the reader.
    auto descriptor = from_json_text<MarketplaceDescriptor>(
        std::string(R"({"id":"acme","kind":"custom","displayName":"Acme","source":)") + c.marketplace_source + "}");
    // Risk is supplied because the reader insists on it. The remaining fields are left to their
    // defaults.
    auto entry = from_json_text<MarketplacePluginEntry>(
        std::string(R"({"marketplaceId":"acme","pluginId":"lint",)"
                    R"("identityKey":{"canonicalSlug":"lint","normalizedName":"Lint"},"displayName":"Lint",)"
                    R"("kind":"custom","risk":"unknown","source":)") +
        c.plugin_source + "}");
    // The first throw ends the sequence, so each row sees one error at most. In the row with repo
    // "acme" the npm entry is fine by itself, and the message can only come from the registration.
    // The source is also checked before an origin is derived from it.
    std::string error = error_of([&] {
      validate_marketplace_id(descriptor.id);
      validate_marketplace_source(descriptor.source);
      validate_plugin_entry(entry, catalog_origin(descriptor.source));
    });
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(MarketplaceChecks, IdsSelectionsAndErrorForms) {
  // An id is taken literally: the leading blank is neither trimmed nor forgiven, and the message
  // quotes it as given.
  EXPECT_EQ(error_of([] { validate_marketplace_id(" acme"); }), "invalid marketplace id ` acme`");
  EXPECT_EQ(error_of([] { validate_marketplace_id("claude-plugins"); }), "");

  struct Case {
    const char* text;
    std::optional<DefaultMarketplaceSelection> selection;
    const char* error;
  };
  using D = DefaultMarketplaceSelection;
  // Unlike the JSON reader, this parser trims, ignores case and takes "claude" as another name for
  // Anthropic. Its error quotes the cleaned text, so " Both " is reported as `both` and a string
  // of blanks as an empty pair of quotes.
  const Case cases[] = {
      {"  CLAUDE ", D::Anthropic, ""}, {"anthropic", D::Anthropic, ""}, {"ALL", D::All, ""},
      {"none", D::None, ""},           {"Cursor", D::Cursor, ""},       {"codex", D::Codex, ""},
      {"   ", std::nullopt, "invalid default marketplace selection ``"},
      {" Both ", std::nullopt, "invalid default marketplace selection `both`"},
  };
  for (const Case& c : cases) {
    // Declared outside the callback so that it keeps its empty state when the parser throws. Value
    // and message are then compared separately, which shows that a refused text yields no
    // selection.
    std::optional<D> got;
    std::string error = error_of([&] { got = default_selection_from_str(c.text); });
    EXPECT_EQ(got, c.selection) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }

  using namespace marketplace_error;
  // The fields are given as marketplace then plugin, but the sentence names the plugin first. Both
  // are strings, so swapping them would still compile, and this line would catch it.
  EXPECT_EQ(marketplace_error_message(DuplicatePlugin{"acme", "lint"}), "duplicate plugin `lint` in marketplace `acme`");
  EXPECT_EQ(marketplace_error_message(DuplicateMarketplace{"acme"}), "duplicate marketplace `acme`");
  EXPECT_EQ(marketplace_error_message(Io{"disk full"}), "marketplace io error: disk full");
  EXPECT_EQ(marketplace_error_message(Parse{"bad"}), "marketplace parse error: bad");
  EXPECT_EQ(marketplace_error_message(NotFound{"lint"}), "marketplace entry not found: lint");
  // The debug form shows the alternative's name and its fields in declaration order with quoted
  // values, so here the marketplace comes first.
  EXPECT_EQ(marketplace_error_debug(DuplicatePlugin{"acme", "lint"}),
            "DuplicatePlugin { marketplace_id: \"acme\", plugin_id: \"lint\" }");
}

}  // namespace
}  // namespace kelvo_api::marketplace
