// Package manifests (kelvo.toml, the package.json "kelvo" key, the
// conventional folders) and the resources they select.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_config/packages.hpp"
#include "test_support.hpp"

namespace kelvo_config::packages {
namespace {

namespace fs = std::filesystem;
using kelvo_api::packages::parse_package_spec;
using kelvo_config::testing::error_of;
using kelvo_config::testing::put;

// Tests write a package below root_, then call load() to read its manifest or build one by hand,
// and resources() to list what that manifest selects.
class PackageManifest : public ::testing::Test {
 protected:
  // The spec supplies an id only when the manifest gives none.
  LoadedPackageManifest load() { return load_package_manifest(root_, parse_package_spec("npm:@acme/derived")); }
  // Renders each resource as id, path and state for comparison, and keeps the diagnostics of this
  // call in diagnostics_, replacing those of the one before.
  std::vector<std::string> resources(const LoadedPackageManifest& manifest, const PackageRecord& record) {
    std::vector<std::string> out;
    auto found = enumerate_resources(root_, manifest, record);
    for (const auto& r : found.resources) out.push_back(r.id() + " " + r.path + (r.enabled ? "" : " (off)"));
    diagnostics_ = found.diagnostics;
    return out;
  }
  // The least a listing needs: no filters and nothing disabled, so each resource found is on.
  PackageRecord record() {
    PackageRecord r;
    r.package_id = "p";
    return r;
  }

  kelvo_base::testing::TempDir dir_;
  // Needs dir_ declared above it. The folder is not created here; put() or the test does that, and
  // a test can place files beside it to stand for the outside.
  fs::path root_ = dir_.path() / "pkg";
  std::vector<std::string> diagnostics_;
};

TEST_F(PackageManifest, ReadsEachOriginInOrder) {
  fs::create_directories(root_ / "skills");
  fs::create_directories(root_ / "themes");
  // Nothing declared, no conventional folder: derived id and one diagnostic.
  {
    kelvo_base::testing::TempDir bare;
    // The derived id drops the scope and is lower-cased: "@acme/Derived" gives "derived".
    auto manifest = load_package_manifest(bare.path(), parse_package_spec("npm:@acme/Derived"));
    EXPECT_EQ(manifest.id, "derived");
    EXPECT_EQ(manifest.origin, ManifestOrigin::Conventional);
    EXPECT_EQ(manifest.diagnostics,
              (std::vector<std::string>{"package at " + bare.path().string() +
                                        " declares no resources: no kelvo.toml, no package.json `kelvo` key, and "
                                        "no conventional extensions/, skills/, commands/, or themes/ directories"}));
  }
  // A package.json that does not parse is only a diagnostic, as it need not be meant for this
  // program at all. The conventional folders are used in its place.
  put(root_ / "package.json", "{not json");
  auto manifest = load();
  EXPECT_EQ(manifest.entries.skills, std::vector<std::string>{"skills"});
  ASSERT_EQ(manifest.diagnostics.size(), 1u);
  EXPECT_EQ(manifest.diagnostics[0].rfind("parse " + (root_ / "package.json").string() + ": ", 0), 0u);
  EXPECT_TRUE(manifest.diagnostics[0].ends_with("; falling back to conventional directories"));

  put(root_ / "package.json", R"({"name":"Display","version":"2.0.0","kelvo":{"id":"from-json","skills":["x"]}})");
  manifest = load();
  EXPECT_EQ(manifest.origin, ManifestOrigin::PackageJson);
  EXPECT_EQ(manifest.id, "from-json");
  EXPECT_EQ(manifest.name, "Display");
  EXPECT_EQ(manifest.entries.skills, std::vector<std::string>{"x"});
  // The themes folder exists, but the key lists skills. Once a manifest declares one kind of
  // resource, the kinds it leaves out are empty and are not filled from the conventional folders.
  EXPECT_TRUE(manifest.entries.themes.empty());

  // Here the key declares no resources, so the conventional folders count again.
  put(root_ / "package.json", R"({"kelvo":{"id":"only-id"}})");
  manifest = load();
  EXPECT_EQ(manifest.id, "only-id");
  EXPECT_EQ(manifest.entries.themes, std::vector<std::string>{"themes"});

  // The package.json with its own id is still there; kelvo.toml wins over it.
  put(root_ / "kelvo.toml", "[package]\nid = \"tomlpkg\"\ndescription = \"d\"\n");
  manifest = load();
  EXPECT_EQ(manifest.origin, ManifestOrigin::KelvoToml);
  EXPECT_EQ(manifest.id, "tomlpkg");
  EXPECT_EQ(manifest.description, "d");
  EXPECT_EQ(manifest.entries.skills, std::vector<std::string>{"skills"});
  EXPECT_TRUE(manifest.entries.commands.empty());
  // A [resources] table that is present but empty is a declaration of nothing. It stops the search
  // of the folders, and no diagnostic is given.
  put(root_ / "kelvo.toml", "[package]\nid = \"tomlpkg\"\n[resources]\n");
  EXPECT_TRUE(load().entries.empty());
  EXPECT_TRUE(load().diagnostics.empty());
}

TEST_F(PackageManifest, BadManifestsFailWithTheirFile) {
  std::string toml = (root_ / "kelvo.toml").string();
  std::string json = (root_ / "package.json").string();
  struct Case {
    const char* file;
    std::string text;
    std::string prefix;
  };
  // Only the start of each message is compared, as the parser's own words follow. The id of 101
  // letters is made of valid characters, so it is its length that is refused.
  const Case cases[] = {
      {"kelvo.toml", "[package]\nname = \"x\"\n", "parse manifest " + toml + ": "},
      {"kelvo.toml", "[package\n", "parse manifest " + toml + ": "},
      {"kelvo.toml", "[package]\nid = \"Bad Id\"\n", "manifest " + toml + ": invalid package id"},
      {"kelvo.toml", "[package]\nid = \"" + std::string(101, 'a') + "\"\n", "manifest " + toml + ": invalid package id"},
      {"package.json", R"({"kelvo":null})", "parse `kelvo` key in " + json + ": "},
      {"package.json", R"({"kelvo":{"skills":"skills"}})", "parse `kelvo` key in " + json + ": "},
      {"package.json", R"({"kelvo":{"id":"-lead"}})", "manifest " + json + ": invalid package id"},
  };
  for (const auto& c : cases) {
    // Without this a kelvo.toml from an earlier case would take precedence over the package.json
    // of a later one.
    fs::remove_all(root_);
    put(root_ / c.file, c.text);
    std::string message = error_of([&] { load(); });
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << c.text << "\n" << message;
  }
}

TEST_F(PackageManifest, EntriesSelectResourcesInsideThePackage) {
  put(root_ / "SKILL.md", "root skill never counts");
  put(root_ / "skills" / "a" / "SKILL.md", "");
  put(root_ / "skills" / "b" / "c" / "SKILL.md", "");
  put(root_ / "skills" / "node_modules" / "d" / "SKILL.md", "");
  put(root_ / "commands" / "review.md", "");
  put(root_ / "commands" / "notes.txt", "");
  put(root_ / "commands" / "sub" / "deep.md", "");
  put(root_ / "themes" / "dark.css.css", "");
  put(root_ / "extensions" / "ok" / "kelvo-extension.toml",
      "id = \"ok-ext\"\nname = \"n\"\nversion = \"1.0.0\"\napi_version = \"1\"\nprovides = []\n"
      "[launch]\ncommand = \"node\"\n");
  // A command of blanks counts as empty. The extension is skipped with a diagnostic, not reported
  // as an error.
  put(root_ / "extensions" / "blank.toml",
      "id = \"blank\"\nname = \"n\"\nversion = \"1.0.0\"\napi_version = \"1\"\nprovides = []\n"
      "[launch]\ncommand = \"  \"\n");
  fs::create_directories(dir_.path() / "outside" / "x");
  put(dir_.path() / "outside" / "x" / "SKILL.md", "");
  // The link lies inside skills but leads out of the package. The skill behind it must not be in
  // the result.
  fs::create_symlink(dir_.path() / "outside", root_ / "skills" / "linked");

  LoadedPackageManifest manifest;
  manifest.id = "p";
  // The first entry becomes "skills" after trimming and dropping "./", so the second repeats it
  // and adds nothing. "/" gives neither a resource nor a diagnostic, while the last two are
  // reported as matching nothing.
  manifest.entries.skills = {" ./skills/ ", "skills", "/", "nothing", "../outside"};
  manifest.entries.commands = {"commands", "commands/*", "cmds"};
  manifest.entries.themes = {"themes"};
  manifest.entries.extensions = {"extensions/*/kelvo-extension.toml", "extensions/*.toml", "/etc/passwd"};
  // Kinds come in the order extension, skill, command, theme. A skill takes the name of its own
  // folder, so skills/b/c gives "c", and a command that two entries match is listed once. The
  // skill under node_modules, the text file and the root SKILL.md are left out.
  EXPECT_EQ(resources(manifest, record()),
            (std::vector<std::string>{"p:extension/ok-ext extensions/ok/kelvo-extension.toml",
                                      "p:skill/a skills/a", "p:skill/c skills/b/c",
                                      "p:command/review commands/review.md", "p:command/deep commands/sub/deep.md",
                                      "p:theme/dark themes/dark.css.css"}));
  EXPECT_EQ(diagnostics_,
            (std::vector<std::string>{
                "skills entry \"nothing\" matched no directories containing SKILL.md",
                "skills entry \"../outside\" matched no directories containing SKILL.md",
                "command entry \"cmds\" matched no `.md` files",
                "skipped extension extensions/blank.toml: package extensions must declare a `[launch]` section with "
                "a non-empty command",
                "extensions entry \"/etc/passwd\" matched no manifest files"}));

  PackageRecord filtered = record();
  // A filter removes what it does not match: of the skills only skills/b/c remains. The other
  // kinds have no filter and are unaffected.
  filtered.filters.skills = std::vector<std::string>{"skills/b/**"};
  filtered.disabled_resources = {"p:theme/dark"};
  auto found = resources(manifest, filtered);
  EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const std::string& r) { return r.find(":skill/") != r.npos; }),
            1);
  // A disabled resource stays in the list, marked as off, whereas a filtered one is gone from it.
  EXPECT_NE(std::find(found.begin(), found.end(), "p:theme/dark themes/dark.css.css (off)"), found.end());
}

}  // namespace
}  // namespace kelvo_config::packages
