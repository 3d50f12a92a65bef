#include "kelvo_dynamic_workflows/store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/file_limit.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_dynamic_workflows/approval.hpp"
#include "kelvo_dynamic_workflows/script.hpp"

namespace kelvo_dynamic_workflows::store {
namespace {

namespace fs = std::filesystem;
using script::WorkflowRuntimeError;
using script::WorkflowRuntimeErrorKind;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

WorkflowCachedAgentResult cached(std::string agent, std::string message, std::optional<std::string> model = {}) {
  WorkflowCachedAgentResult r;
  r.key = {"run-1", "phase", std::move(agent), "hash", std::move(model), {"read_file", "grep"}};
  r.result.thread_id = "t";
  r.result.turn_id = "u";
  r.result.agent_type = "explore";
  r.result.final_message = std::move(message);
  r.completed_at = kelvo_base::parse_rfc3339("2026-01-02T03:04:05Z");
  return r;
}

std::string store_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const WorkflowRuntimeError& error) {
    EXPECT_EQ(error.kind(), WorkflowRuntimeErrorKind::Store);
    return error.what();
  }
  return "<no error>";
}

class Store : public ::testing::Test {
 protected:
  kelvo_base::testing::TempDir scratch_;
  WorkflowCheckpointStore store_{scratch_.path()};
  fs::path checkpoints() const { return scratch_.path() / "dynamic-workflows/runs/run-1/checkpoints.jsonl"; }
};

TEST_F(Store, CheckpointsAppendAsLinesAndReadBackInOrder) {
  EXPECT_TRUE(store_.read_checkpoints("run-1").empty());
  EXPECT_FALSE(fs::exists(scratch_.path() / "dynamic-workflows"));
  store_.append_checkpoint("run-1", {"a", kelvo_base::Json{{"n", 1}}, 7});
  store_.append_checkpoint("run-1", {"a", nullptr, 4});
  EXPECT_EQ(slurp(checkpoints()), "{\"key\":\"a\",\"value\":{\"n\":1},\"byteCount\":7}\n"
                                  "{\"key\":\"a\",\"value\":null,\"byteCount\":4}\n");
  std::ofstream(checkpoints(), std::ios::app) << "\n   \n";
  auto read = store_.read_checkpoints("run-1");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].byte_count, 4u);
}

// The agent results hold final messages: new logs and run folders are the
// owner's only, whatever the umask; what exists keeps its mode.
TEST_F(Store, NewLogsAndRunFoldersArePrivate) {
  const auto mode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const mode_t umask_before = ::umask(0);
  store_.append_checkpoint("run-1", {"a", 1, 1});
  store_.append_agent_result("run-1", cached("agent-a", "secret"));
  fs::create_directories(scratch_.path() / "dynamic-workflows/runs/run-2");
  fs::permissions(scratch_.path() / "dynamic-workflows/runs/run-2", fs::perms(0755));
  const fs::path kept = scratch_.path() / "dynamic-workflows/runs/run-2/agent-results.jsonl";
  std::ofstream(kept).flush();
  fs::permissions(kept, fs::perms(0640));
  store_.append_agent_result("run-2", cached("agent-a", "secret"));
  ::umask(umask_before);
  const fs::path run = scratch_.path() / "dynamic-workflows/runs/run-1";
  EXPECT_EQ(mode(run), 0700u);
  EXPECT_EQ(mode(run / "checkpoints.jsonl"), 0600u);
  EXPECT_EQ(mode(run / "agent-results.jsonl"), 0600u);
  EXPECT_EQ(mode(kept.parent_path()), 0755u);
  EXPECT_EQ(mode(kept), 0640u);
  EXPECT_EQ(store_.read_agent_results("run-2").size(), 1u);
}

TEST_F(Store, ACutShortLastLineIsSkippedAndRepairedButGarbageInsideFails) {
  store_.append_checkpoint("run-1", {"a", 1, 1});
  std::ofstream(checkpoints(), std::ios::app) << "{\"key\":\"b\",\"val";
  ASSERT_EQ(store_.read_checkpoints("run-1").size(), 1u);
  // The next append starts on a clean line instead of gluing onto the piece.
  store_.append_checkpoint("run-1", {"c", 3, 1});
  auto read = store_.read_checkpoints("run-1");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].key, "c");

  std::ofstream(checkpoints(), std::ios::app) << "not json\n";
  EXPECT_EQ(store_error([&] { store_.read_checkpoints("run-1"); }).rfind("invalid checkpoint record: ", 0), 0u);
}

// A record cut short by a real short write (a file size limit, a full disk
// alike) fails its append, leaves the log as it was and costs no record
// written before it or after.
TEST_F(Store, AShortWriteLosesNoOtherRecord) {
  store_.append_checkpoint("run-1", {"a", 1, 1});
  const std::string before = slurp(checkpoints());
  EXPECT_NE(kelvo_base::testing::error_past_file_size(before.size() + 5,
                                                       [&] { store_.append_checkpoint("run-1", {"b", 2, 1}); }),
            "");
  EXPECT_EQ(slurp(checkpoints()), before);
  ASSERT_EQ(store_.read_checkpoints("run-1").size(), 1u);
  store_.append_checkpoint("run-1", {"c", 3, 1});
  auto read = store_.read_checkpoints("run-1");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].key, "a");
  EXPECT_EQ(read[1].key, "c");
}

// Whether a lock request on the file with `inode` waits (a "->" line in
// /proc/locks).
bool lock_waits_on(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string needle = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) return true;
  }
  return false;
}

void write_text(int fd, const std::string& text) {
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Runs `writer` on a thread while this one holds the lock of the log at
// `path` and has written `head` to it, and `meanwhile` once the writer waits
// for the lock (or has ended without waiting), before letting go.
void while_held(const fs::path& path, const std::string& head, const std::function<void(int fd)>& meanwhile,
                const std::function<void()>& writer) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  write_text(fd, head);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  std::atomic<bool> done{false};
  std::thread thread([&] {
    writer();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && !lock_waits_on(st.st_ino) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  meanwhile(fd);
  ::close(fd);
  thread.join();
}

// Writers of one log take turns: an append never cuts back a record still
// being written, nor lands in a log being replaced, and a rewrite keeps
// what was appended before it took its turn.
TEST_F(Store, WritersOfALogTakeTurns) {
  store_.append_checkpoint("run-1", {"a", 1, 1});
  while_held(checkpoints(), R"({"key":"b","value":2,)", [](int fd) { write_text(fd, "\"byteCount\":1}\n"); },
             [&] { store_.append_checkpoint("run-1", {"c", 3, 1}); });
  std::vector<std::string> keys;
  for (const auto& checkpoint : store_.read_checkpoints("run-1")) keys.push_back(checkpoint.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));

  const fs::path results = scratch_.path() / "dynamic-workflows/runs/run-1/agent-results.jsonl";
  const auto agents = [&] {
    std::vector<std::string> ids;
    for (const auto& result : store_.read_agent_results("run-1")) ids.push_back(result.key.agent_id);
    return ids;
  };
  store_.append_agent_result("run-1", cached("a1", "one"));
  store_.append_agent_result("run-1", cached("a2", "two"));
  // Replaced (as a rewrite does) while an append waits on the old file.
  while_held(results, "", [&](int) { kelvo_base::write_file_atomic(results, slurp(results)); },
             [&] { store_.append_agent_result("run-1", cached("a3", "three")); });
  EXPECT_EQ(agents(), (std::vector<std::string>{"a1", "a2", "a3"}));
  // Appended while a rewrite waits for its turn.
  const std::string late = kelvo_base::to_json_string(cached("a4", "four")) + "\n";
  while_held(results, "", [&](int fd) { write_text(fd, late); },
             [&] { EXPECT_EQ(store_.invalidate_agent_results("run-1", "a1"), 1u); });
  EXPECT_EQ(agents(), (std::vector<std::string>{"a2", "a3", "a4"}));
}

TEST_F(Store, CachedResultsMatchOnTheWholeKeyAndTheNewestWins) {
  store_.append_agent_result("run-1", cached("a1", "first"));
  store_.append_agent_result("run-1", cached("a1", "second"));
  store_.append_agent_result("run-1", cached("a2", "modelled", "gpt"));
  auto found = store_.find_agent_result("run-1", cached("a1", "").key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->result.final_message, "second");
  EXPECT_EQ(found->completed_at, kelvo_base::parse_rfc3339("2026-01-02T03:04:05Z"));
  EXPECT_FALSE(store_.find_agent_result("run-1", cached("a2", "").key));  // absent model is not "gpt"
  auto reordered = cached("a1", "").key;
  reordered.tool_scope = {"grep", "read_file"};
  EXPECT_FALSE(store_.find_agent_result("run-1", reordered));

  EXPECT_EQ(store_.invalidate_agent_results("run-1", "a1"), 2u);
  auto left = store_.read_agent_results("run-1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key.agent_id, "a2");
  EXPECT_EQ(store_.invalidate_agent_results("run-2", "a1"), 0u);
}

TEST_F(Store, RunIdsMustBeOnePlainPathComponent) {
  for (const char* bad : {"", ".", "..", "../escape", "a/b"}) {
    EXPECT_EQ(store_error([&] { store_.append_checkpoint(bad, {"k", 1, 1}); }).rfind("invalid workflow run id ", 0), 0u)
        << bad;
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / "escape"));
}

TEST(WorkflowScriptHash, IsTheSha256OfTheBytes) {
  EXPECT_EQ(approval::workflow_script_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(approval::workflow_script_hash("a"), approval::workflow_script_hash("a\n"));
}

}  // namespace
}  // namespace kelvo_dynamic_workflows::store
