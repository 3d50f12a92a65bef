// The workspace, workspace-file, hunk and file-system methods through a
// whole server over a scratch tree.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;
namespace fs = std::filesystem;

// The fixture keeps one workspace id and one root id, and the helpers below paste them into
// JSON-RPC requests sent with call(). A test must fill ws_ and root_ from create_workspace before
// it uses files() or ws_params(). Files written with write() land under dir_/work, so they belong
// to the workspace only when that folder was the one registered.
class WorkspaceMethodsTest : public AppServerTest {
 protected:
  // Creates missing parent folders first, since an ofstream cannot. Binary mode keeps the bytes
  // exactly as given, which matters for the size and offset checks.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((dir_ / "work" / relative).parent_path());
    std::ofstream(dir_ / "work" / relative, std::ios::binary) << text;
  }
  // `extra` is pasted in raw, so it must be empty or start with a comma and hold valid JSON
  // members. For example `,"path":"src"` becomes a third member after workspaceId and rootId.
  std::string ws_params(const std::string& extra) {
    return R"({"workspaceId":")" + ws_ + R"(","rootId":")" + root_ + "\"" + extra + "}";
  }
  // Returns the whole response, so the caller chooses between "result" and "error" and one helper
  // serves both accepted and refused requests.
  Json files(const std::string& method, const std::string& extra = "") {
    return call(R"({"id":1,"method":"workspace/files/)" + method + R"(","params":)" + ws_params(extra) + "}");
  }
  // Collects index states in arrival order until 100 ms pass with no notification or the receiver
  // yields an item without a value. Other notifications are consumed and dropped, so a second
  // drain reports only what came after the first.
  std::vector<std::string> drain(kelvo_base::BroadcastReceiver<JsonRpcNotification>& notes) {
    std::vector<std::string> states;
    while (auto got = loop_.block_on(notes.recv_for(std::chrono::milliseconds(100)))) {
      if (!got->has_value()) break;
      if (got->value().method == "workspace/files/statusChanged") {
        states.push_back(got->value().params.at("status").at("state").get_string());
      }
    }
    return states;
  }

  std::string ws_, root_;
};

TEST_F(WorkspaceMethodsTest, BuildsOnFirstUseQueriesListsAndReads) {
  write("src/main.rs", "fn main() {}\n");
  write("src/lib.rs", "x");
  write("README.md", "hello");
  write(".gitignore", "secret/\n*.log\n");
  write("secret/key.txt", "k");
  write("b.txt", "b");
  write("a/only.log", "x");
  fs::create_directories(dir_ / "work" / "Zed" / "deep");
  write("Zed/z.txt", "z");
  fs::create_directories(dir_ / "work" / "empty");
  std::tie(ws_, root_) = create_workspace(dir_ / "work");

  // Asking for the status does not start a build: the index is still "missing" here, and the first
  // query below is what builds it.
  auto status = files("status").at("result").at("status");
  EXPECT_EQ(status.at("state"), Json("missing"));
  EXPECT_EQ(status.at("message"), Json("workspace file index has not been built"));

  // The subscription must exist before the query, or the "building" and "ready" notices of the
  // first build would go by unseen.
  auto notes = server_->subscribe_notifications();
  auto query = files("query", R"(,"query":"main")").at("result");
  EXPECT_EQ(query.at("matches").get_array()[0].at("entry").at("path"), Json("src/main.rs"));
  // The score fits 900 less the 11 bytes of "src/main.rs"; the ranking test in
  // workspace_paths_test.cpp expects the same 889.
  EXPECT_EQ(query.at("matches").get_array()[0].at("score"), Json(889));
  EXPECT_EQ(query.at("status").at("state"), Json("ready"));
  // The six are src/main.rs, src/lib.rs, README.md, .gitignore, b.txt and Zed/z.txt. The ignore
  // rules drop secret/key.txt and a/only.log, and folders are not counted.
  EXPECT_EQ(query.at("indexedFileCount"), Json(6));
  EXPECT_EQ(drain(notes), (std::vector<std::string>{"building", "ready"}));
  // An empty query matches entries without filtering, and a limit of 0 is raised to 1 rather than
  // returning nothing.
  EXPECT_EQ(files("query", R"(,"query":"","limit":0)").at("result").at("matches").size(), 1u);
  EXPECT_TRUE(drain(notes).empty());  // built once

  auto top = files("children").at("result").at("entries");
  std::vector<std::string> names;
  for (const auto& e : top.get_array()) names.push_back(e.at("name").get_string());
  // Folders come before files, and each group is in byte order, so "Zed" precedes "a". "a" and
  // "empty" hold no indexed file yet are still listed, while the ignored "secret" is not.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "a", "empty", "src", ".gitignore", "README.md", "b.txt"}));

  // The path is normalized to src/main.rs before the lookup. The limit cuts the text to two bytes,
  // while the entry still reports the full 13 bytes, newline included.
  auto read = files("read", R"(,"path":"./src//main.rs","limit":2)").at("result");
  EXPECT_EQ(read.at("text"), Json("fn"));
  EXPECT_EQ(read.at("hasMore"), Json(true));
  EXPECT_EQ(read.at("entry").at("size"), Json(13));

  // The first two paths exist on disk but are not indexed files: one is ignored, the other is a
  // folder. "../work/b.txt" would lead back to a real file, yet any climb is refused.
  struct Case {
    std::string extra, message;
  } refusals[] = {
      {R"(,"path":"secret/key.txt")", "Invalid params: workspace file is not indexed"},
      {R"(,"path":"src")", "Invalid params: workspace file is not indexed"},
      {R"(,"path":"../work/b.txt")", "Invalid params: path must stay inside workspace root"},
      {R"(,"path":"/etc/passwd")", "Invalid params: path must be relative to workspace root"},
      {R"(,"path":"  ")", "Invalid params: path must not be empty"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(files("read", c.extra).at("error").at("message"), Json(c.message)) << c.extra;

  // The index is a snapshot: a file created after the build cannot be read until a rebuild, even
  // though it is on disk.
  write("new.txt", "n");
  EXPECT_EQ(files("read", R"(,"path":"new.txt")").at("error").at("message"),
            Json("Invalid params: workspace file is not indexed"));
  EXPECT_EQ(files("rebuild").at("result").at("status").at("state"), Json("ready"));
  EXPECT_EQ(files("read", R"(,"path":"new.txt")").at("result").at("text"), Json("n"));
  // Exactly one more build since the last drain, so neither the listing nor the reads, refused
  // ones included, triggered their own.
  EXPECT_EQ(drain(notes), (std::vector<std::string>{"building", "ready"}));
}

TEST_F(WorkspaceMethodsTest, WorkspaceErrorsAndRootListing) {
  std::tie(ws_, root_) = create_workspace(dir_ / "work");
  auto unknown = call(R"({"id":1,"method":"workspace/files/status","params":{"workspaceId":"ws_nope"}})").at("error");
  EXPECT_EQ(unknown.at("message"), Json("unknown workspaceId"));
  // An unknown workspace is reported without a "data" member and without the "Invalid params"
  // prefix that an unknown root gets below.
  EXPECT_EQ(unknown.find("data"), nullptr);
  EXPECT_EQ(call(R"({"id":1,"method":"workspace/files/rebuild","params":{"workspaceId":")" + ws_ +
                 R"(","rootId":"root_nope"}})")
                .at("error")
                .at("message"),
            Json("Invalid params: unknown rootId"));
  // A read must name its root. Leaving out rootId gives -32602, the JSON-RPC code for invalid
  // params.
  EXPECT_EQ(call(R"({"id":1,"method":"workspace/files/read","params":{"workspaceId":")" + ws_ + R"(","path":"a"}})")
                .at("error")
                .at("code"),
            Json(-32602));
  // Without a rootId, a blank path lists the workspace's roots themselves, each with an empty
  // path. This does not build the index, so the state stays "missing".
  auto roots =
      call(R"({"id":1,"method":"workspace/files/children","params":{"workspaceId":")" + ws_ + R"(","path":"  "}})")
          .at("result");
  EXPECT_EQ(roots.at("entries").get_array()[0].at("hasChildren"), Json(true));
  EXPECT_EQ(roots.at("entries").get_array()[0].at("path"), Json(""));
  EXPECT_EQ(roots.at("status").at("state"), Json("missing"));
  EXPECT_EQ(
      call(R"({"id":1,"method":"workspace/files/children","params":{"workspaceId":")" + ws_ + R"(","path":"src"}})")
          .at("error")
          .at("message"),
      Json("Invalid params: workspace/files/children path requires rootId"));

  // A root whose folder vanished fails its build; every read then says so.
  auto gone = create_workspace(dir_ / "gone");
  // The folder goes only after registration, so the ids stay known to the server and the failure
  // comes from the build itself.
  fs::remove_all(dir_ / "gone");
  ws_ = gone.first;
  root_ = gone.second;
  // A failed build is still a successful reply: the failure is in the status, not in "error". The
  // check below compares only the start of the message.
  auto rebuilt = files("rebuild").at("result").at("status");
  EXPECT_EQ(rebuilt.at("state"), Json("failed"));
  EXPECT_EQ(rebuilt.at("message").get_string().rfind("failed to build workspace file index: ", 0), 0u);
  EXPECT_EQ(files("query", R"(,"query":"x")").at("error").at("message"),
            Json("Invalid params: workspace file index is not ready"));
}

TEST_F(WorkspaceMethodsTest, UpdateAndForgetThroughTheProtocol) {
  std::tie(ws_, root_) = create_workspace(dir_ / "other");
  auto updated =
      call(R"({"id":1,"method":"workspace/update","params":{"workspaceId":")" + ws_ + R"(","name":"Renamed"}})")
          .at("result")
          .at("workspace");
  EXPECT_EQ(updated.at("name"), Json("Renamed"));
  EXPECT_EQ(updated.at("id"), Json(ws_));
  auto forgotten = call(R"({"id":1,"method":"workspace/forget","params":{"workspaceId":")" + ws_ + R"("}})");
  // Comparing the serialized text also pins the order of the members, not just their values.
  EXPECT_EQ(kelvo_base::to_json_string(forgotten.at("result")), R"({"workspaceId":")" + ws_ + R"(","forgotten":true})");
  auto list = call(R"({"id":1,"method":"workspace/list","params":{}})").at("result").at("workspaces");
  ASSERT_EQ(list.size(), 1u);  // the runtime's own folder stays
  EXPECT_EQ(call(R"({"id":1,"method":"workspace/update","params":{"workspaceId":"ws_x"}})").at("error").at("message"),
            Json("unknown workspaceId"));
}

// Builds a diff of one removed line "old" followed by `lines` added lines "new0", "new1" and so
// on, so it has lines + 1 entries. The caller sets the thread id and, if wanted, the review id.
kelvo_api::plan_review::HunkRecord make_hunk(std::string id, std::string turn, std::string path, std::size_t lines) {
  kelvo_api::plan_review::HunkRecord h;
  h.id = std::move(id);
  h.turn_id = std::move(turn);
  h.path = std::move(path);
  h.new_start = 1;
  using K = kelvo_api::plan_review::HunkDiffLineKind;
  h.diff.push_back({K::Removed, "old", std::uint32_t{1}, std::nullopt});
  for (std::size_t i = 0; i < lines; ++i)
    h.diff.push_back({K::Added, "new" + std::to_string(i), std::nullopt, std::uint32_t(i + 1)});
  h.reverse_patch = "patch";
  return h;
}

TEST_F(WorkspaceMethodsTest, HunksListPageAndRollBack) {
  auto thread = new_thread();
  // Stamps the hunk with this thread and blocks until the event is emitted, so the requests that
  // follow can find it. The hunk is taken by value, which leaves the caller's copy alone.
  auto record = [&](kelvo_api::plan_review::HunkRecord h) {
    h.thread_id = thread;
    loop_.block_on(server_->runtime()->emit(kelvo_api::events::make_event<kelvo_api::events::EventKind::HunkRecorded>(
        {std::move(h), kelvo_base::DateTime::now_utc()})));
  };
  // 249 added lines and the removed one make 250, enough for two full pages of 100 and a last one
  // of 50.
  auto big = make_hunk("h1", "t1", "big.txt", 249);
  big.plan_review_id = "r1";
  record(big);
  record(make_hunk("h2", "t2", "f.txt", 1));
  write("f.txt", "keep\nnew0\n");

  auto hunk = [&](const std::string& method, const std::string& extra) {
    return call(R"({"id":1,"method":"hunk/)" + method + R"(","params":{"threadId":")" + thread + "\"" + extra + "}}");
  };
  EXPECT_EQ(hunk("list", "").at("result").at("hunks").size(), 2u);
  EXPECT_EQ(hunk("list", R"(,"turnId":"t2")").at("result").at("hunks").get_array()[0].at("id"), Json("h2"));
  EXPECT_EQ(hunk("list", R"(,"reviewId":"r1")").at("result").at("hunks").size(), 1u);
  // No limit is given, so the default page of 100 applies and covers entries 100 to 199. The next
  // page then starts at 200.
  auto page = hunk("read", R"(,"hunkId":"h1","offset":100)").at("result").at("page");
  EXPECT_EQ(page.at("lines").size(), 100u);
  EXPECT_EQ(page.at("nextOffset"), Json(200));
  // A null limit acts like a missing one. From 200 only 50 of the 250 entries remain, and a null
  // nextOffset marks the end.
  page = hunk("read", R"(,"hunkId":"h1","offset":200,"limit":null)").at("result").at("page");
  EXPECT_EQ(page.at("lines").size(), 50u);
  EXPECT_TRUE(page.at("nextOffset").is_null());
  EXPECT_EQ(hunk("read", R"(,"hunkId":"h1","limit":0)").at("result").at("page").at("lines").size(), 1u);
  // Reading an unknown hunk yields a null page, whereas rolling one back is an error, as checked
  // further down.
  EXPECT_TRUE(hunk("read", R"(,"hunkId":"none")").at("result").at("page").is_null());

  // A missing confirmation is reported inside the result, not as an error. The confirmed call
  // right after it succeeds on the same hunk.
  EXPECT_EQ(kelvo_base::to_json_string(hunk("rollback", R"(,"hunkId":"h2")").at("result")),
            R"({"rolledBack":false,"error":"rollback requires confirmation"})");
  EXPECT_EQ(kelvo_base::to_json_string(hunk("rollback", R"(,"hunkId":"h2","confirmed":true)").at("result")),
            R"({"rolledBack":true})");
  EXPECT_EQ(kelvo_base::read_file(dir_ / "work" / "f.txt"), "keep\nold\n");
  // The id is h"9 once parsed, and the message shows it quoted with the inner quote escaped again.
  auto missing = hunk("rollback", R"(,"hunkId":"h\"9")").at("error");
  EXPECT_EQ(missing.at("message"), Json(R"(unknown hunk "h\"9")"));

  // Both attempts were told on the thread: requested and completed each.
  auto events = loop_.block_on(server_->runtime()->load_thread(thread))->events;
  int requested = 0, completed = 0;
  for (const auto& e : events) {
    // Each comparison adds 0 or 1. The call for the unknown hunk leaves no events, so three calls
    // give only two of each kind.
    requested += e.event.variant() == kelvo_api::events::EventKind::HunkRollbackRequested;
    completed += e.event.variant() == kelvo_api::events::EventKind::HunkRollbackCompleted;
  }
  EXPECT_EQ(requested, 2);
  EXPECT_EQ(completed, 2);
  // A rollback changes the file but keeps the record, so both hunks are still listed.
  EXPECT_EQ(hunk("list", "").at("result").at("hunks").size(), 2u);
  EXPECT_EQ(call(R"({"id":1,"method":"hunk/list","params":{"threadId":"unknown"}})").at("result").at("hunks").size(),
            0u);
}

TEST_F(WorkspaceMethodsTest, FileSystemReads) {
  // "b" and "B" are two files only on a case-sensitive file system; elsewhere the listing below
  // would come out one short.
  write("dir/b", "");
  write("dir/B", "");
  write("dir/a", "");
  write("dir/a.txt", "hi");
  fs::create_symlink(dir_ / "work", dir_ / "work" / "dir" / "link");
  // The path goes through the JSON writer, so characters that need escaping survive. The other
  // helpers paste their text raw.
  auto fs_call = [&](const std::string& method, const std::string& path) {
    return call(R"({"id":1,"method":"fs/)" + method + R"(","params":{"path":)" +
                kelvo_base::to_json_string(Json(path)) + "}}");
  };
  EXPECT_EQ(fs_call("readFile", (dir_ / "work/dir/a.txt").string()).at("result").at("dataBase64"), Json("aGk="));
  EXPECT_EQ(fs_call("readFile", (dir_ / "work/dir/a").string()).at("result").at("dataBase64"), Json(""));
  EXPECT_EQ(fs_call("readFile", "dir/a").at("error").at("message"), Json("path must be absolute"));
  EXPECT_EQ(fs_call("readFile", "").at("error").at("message"), Json("path must be absolute"));
  // System failures use code -32000, and data.details repeats the message.
  auto missing = fs_call("readFile", (dir_ / "nope").string()).at("error");
  EXPECT_EQ(missing.at("code"), Json(-32000));
  EXPECT_EQ(missing.at("message"), Json("No such file or directory"));
  EXPECT_EQ(missing.at("data").at("details"), missing.at("message"));
  EXPECT_EQ(fs_call("readFile", "/dev/zero").at("error").at("code"), Json(-32000));  // never read endlessly
  EXPECT_EQ(fs_call("readFile", (dir_ / "work").string()).at("error").at("code"), Json(-32000));

  auto entries = fs_call("readDirectory", (dir_ / "work/dir").string()).at("result").at("entries");
  std::vector<std::string> names;
  for (const auto& e : entries.get_array()) names.push_back(e.at("fileName").get_string());
  // Names are in byte order, capitals first, with no grouping of folders before files as
  // workspace/files/children does.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.txt", "b", "link"}));
  // The link points to a folder but is described as itself, so it is neither a directory nor a
  // file.
  EXPECT_EQ(entries.get_array()[4].at("isDirectory"), Json(false));
  EXPECT_EQ(entries.get_array()[4].at("isFile"), Json(false));
}

}  // namespace
}  // namespace kelvo_app_server::testing
