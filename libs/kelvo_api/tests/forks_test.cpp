#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/forks.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::forks {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

template <class T>
std::string read_error(const char* text) {
  try {
    (void)from_json_text<T>(text);
  } catch (const kelvo_base::JsonError& e) {
    return e.what();
  }
  return "";
}

constexpr const char* kMinimalFork =
    R"({"id":"f1","providerId":"git-worktree","sourceWorkspace":"/src","workspace":"/forks/f1",)"
    R"("status":"active","provenance":{"createdAt":"2024-05-01T10:00:00Z"}})";

TEST(WorkspaceFork, AbsentOwnershipAndProvenanceIdsAreLeftOut) {
  WorkspaceFork fork = from_json_text<WorkspaceFork>(kMinimalFork);
  EXPECT_EQ(fork.cleanup, ForkCleanupPolicy::Explicit);
  EXPECT_TRUE(fork.metadata.is_null());
  EXPECT_EQ(to_json_string(fork),
            R"({"id":"f1","providerId":"git-worktree","sourceWorkspace":"/src","workspace":"/forks/f1",)"
            R"("status":"active","provenance":{"createdAt":"2024-05-01T10:00:00Z"},"cleanup":"explicit",)"
            R"("metadata":null})");

  fork.ownership = ForkOwnership{std::nullopt, "t-owner"};
  fork.provenance.branch = "kelvo/fork";
  fork.provenance.source_commit = "abc123";
  fork.status = ForkStatus::Missing;
  fork.cleanup = ForkCleanupPolicy::AutoOnTaskExit;
  fork.metadata = kelvo_base::Json{{"baseDir", "/tmp"}};
  const std::string written = to_json_string(fork);
  EXPECT_EQ(written,
            R"({"id":"f1","ownership":{"ownerThreadId":"t-owner"},"providerId":"git-worktree",)"
            R"("sourceWorkspace":"/src","workspace":"/forks/f1","status":"missing",)"
            R"("provenance":{"branch":"kelvo/fork","sourceCommit":"abc123","createdAt":"2024-05-01T10:00:00Z"},)"
            R"("cleanup":"auto_on_task_exit","metadata":{"baseDir":"/tmp"}})");
  EXPECT_EQ(from_json_text<WorkspaceFork>(written), fork);
}

TEST(WorkspaceFork, ReaderRefusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"no status", R"({"id":"f","providerId":"p","sourceWorkspace":"/s","workspace":"/w","provenance":{"createdAt":"2024-05-01T10:00:00Z"}})",
       "missing field `status`"},
      {"no provenance", R"({"id":"f","providerId":"p","sourceWorkspace":"/s","workspace":"/w","status":"active"})",
       "missing field `provenance`"},
      {"provenance without time", R"({"id":"f","providerId":"p","sourceWorkspace":"/s","workspace":"/w","status":"active","provenance":{}})",
       "missing field `createdAt`"},
      {"unknown status", R"({"id":"f","providerId":"p","sourceWorkspace":"/s","workspace":"/w","status":"Active","provenance":{"createdAt":"2024-05-01T10:00:00Z"}})",
       "unknown variant `Active`, expected one of `active`, `removed`, `missing`"},
      {"unknown cleanup", R"({"id":"f","providerId":"p","sourceWorkspace":"/s","workspace":"/w","status":"active","cleanup":"auto","provenance":{"createdAt":"2024-05-01T10:00:00Z"}})",
       "unknown variant `auto`, expected `explicit` or `auto_on_task_exit`"},
      {"no id", R"({"providerId":"p","sourceWorkspace":"/s","workspace":"/w","status":"active","provenance":{"createdAt":"2024-05-01T10:00:00Z"}})",
       "missing field `id`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<WorkspaceFork>(c.text), c.error) << c.name;
}

TEST(WorkspaceFork, PathThatIsNotUtf8CannotBeWritten) {
  WorkspaceFork fork = from_json_text<WorkspaceFork>(kMinimalFork);
  fork.workspace = "/forks/\xff";
  EXPECT_THROW((void)to_json_string(fork), kelvo_base::JsonError);
}

}  // namespace
}  // namespace kelvo_api::forks
