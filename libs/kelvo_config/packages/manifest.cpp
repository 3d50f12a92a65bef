/*
 * Builds a LoadedPackageManifest from the first source in a package root that applies, reading the
 * disk and changing nothing there. The sources differ in strictness: a broken kelvo.toml throws,
 * while a package.json that cannot be read or parsed only leaves a diagnostic and the conventional
 * folders take over. Once a `kelvo` key is found, however, wrong types inside it throw as well.
 * Ids written in a manifest and ids derived from the source both pass validate_package_id before
 * the manifest is returned. Errors gain their context layer by layer, so the small readers name
 * the field and their callers add the file.
 */
#include "kelvo_config/packages/manifest.hpp"

#include <toml++/toml.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/path_text.hpp"
#include "kelvo_config/toml_parse.hpp"

namespace kelvo_config::packages {

namespace fs = std::filesystem;
using kelvo_base::Error;
using kelvo_base::Json;

namespace {

using kelvo_config::detail::path_text;

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// so probing for optional folders cannot end a load.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Both the size limit and the UTF-8 check apply before any parser sees the text; the message names
// no path because callers add it as context.
std::string read_text(const fs::path& path) {
  std::string text = kelvo_base::read_required_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes);
  if (!kelvo_base::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

// A TOML array of strings; a wrong type throws.
std::vector<std::string> toml_strings(const toml::node* node, std::string_view key) {
  std::vector<std::string> out;
  // An absent key is an empty list, not an error, so `[resources]` may name just the kinds it has.
  if (node == nullptr) return out;
  const toml::array* array = node->as_array();
  if (array == nullptr) throw Error("invalid type for `" + std::string(key) + "`, expected a sequence");
  for (const auto& item : *array) {
    const auto* text = item.as_string();
    if (text == nullptr) throw Error("invalid type in `" + std::string(key) + "`, expected a string");
    out.push_back(text->get());
  }
  return out;
}

// Absent gives nullopt, but a present value of another type throws, unlike json_root_string, which
// ignores it.
std::optional<std::string> toml_optional_string(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const auto* text = node->as_string();
  if (text == nullptr) throw Error("invalid type for `" + std::string(key) + "`, expected a string");
  return text->get();
}

LoadedPackageManifest load_kelvo_toml(const fs::path& root, const fs::path& file) {
  std::string text;
  try {
    text = read_text(file);
  } catch (const Error& e) {
    throw Error(e).context("read manifest " + path_text(file));
  }
  LoadedPackageManifest manifest;
  manifest.origin = ManifestOrigin::KelvoToml;
  // Stays empty when there is no `[resources]` table, which is how "nothing declared" is told
  // apart from "declared as empty" further down.
  std::optional<ResourceEntries> declared;
  try {
    toml::table document;
    // The parser's own exception type is turned into Error here so that the outer handler can add
    // the "parse manifest" context to it like to any field error.
    try {
      document = parse_toml(text);
    } catch (const toml::parse_error& e) {
      throw Error(std::string(e.description()));
    }
    const toml::table* package = document["package"].as_table();
    if (package == nullptr) throw Error("missing field `package`");
    const toml::node* id = package->get("id");
    if (id == nullptr) throw Error("missing field `id`");
    if (!id->is_string()) throw Error("invalid type for `id`, expected a string");
    manifest.id = id->as_string()->get();
    manifest.name = toml_optional_string(*package, "name");
    manifest.version = toml_optional_string(*package, "version");
    manifest.description = toml_optional_string(*package, "description");
    if (const toml::node* resources = document.get("resources")) {
      const toml::table* table = resources->as_table();
      if (table == nullptr) throw Error("invalid type for `resources`, expected a table");
      ResourceEntries entries;
      entries.extensions = toml_strings(table->get("extensions"), "extensions");
      entries.skills = toml_strings(table->get("skills"), "skills");
      entries.commands = toml_strings(table->get("commands"), "commands");
      entries.themes = toml_strings(table->get("themes"), "themes");
      declared = std::move(entries);
    }
  } catch (const Error& e) {
    throw Error(e).context("parse manifest " + path_text(file));
  }
  // Kept out of the try block above so that a bad id is reported under "manifest" and not as a
  // parse failure.
  try {
    kelvo_api::packages::validate_package_id(manifest.id);
  } catch (const Error& e) {
    throw Error(e).context("manifest " + path_text(file));
  }
  // A `[resources]` table replaces the conventions as a whole: with only `skills = ["a"]` in it,
  // an existing commands/ folder is not picked up, and an empty table yields no resources.
  manifest.entries = declared ? std::move(*declared) : conventional_resources(root);
  return manifest;
}

// Derives the id from the source alone; `root` serves only the error text. The derived id is
// validated too, since a source's name need not make a valid id.
std::string derived_id(const fs::path& root, const kelvo_api::packages::PackageSource& source) {
  std::string id = kelvo_api::packages::derive_package_id(source);
  try {
    kelvo_api::packages::validate_package_id(id);
  } catch (const Error& e) {
    throw Error(e).context("derived package id for " + path_text(root));
  }
  return id;
}

// Tells "not given" from "given but empty": a missing key or null returns nullopt, while `[]`
// returns an empty vector. The caller relies on this to decide whether the conventional folders
// apply. A single item that is not a string rejects the whole list.
std::optional<std::vector<std::string>> json_strings(const Json& object, std::string_view key,
                                                     const fs::path& file) {
  const Json* value = object.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto fail = [&] {
    return Error("invalid type for `" + std::string(key) + "`, expected a sequence")
        .context("parse `kelvo` key in " + path_text(file));
  };
  if (!value->is_array()) throw fail();
  std::vector<std::string> out;
  for (const Json& item : value->get_array()) {
    if (!item.is_string()) throw fail();
    out.push_back(item.get_string());
  }
  return out;
}

// Reads the fields at the root of package.json leniently: they are descriptive and belong to the
// npm format, so a value of another type counts as absent.
std::optional<std::string> json_root_string(const Json& document, std::string_view key) {
  const Json* value = document.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get_string();
}

}  // namespace

// Tests only that each folder exists, not what it holds: an empty skills/ still yields the entry
// "skills". Entries are relative to the root, and a root with none of the folders gives an empty
// result.
ResourceEntries conventional_resources(const fs::path& root) {
  ResourceEntries entries;
  if (is_dir(root / "extensions")) entries.extensions = {"extensions/*/kelvo-extension.toml", "extensions/*.toml"};
  if (is_dir(root / "skills")) entries.skills = {"skills"};
  if (is_dir(root / "commands")) entries.commands = {"commands"};
  if (is_dir(root / "themes")) entries.themes = {"themes"};
  return entries;
}

LoadedPackageManifest load_package_manifest(const fs::path& root, const kelvo_api::packages::PackageSource& source) {
  // The first match is final: when this file exists, its errors propagate and package.json is not
  // looked at.
  if (fs::path file = root / "kelvo.toml"; is_file(file)) return load_kelvo_toml(root, file);

  LoadedPackageManifest manifest;
  if (fs::path file = root / "package.json"; is_file(file)) {
    std::optional<Json> document;
    // Records why package.json was passed over and lets the load go on; `document` stays empty, so
    // control drops to the conventional branch with the diagnostic kept.
    auto fallback = [&](Error e, std::string context) {
      e.context(std::move(context));
      manifest.diagnostics.push_back(e.format_chain() + "; falling back to conventional directories");
    };
    try {
      std::string text = read_text(file);
      // The nested try keeps the two failures apart: a parse error is handled here as "parse", and
      // only a failed read_text reaches the outer handler as "read".
      try {
        document = kelvo_base::parse_json(text);
      } catch (const std::exception& e) {
        fallback(Error(e.what()), "parse " + path_text(file));
      }
    } catch (const Error& e) {
      fallback(e, "read " + path_text(file));
    }
    // Valid JSON that is not an object, or has no `kelvo` key, falls through without a diagnostic,
    // as for an ordinary npm package.
    if (document && document->is_object()) {
      if (const Json* key = document->find("kelvo")) {
        if (!key->is_object()) {
          throw Error("invalid type: expected struct PackageJsonKelvoKey").context("parse `kelvo` key in " +
                                                                                   path_text(file));
        }
        const Json* id = key->find("id");
        // A null id is treated like a missing one and leads to derived_id; any other type that is
        // not a string throws.
        if (id != nullptr && !id->is_null() && !id->is_string()) {
          throw Error("invalid type for `id`, expected a string").context("parse `kelvo` key in " + path_text(file));
        }
        auto extensions = json_strings(*key, "extensions", file);
        auto skills = json_strings(*key, "skills", file);
        auto commands = json_strings(*key, "commands", file);
        auto themes = json_strings(*key, "themes", file);
        if (id != nullptr && id->is_string()) {
          manifest.id = id->get_string();
          try {
            kelvo_api::packages::validate_package_id(manifest.id);
          } catch (const Error& e) {
            throw Error(e).context("manifest " + path_text(file));
          }
        } else {
          manifest.id = derived_id(root, source);
        }
        // One list present is enough to switch the conventions off. With `"skills": []` alone, all
        // four lists end up empty even if the folders exist.
        if (!extensions && !skills && !commands && !themes) {
          manifest.entries = conventional_resources(root);
        } else {
          manifest.entries.extensions = extensions.value_or(std::vector<std::string>{});
          manifest.entries.skills = skills.value_or(std::vector<std::string>{});
          manifest.entries.commands = commands.value_or(std::vector<std::string>{});
          manifest.entries.themes = themes.value_or(std::vector<std::string>{});
        }
        // These come from the document root, not from inside the `kelvo` key.
        manifest.name = json_root_string(*document, "name");
        manifest.version = json_root_string(*document, "version");
        manifest.description = json_root_string(*document, "description");
        manifest.origin = ManifestOrigin::PackageJson;
        return manifest;
      }
    }
  }
  manifest.entries = conventional_resources(root);
  // Having no resources is reported but is not an error; the manifest still gets an id and is
  // returned.
  if (manifest.entries.empty()) {
    manifest.diagnostics.push_back("package at " + path_text(root) +
                                   " declares no resources: no kelvo.toml, no package.json `kelvo` key, and no "
                                   "conventional extensions/, skills/, commands/, or themes/ directories");
  }
  manifest.id = derived_id(root, source);
  manifest.origin = ManifestOrigin::Conventional;
  return manifest;
}

}  // namespace kelvo_config::packages
