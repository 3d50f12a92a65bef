// packages.json, the store layout and the store's file operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/packages.hpp"
#include "test_support.hpp"

namespace kelvo_config::packages {
namespace {

namespace fs = std::filesystem;
using kelvo_api::packages::PackageIdentity;
using kelvo_api::packages::parse_package_spec;
using testing::ScratchDir;
using kelvo_config::testing::error_of;
using kelvo_config::testing::put;

// Builds a record whose identity follows from its spec, with a fixed time so that the saved text
// is the same in each run. 1700000000 is 2023-11-14T22:13:20Z.
PackageRecord record_of(const std::string& id, const std::string& spec) {
  PackageRecord record;
  record.package_id = id;
  record.source = parse_package_spec(spec);
  record.identity = PackageIdentity::of(record.source);
  record.installed_at = kelvo_base::DateTime::from_unix(1700000000);
  return record;
}

TEST(PackageSettings, SavesTheExactFileAndReadsItBack) {
  ScratchDir dir;
  fs::path file = dir / "cfg" / "packages.json";
  // A file that does not exist loads as empty settings, so the first install needs no special
  // case.
  EXPECT_EQ(load_settings(file), PackagesSettings{});

  PackagesSettings settings;
  PackageRecord record = record_of("tools", "npm:@acme/tools@1.0.0");
  record.install_path = "/store/npm/@acme__tools";
  record.resolved = "1.0.0";
  record.content_hash = std::string(64, 'a');
  // An empty list is not the same as no filter: it is saved as [] and selects nothing, while the
  // unset kinds are not written.
  record.filters.skills = std::vector<std::string>{};
  // Half a second, to show that a fraction is written without trailing zeros, as "20.5Z".
  record.installed_at = kelvo_base::DateTime::from_unix(1700000000, 500000000);
  settings.upsert(record);
  settings.upsert(record_of("local", "/srv/pkg"));
  save_settings(file, settings);
  // "local" comes first although it was added second, because records are sorted by id. Unset
  // optional fields are left out, and the text ends without a newline. Saving has also created the
  // cfg folder.
  EXPECT_EQ(kelvo_base::read_file(file),
            "{\n"
            "  \"version\": 1,\n"
            "  \"packages\": [\n"
            "    {\n"
            "      \"packageId\": \"local\",\n"
            "      \"identity\": \"path:/srv/pkg\",\n"
            "      \"source\": {\n"
            "        \"kind\": \"localPath\",\n"
            "        \"path\": \"/srv/pkg\"\n"
            "      },\n"
            "      \"scope\": \"user\",\n"
            "      \"enabled\": true,\n"
            "      \"allowScripts\": false,\n"
            "      \"extensionsApproved\": false,\n"
            "      \"installedAt\": \"2023-11-14T22:13:20Z\"\n"
            "    },\n"
            "    {\n"
            "      \"packageId\": \"tools\",\n"
            "      \"identity\": \"npm:@acme/tools\",\n"
            "      \"source\": {\n"
            "        \"kind\": \"npm\",\n"
            "        \"name\": \"@acme/tools\",\n"
            "        \"version\": \"1.0.0\"\n"
            "      },\n"
            "      \"scope\": \"user\",\n"
            "      \"installPath\": \"/store/npm/@acme__tools\",\n"
            "      \"resolved\": \"1.0.0\",\n"
            "      \"enabled\": true,\n"
            "      \"allowScripts\": false,\n"
            "      \"extensionsApproved\": false,\n"
            "      \"installedAt\": \"2023-11-14T22:13:20.5Z\",\n"
            "      \"contentHash\": \"" + std::string(64, 'a') + "\",\n"
            "      \"filters\": {\n"
            "        \"skills\": []\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load_settings(file), settings);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "cfg")) ++entries;
  EXPECT_EQ(entries, 1u);

  PackagesSettings empty;
  save_settings(file, empty);
  EXPECT_EQ(kelvo_base::read_file(file), "{\n  \"version\": 1,\n  \"packages\": []\n}");
}

TEST(PackageSettings, RefusesMalformedFilesWithTheirPath) {
  ScratchDir dir;
  fs::path file = dir / "packages.json";
  // A record without the enabled, allowScripts and extensionsApproved keys, to show what they
  // default to.
  const std::string record =
      R"({"packageId":"a","identity":"npm:a","source":{"kind":"npm","name":"a"},"scope":"user",)"
      R"("installedAt":"2024-01-01T00:00:00Z"})";
  // The unknown key "extra" is ignored.
  put(file, R"({"version":1,"extra":true,"packages":[)" + record + "]}");
  PackagesSettings loaded = load_settings(file);
  ASSERT_EQ(loaded.packages.size(), 1u);
  EXPECT_TRUE(loaded.packages[0].enabled);
  EXPECT_FALSE(loaded.packages[0].allow_scripts);
  EXPECT_FALSE(loaded.packages[0].extensions_approved);
  // A different version number is accepted and a missing package list is empty, but the version
  // key itself is required, as the first bad text below shows.
  put(file, R"({"version":2})");
  EXPECT_TRUE(load_settings(file).packages.empty());

  // In order: no version, text that is not JSON, a repeated key, an unknown source kind and a
  // record without its install time.
  const char* bad[] = {
      R"({"packages":[]})",
      "not json",
      R"({"version":1,"version":1,"packages":[]})",
      R"({"version":1,"packages":[{"packageId":"a","identity":"x","source":{"kind":"svn","url":"u"},)"
      R"("scope":"user","installedAt":"2024-01-01T00:00:00Z"}]})",
      R"({"version":1,"packages":[{"packageId":"a","identity":"x","source":{"kind":"npm","name":"a"},)"
      R"("scope":"user"}]})",
  };
  for (const char* text : bad) {
    put(file, text);
    std::string message = error_of([&] { load_settings(file); });
    EXPECT_EQ(message.rfind("parse package settings " + file.string() + ": ", 0), 0u) << text << "\n" << message;
  }
}

TEST(PackageSettings, UpsertReplacesByIdentityAndSorts) {
  PackagesSettings settings;
  settings.upsert(record_of("b", "npm:zed"));
  settings.upsert(record_of("a", "npm:yak"));
  settings.upsert(record_of("a", "git:https://example.com/x/a"));
  // The version is not part of the identity, so this record takes the place of "b", id included.
  settings.upsert(record_of("renamed", "npm:zed@2.0.0"));  // same identity as b
  std::vector<std::string> order;
  for (const auto& r : settings.packages) order.push_back(r.package_id + " " + r.identity.text);
  // Sorted by id, then by identity text: both "a" records stand together, with "git:" before
  // "npm:".
  EXPECT_EQ(order, (std::vector<std::string>{"a git:https://example.com/x/a", "a npm:yak", "renamed npm:zed"}));

  PackageRecord one = record_of("tools", "npm:tools@1.0.0");
  struct Case {
    const char* query;
    std::optional<std::string> identity;
    bool matches;
  };
  // An id must match exactly, case included. A spec matches with its version, so 2.0.0 does not
  // find 1.0.0 unless the identity "npm:tools" is passed along.
  const Case cases[] = {{"tools", std::nullopt, true},
                        {"npm:tools@1.0.0", std::nullopt, true},
                        {"npm:tools@2.0.0", std::nullopt, false},
                        {"npm:tools@2.0.0", "npm:tools", true},
                        {"Tools", std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(record_matches(one, c.query, c.identity), c.matches) << c.query;
}

// Writers hold the file's lock across load, change and save, so concurrent
// installs never drop each other's record.
TEST(PackageSettings, ConcurrentUpdatesKeepEveryRecord) {
  ScratchDir dir;
  fs::path file = dir / "packages.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        update_settings(file, [&](PackagesSettings& s) {
          // i * 10 + j is different for each pair: thread 0 writes p0 to p4, thread 7 writes p70
          // to p74. Eight threads with five records each make the 40 expected below, and a lost
          // update would lower that number.
          s.upsert(record_of("p" + std::to_string(i * 10 + j), "npm:p" + std::to_string(i * 10 + j)));
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_settings(file).packages.size(), 40u);
  // The lock is a file of its own beside the settings and stays there after the last writer.
  EXPECT_TRUE(fs::exists(dir / "packages.json.lock"));
  // A change that throws leaves the file as it was.
  std::string before = kelvo_base::read_file(file);
  // The change works on loaded settings in memory. The exception leaves before the save, so the
  // cleared list does not reach the file.
  EXPECT_EQ(error_of([&] { update_settings(file, [](PackagesSettings& s) {
              s.packages.clear();
              throw kelvo_base::Error("no");
            }); }),
            "no");
  EXPECT_EQ(kelvo_base::read_file(file), before);
}

TEST(PackagePaths, LaysOutScopesAndStoreFolders) {
  ScratchDir dir;
  // The list is split at each colon and an empty part is kept, so "a::b" gives three roots. Blanks
  // around the approval value are trimmed.
  auto env = testing::env_in(dir / "cfg", {{"KELVO_EPHEMERAL_PACKAGES", "a::b"}, {"KELVO_EPHEMERAL_APPROVE", " 1 "}});
  PackagePaths paths = PackagePaths::standard(std::nullopt, env);
  EXPECT_EQ(paths.user_root, dir / "cfg");
  EXPECT_EQ(paths.ephemeral_roots, (std::vector<fs::path>{"a", "", "b"}));
  EXPECT_TRUE(paths.approve_ephemeral);
  // Only "1" approves; words that look like a yes do not.
  for (const char* value : {"1x", "yes", "true"}) {
    EXPECT_FALSE(PackagePaths::standard(std::nullopt, testing::env_in(dir / "cfg", {{"KELVO_EPHEMERAL_APPROVE", value}}))
                     .approve_ephemeral)
        << value;
  }
  EXPECT_EQ(paths.settings_path(PackageScope::User), dir / "cfg" / "packages.json");
  const std::string no_workspace =
      "project-scope packages need a workspace; open a workspace or install with user scope";
  EXPECT_EQ(error_of([&] { paths.settings_path(PackageScope::Project); }), no_workspace);
  // The project store lies inside the workspace, so a project path cannot be formed without one,
  // even for a valid spec.
  EXPECT_EQ(error_of([&] { paths.store_path(PackageScope::Project, parse_package_spec("npm:x")); }), no_workspace);

  paths.workspace = dir / "ws";
  EXPECT_EQ(paths.settings_path(PackageScope::Project), dir / "ws" / ".kelvo" / "packages.json");
  EXPECT_EQ(*paths.store_path(PackageScope::Project, parse_package_spec("npm:@scope/tool")),
            dir / "ws" / ".kelvo" / "packages" / "npm" / "@scope__tool");
  // Host, owner and repository are lower-cased, ".git" is dropped and the slash between owner and
  // repository becomes two underscores.
  EXPECT_EQ(*paths.store_path(PackageScope::User, parse_package_spec("git:https://Host/Owner/Repo.git")),
            dir / "cfg" / "packages" / "git" / "host" / "owner__repo");
  // A local package has no place in the store, so the result is empty rather than an error.
  EXPECT_FALSE(paths.store_path(PackageScope::User, parse_package_spec("/srv/pkg")));
  // A name that would leave the store's npm folder is refused.
  for (const char* name : {".", ".."}) {
    // The source is built directly, without parse_package_spec, so it is store_path itself that
    // has to refuse the name.
    PackageSource source{kelvo_api::packages::source::Npm{name, std::nullopt}};
    EXPECT_NE(error_of([&] { paths.store_path(PackageScope::User, source); }), "<no error>") << name;
  }

  // User, port, a trailing slash and ".git" do not reach the folder names. A URL without a host
  // goes under "local", and one that leaves no usable name becomes "repo". Slashes turn into
  // underscores, so "../../x" stays a single folder name and cannot climb out of the store.
  const std::pair<const char*, std::pair<const char*, const char*>> urls[] = {
      {"ssh://user@Host:8080/Owner/Repo.git/", {"host", "owner__repo"}},
      {"user@Host:Owner/Repo.git", {"host", "owner__repo"}},
      {"Tool", {"local", "tool"}},
      {"file:///srv/git/tool.git", {"local", "srv__git__tool"}},
      {"/srv/git/Tool", {"local", "__srv__git__tool"}},
      {"https://..--/", {"local", "repo"}},
      {"https://h/../../x", {"h", "__..__x"}},
      {"https://h/caf\xC3\xA9", {"h", "caf"}},
  };
  for (const auto& [url, expected] : urls) {
    auto [host, repo] = git_store_components(url);
    EXPECT_EQ(host, expected.first) << url;
    EXPECT_EQ(repo, expected.second) << url;
  }
}

TEST(PackageStore, HashesCopiesAndSwapsFolders) {
  ScratchDir dir;
  put(dir / "a" / "x.txt", "one");
  put(dir / "a" / "a-b", "two");
  put(dir / "a" / "a" / "b", "three");
  put(dir / "b" / "a" / "b", "three");
  put(dir / "b" / "a-b", "two");
  put(dir / "b" / "x.txt", "one");
  ::chmod((dir / "b" / "x.txt").c_str(), 0600);
  // This empty folder, the dependency and .git folders, the link and the changed file mode must
  // all leave the hash as it is for the plain tree "a".
  fs::create_directories(dir / "b" / "empty");
  put(dir / "b" / "node_modules" / "dep" / "i.js", "ignored");
  put(dir / "b" / ".git" / "HEAD", "ignored");
  fs::create_symlink("x.txt", dir / "b" / "link");
  std::string hash = content_hash(dir / "a");
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(content_hash(dir / "b"), hash);
  // The digest of the fed bytes, paths in byte order ("a-b" before "a/b").
  std::string fed = std::string("a-b") + '\0' + "two" + '\0' + "a/b" + '\0' + "three" + '\0' + "x.txt" + '\0' +
                    "one" + '\0';
  // A zero byte after each path and each content marks where one ends, so moving a character from
  // a file's name into its text changes the digest.
  EXPECT_EQ(hash, kelvo_base::hex_sha256(fed));
  // The contents are the same as before; the path alone changes the hash.
  fs::rename(dir / "b" / "x.txt", dir / "b" / "y.txt");
  EXPECT_NE(content_hash(dir / "b"), hash);

  copy_dir_recursive(dir / "b", dir / "copy");
  EXPECT_EQ(fs::read_symlink(dir / "copy" / "link"), "x.txt");  // now dangling, still copied
  EXPECT_EQ(kelvo_base::read_file(dir / "copy" / "a" / "b"), "three");

  fs::path target = dir / "store" / "npm" / "pkg";
  // The stage lies in the target's own parent folder, so that moving it into place is a rename
  // within one file system. Each call gives a new name, so two installs do not share a stage.
  fs::path stage = staging_sibling(target, "npm-stage");
  EXPECT_NE(stage, staging_sibling(target, "npm-stage"));
  EXPECT_EQ(stage.filename().string().rfind(".npm-stage-", 0), 0u);
  put(stage / "new.txt", "new");
  // The first swap has no earlier folder to replace.
  swap_dir_into_place(stage, target);
  EXPECT_TRUE(fs::exists(target / "new.txt"));
  fs::path second = staging_sibling(target, "npm-stage");
  put(second / "newer.txt", "newer");
  // The second swap replaces the whole folder and does not merge: new.txt is gone.
  swap_dir_into_place(second, target);
  EXPECT_FALSE(fs::exists(target / "new.txt"));
  EXPECT_TRUE(fs::exists(target / "newer.txt"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(target.parent_path())) left.push_back(e.path().filename().string());
  // The folder that was moved aside and both stages are gone; only the package remains.
  EXPECT_EQ(left, (std::vector<std::string>{"pkg"}));
  // A staged folder that is gone: the previous content is back in place.
  std::string message = error_of([&] { swap_dir_into_place(dir / "missing", target); });
  EXPECT_EQ(message.rfind("move staged package " + (dir / "missing").string() + " into " + target.string(), 0), 0u)
      << message;
  EXPECT_TRUE(fs::exists(target / "newer.txt"));
}

}  // namespace
}  // namespace kelvo_config::packages
