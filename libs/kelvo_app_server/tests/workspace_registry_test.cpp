// The workspace registry file, ids, root checks and working folders.
#include "kelvo_app_server/workspace_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelvo_base/files.hpp"

namespace kelvo_app_server {
namespace {

namespace fs = std::filesystem;
using kelvo_protocol::Workspace;
using kelvo_protocol::WorkspaceCreateParams;
using kelvo_protocol::WorkspaceRootInput;

class WorkspaceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("kelvo-ws-registry-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "proj");
    fs::create_directories(dir_ / "src/app");
    fs::create_directories(dir_ / "src/lib");
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "config/workspaces.json"; }
  std::string p(const std::string& relative) const { return (dir_ / relative).string(); }

  fs::path dir_;
};

template <class T>
JsonRpcError error_of(const std::variant<T, JsonRpcError>& v) {
  EXPECT_TRUE(std::holds_alternative<JsonRpcError>(v));
  return std::holds_alternative<JsonRpcError>(v) ? std::get<JsonRpcError>(v) : JsonRpcError{};
}

TEST_F(WorkspaceRegistryTest, SeedsTheRuntimeFolderWithoutWritingTheFile) {
  WorkspaceRegistry registry(file(), dir_ / "proj");
  auto list = std::get<std::vector<Workspace>>(registry.load());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "proj");
  EXPECT_EQ(list[0].roots[0].name, "proj");
  EXPECT_EQ(list[0].default_root_id, list[0].roots[0].id);
  EXPECT_EQ(list[0].id.size(), 3u + 16u);
  EXPECT_FALSE(fs::exists(file()));

  // A vanished runtime folder is skipped, not an error for every request.
  WorkspaceRegistry gone(file(), dir_ / "deleted");
  EXPECT_TRUE(std::get<std::vector<Workspace>>(gone.load()).empty());
}

TEST_F(WorkspaceRegistryTest, CreatesWithCanonicalDeduplicatedRoots) {
  WorkspaceRegistry registry(file(), fs::path());
  fs::create_symlink(dir_ / "src/app", dir_ / "app-link");
  auto created = registry.create(WorkspaceCreateParams{
      std::string("  "),
      {{p("src/app"), std::nullopt}, {p("app-link"), std::string("dup")}, {p("src/lib/"), std::nullopt}},
      std::nullopt});
  auto ws = std::get<Workspace>(created);
  ASSERT_EQ(ws.roots.size(), 2u);
  EXPECT_EQ(ws.name, "app");
  EXPECT_EQ(ws.roots[1].name, "lib");
  // The same folders in another order are the same workspace, replaced in place.
  auto again = std::get<Workspace>(registry.create(WorkspaceCreateParams{
      std::string("Both"), {{p("src/lib"), std::nullopt}, {p("src/app"), std::nullopt}}, std::nullopt}));
  EXPECT_EQ(again.id, ws.id);
  auto list = std::get<std::vector<Workspace>>(registry.load());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Both");

  std::string text = *kelvo_base::read_file_if_exists(file());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"workspaces\": [\n"), std::string::npos);
}

TEST_F(WorkspaceRegistryTest, ReopeningAnUnchangedWorkspaceLeavesTheFileAlone) {
  // The runtime's own folder is only seeded: opening it must still store it.
  WorkspaceRegistry registry(file(), dir_ / "src/app");
  WorkspaceCreateParams open{std::nullopt, {{p("src/app"), std::nullopt}, {p("src/lib"), std::nullopt}}, std::nullopt};
  WorkspaceCreateParams seeded_only{std::nullopt, {{p("src/app"), std::nullopt}}, std::nullopt};
  auto seeded = std::get<Workspace>(registry.create(seeded_only));
  auto first = std::get<Workspace>(registry.create(open));
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(std::get<std::vector<Workspace>>(WorkspaceRegistry(file(), fs::path()).load()).size(), 2u);

  // A file replaced whole gets a new inode; one left alone keeps it.
  auto inode = [&] {
    struct stat info {};
    return ::stat(file().c_str(), &info) == 0 ? static_cast<long>(info.st_ino) : -1L;
  };
  const auto stored_inode = inode();
  const std::string stored_text = kelvo_base::read_file(file());
  WorkspaceRegistry next_start(file(), dir_ / "src/app");
  EXPECT_EQ(std::get<Workspace>(next_start.create(open)), first);
  EXPECT_EQ(std::get<Workspace>(next_start.create(seeded_only)), seeded);
  EXPECT_EQ(inode(), stored_inode);
  EXPECT_EQ(kelvo_base::read_file(file()), stored_text);

  // Any change but the time is still written, and seen by a fresh registry.
  struct Case {
    const char* what;
    WorkspaceCreateParams params;
    std::string name;
    std::string default_root_path;
  } cases[] = {
      {"a new name", {std::string("Renamed"), open.roots, std::nullopt}, "Renamed", p("src/app")},
      {"another default root", {std::string("Renamed"), open.roots, p("src/lib")}, "Renamed", p("src/lib")},
      {"back to the defaults", open, "app", p("src/app")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = inode();
    auto changed = std::get<Workspace>(next_start.create(c.params));
    EXPECT_EQ(changed.id, first.id);
    EXPECT_NE(inode(), before);
    auto reread = std::get<std::vector<Workspace>>(WorkspaceRegistry(file(), fs::path()).load());
    auto found = std::find_if(reread.begin(), reread.end(), [&](const Workspace& ws) { return ws.id == first.id; });
    ASSERT_NE(found, reread.end());
    EXPECT_EQ(found->name, c.name);
    EXPECT_EQ(*found, changed);
    auto root = std::find_if(found->roots.begin(), found->roots.end(),
                             [&](const auto& r) { return r.id == found->default_root_id; });
    ASSERT_NE(root, found->roots.end());
    EXPECT_EQ(root->path, c.default_root_path);
  }
}

TEST_F(WorkspaceRegistryTest, RefusesBadRootsWithBareMessages) {
  WorkspaceRegistry registry(file(), fs::path());
  struct Case {
    WorkspaceCreateParams params;
    std::string message;
  } cases[] = {
      {{std::nullopt, {}, std::nullopt}, "workspace/create requires at least one root"},
      {{std::nullopt, {{"relative/x", std::nullopt}}, std::nullopt}, "workspace root must be absolute"},
      {{std::nullopt, {{"", std::nullopt}}, std::nullopt}, "workspace root must be absolute"},
      {{std::nullopt, {{p("missing"), std::nullopt}}, std::nullopt},
       "workspace root is not accessible: No such file or directory"},
      {{std::nullopt, {{p("src/app"), std::nullopt}}, p("src")}, "defaultRootPath must match a workspace root"},
  };
  for (auto& c : cases) {
    auto error = error_of(registry.create(c.params));
    EXPECT_EQ(error.code, -32602);
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(error.data);
  }
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WorkspaceRegistryTest, UpdatesAndForgets) {
  WorkspaceRegistry registry(file(), dir_ / "proj");
  auto ws = std::get<Workspace>(registry.create({std::nullopt, {{p("src/app"), std::nullopt}}, std::nullopt}));
  auto renamed = std::get<Workspace>(registry.update({ws.id, std::string("New"), std::nullopt, std::nullopt}));
  EXPECT_EQ(renamed.id, ws.id);
  EXPECT_EQ(renamed.roots, ws.roots);
  EXPECT_EQ(renamed.name, "New");
  auto moved = std::get<Workspace>(registry.update(
      {ws.id, std::nullopt, std::vector<WorkspaceRootInput>{{p("src/lib"), std::nullopt}}, std::nullopt}));
  EXPECT_EQ(moved.id, ws.id);  // ids never change on update
  EXPECT_EQ(moved.default_root_id, moved.roots[0].id);
  EXPECT_EQ(error_of(registry.update({ws.id, std::nullopt, std::nullopt, std::string("root_nope")})).message,
            "defaultRootId must reference a workspace root");
  EXPECT_EQ(error_of(registry.update({"ws_nope", std::nullopt, std::nullopt, std::nullopt})).message,
            "unknown workspaceId");
  EXPECT_EQ(error_of(registry.update({ws.id, std::nullopt, std::vector<WorkspaceRootInput>{}, std::nullopt})).message,
            "workspace/update requires at least one root");

  EXPECT_FALSE(std::get<bool>(registry.forget("ws_nope")));
  EXPECT_TRUE(std::get<bool>(registry.forget(ws.id)));
  // The runtime's own folder comes back on the next load.
  auto list = std::get<std::vector<Workspace>>(registry.load());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "proj");
}

TEST_F(WorkspaceRegistryTest, ADamagedFileIsReportedAndNeverOverwritten) {
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << R"({"workspaces": [{"id": "ws_1", "name": "x", "roots": [], "defaultRootId": "r"}]})";
  WorkspaceRegistry registry(file(), dir_ / "proj");
  auto error = error_of(registry.load());
  EXPECT_EQ(error.code, -32000);
  EXPECT_EQ(error.message.rfind("parse workspace registry: ", 0), 0u) << error.message;
  EXPECT_FALSE(error.data);
  EXPECT_TRUE(std::holds_alternative<JsonRpcError>(
      registry.create({std::nullopt, {{p("src/app"), std::nullopt}}, std::nullopt})));
  EXPECT_NE(kelvo_base::read_file(file()).find("ws_1"), std::string::npos);

  std::ofstream(file(), std::ios::trunc) << "{}";
  WorkspaceRegistry empty(file(), fs::path());
  EXPECT_TRUE(std::get<std::vector<Workspace>>(empty.load()).empty());
}

TEST_F(WorkspaceRegistryTest, ChangesByAnotherProcessAreKept) {
  WorkspaceRegistry first(file(), fs::path());
  WorkspaceRegistry second(file(), fs::path());
  ASSERT_TRUE(std::get<std::vector<Workspace>>(second.load()).empty());  // second caches the empty list
  std::get<Workspace>(first.create({std::nullopt, {{p("src/app"), std::nullopt}}, std::nullopt}));
  std::get<Workspace>(second.create({std::nullopt, {{p("src/lib"), std::nullopt}}, std::nullopt}));
  EXPECT_EQ(std::get<std::vector<Workspace>>(second.load()).size(), 2u);
}

TEST_F(WorkspaceRegistryTest, ResolvesRootsAndWorkingFolders) {
  WorkspaceRegistry registry(file(), fs::path());
  fs::create_directories(dir_ / "src/appx");
  fs::create_directories(dir_ / "src/app/deep");
  auto ws = std::get<Workspace>(registry.create({std::nullopt, {{p("src/app"), std::nullopt}}, std::nullopt}));
  auto other = std::get<Workspace>(registry.create({std::nullopt, {{p("src/lib"), std::nullopt}}, std::nullopt}));
  auto resolved = std::get<ResolvedRoot>(registry.resolve_root(ws.id, std::nullopt));
  EXPECT_EQ(resolved.folder, dir_ / "src/app");
  EXPECT_EQ(error_of(registry.resolve_root(ws.id, other.default_root_id)).message, "unknown rootId");
  EXPECT_EQ(error_of(registry.resolve_root(ws.id + " ", std::nullopt)).message, "unknown workspaceId");

  EXPECT_EQ(std::get<fs::path>(validate_cwd(resolved, std::nullopt)), dir_ / "src/app");
  EXPECT_EQ(std::get<fs::path>(validate_cwd(resolved, p("src/app/deep/../deep"))), dir_ / "src/app/deep");
  EXPECT_EQ(error_of(validate_cwd(resolved, std::string("deep"))).message, "cwd must be absolute");
  EXPECT_EQ(error_of(validate_cwd(resolved, p("src/appx"))).message, "cwd must be the selected root or a child path");
  EXPECT_EQ(error_of(validate_cwd(resolved, p("src/app/none"))).message.rfind("cwd is not accessible: ", 0), 0u);
}

TEST(WorkspaceRootTest, NamesAndIds) {
  EXPECT_EQ(workspace_root("/", std::nullopt).name, "workspace");
  EXPECT_EQ(workspace_root("/a/b", std::string("  ")).name, "b");
  EXPECT_EQ(workspace_root("/a/b", std::string(" x ")).name, " x ");
  auto a = workspace_root("/a", std::nullopt);
  auto b = workspace_root("/b", std::nullopt);
  EXPECT_EQ(workspace_id_for_roots({a, b}), workspace_id_for_roots({b, a}));
  EXPECT_EQ(a.id.size(), 5u + 16u);
}

}  // namespace
}  // namespace kelvo_app_server
