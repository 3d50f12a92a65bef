/*
 * Exercises what a tool call leaves behind: text capped by lines and characters, artifact
 * references for long output, error kinds read from a chain of causes, a lease that limits
 * execution in time, previews of file changes and the plan review of a blocked patch. The preview
 * cases work on real files under a root of their own, because links, pipes and file sizes decide
 * the outcome. The other cases use literal input, with a local variable as the clock for the
 * lease.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "kelvo_base/error.hpp"
#include "kelvo_base/shared_parse.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/tool_calls/execution_lease.hpp"
#include "kelvo_core/tool_calls/output_limits.hpp"
#include "kelvo_core/tool_calls/plan_review.hpp"
#include "kelvo_core/tool_calls/results.hpp"
#include "kelvo_edit_core/file_limit.hpp"

namespace kelvo_core::tool_calls {
namespace {

using kelvo_base::Json;

std::string lines(std::size_t n, std::string_view end = "\n") {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) out += "line " + std::to_string(i) + std::string(end);
  return out;
}

TEST(CapToolOutputLines, KeepsTwoHundredLinesAndNotesTheRest) {
  EXPECT_EQ(cap_tool_output_lines(lines(200)), lines(200));
  const std::string capped = cap_tool_output_lines(lines(201, "\r\n"));
  EXPECT_EQ(capped, lines(200) + "[tool output truncated after 200 lines; 1 more lines omitted. " +
                        std::string(kContinuationNote) + "]");
}

TEST(CapToolOutputLines, CutsLongTextInTheMiddleAtCharacterBoundaries) {
  const std::string capped = cap_tool_output_lines(std::string(30000, 'x'));
  EXPECT_TRUE(capped.starts_with("Total output lines: 1\n\nxxx"));
  EXPECT_EQ(kelvo_base::char_count(capped), 20000u);
  // The header "Total output lines: 1" and its blank line take 23 characters, so 30023 have to fit
  // into 20000, and the marker reports the difference, 10023. That count leaves out the text
  // displaced by the marker itself, while the 20000 of the result includes both header and marker.
  EXPECT_NE(capped.find("[tool output truncated; 10023 chars omitted. "), std::string::npos);

  // The budget counts characters, not bytes: the two-byte é at the very end counts as one and has
  // to come through whole.
  const std::string wide = truncate_middle_chars(std::string(20000, 'x') + std::string(5000, 'y') + "é", 1000);
  EXPECT_TRUE(kelvo_base::is_valid_utf8(wide));
  EXPECT_EQ(kelvo_base::char_count(wide), 1000u);
  EXPECT_TRUE(wide.ends_with("yé"));
  // A budget below the marker's own size keeps the marker's start only.
  EXPECT_EQ(truncate_middle_chars(std::string(100, 'x'), 10), "\n[tool out");
}

TEST(ArtifactBackedToolOutput, PointsAtTheArtifact) {
  const std::string reference = artifact_reference("tool_output", "", 3, 12, "a1");
  EXPECT_EQ(reference,
            "[artifact: tool_output content lines=3 bytes=12 id=a1]\nUse read_artifact, grep_artifact, or "
            "tail_artifact with artifact_id \"a1\" to inspect more.");
  EXPECT_EQ(artifact_backed_tool_output("a\nb\n", reference, "shell"),
            "Tool output was stored in a local context artifact because it exceeded inline limits.\nLabel: shell\n"
            "Total output lines: 2\nTotal output bytes: 4\n\n" +
                reference + "\n\nInline excerpt:\na\nb\n");
  EXPECT_FALSE(exceeds_inline_limits(std::string(200, '\n')));
  EXPECT_TRUE(exceeds_inline_limits(std::string(201, '\n')));
  EXPECT_TRUE(exceeds_inline_limits(std::string(20001, 'x')));
}

TEST(ToolErrorKind, TheFirstOperatingSystemErrorDecides) {
  auto of = [](auto error) { return tool_error_kind(std::make_exception_ptr(error)); };
  EXPECT_EQ(of(std::system_error(ENOENT, std::generic_category())), "not_found");
  EXPECT_EQ(of(kelvo_base::Error("Permission denied (os error 13)").context("while reading a.txt")),
            "permission_denied");
  // context() wraps the earlier message, so from the outside the chain reads: fetch failed, os
  // error 111, os error 2. The search stops at 111, which gives the general kind, and the inner 2
  // must not turn the result into not_found.
  EXPECT_EQ(of(kelvo_base::Error("No such file or directory (os error 2)")
                   .context("Connection refused (os error 111)")
                   .context("fetch failed")),
            "tool_execution_failed");
  EXPECT_EQ(of(kelvo_base::Error("bad input")), "tool_execution_failed");

  kelvo_api::tools::ToolCall call;
  call.id = "c1";
  call.name = "read_file";
  // The kind comes from the wrapped cause, while output and the message in data carry only the
  // outermost text.
  auto failed = tool_failure_result(
      call, std::make_exception_ptr(kelvo_base::Error("Permission denied (os error 13)").context("cannot read a.txt")));
  EXPECT_EQ(failed.output, "cannot read a.txt");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.data,
            (Json{{"error", Json{{"kind", "permission_denied"}, {"message", "cannot read a.txt"}}}}));
}

TEST(MetadataReaders, SkipWhatDoesNotFit) {
  const Json mixed = Json::array({"a", 1, "b"});
  EXPECT_EQ(json_string_array(&mixed), (std::vector<std::string>{"a", "b"}));
  const Json text = "a";
  EXPECT_TRUE(json_string_array(&text).empty());
  EXPECT_TRUE(json_string_array(nullptr).empty());
  EXPECT_EQ(subagent_error_kind(Json{{"error", Json{{"kind", 3}}}}), "subagent_failed");
  EXPECT_EQ(subagent_error_kind(Json{{"error", Json{{"kind", "timeout"}}}}), "timeout");
}

TEST(RuntimeExecutionLease, LiveOnlyStrictlyBeforeItsExpiry) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  // The clock captures now by reference, so changing the local variable moves the lease's time
  // without any waiting.
  auto lease = RuntimeExecutionLease::create([&now] { return now; });
  EXPECT_THROW(lease->enter(), kelvo_base::Error);
  EXPECT_EQ(lease->in_flight(), 0u);

  lease->set_expiry(now + std::chrono::seconds(5));
  {
    auto guard = lease->enter();
    EXPECT_EQ(lease->in_flight(), 1u);
  }
  EXPECT_EQ(lease->in_flight(), 0u);

  now += std::chrono::seconds(5);  // expiry equal to now: not live, and cleared for good
  try {
    lease->require_live();
    FAIL() << "lease still live";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "runtime execution lease expired or revoked");
  }
  // The time is now 101 s, before the expiry of 105 s, yet the lease stays dead: the failed check
  // at 105 s has dropped the expiry, so a clock that moves back cannot revive it.
  now -= std::chrono::seconds(4);
  EXPECT_THROW(lease->require_live(), kelvo_base::Error);
}

TEST(NativeToolUsesRemoteWorkspace, NamesAreExact) {
  // The underscore is part of the match: the bare cua_ counts, while cua does not. Letter case
  // matters as well.
  for (const char* name : {"read_file", "exec_command", "cua_click", "cua_"}) {
    EXPECT_TRUE(native_tool_uses_remote_workspace(name)) << name;
  }
  for (const char* name : {"cua", "READ_FILE", "update_plan", "spawn_agent"}) {
    EXPECT_FALSE(native_tool_uses_remote_workspace(name)) << name;
  }
}

class FileChangePreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kelvo-preview-" + std::to_string(::getpid()) + "-" +
             std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "src");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(root_ / "src" / "a.txt") << "one two one";
  }
  // remove_all deletes a symbolic link itself and does not follow it, so targets outside the root
  // stay in place.
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::optional<kelvo_api::events::workspace_events::FileChangePreviewReady> preview(std::string name, Json arguments) {
    kelvo_api::tools::ToolCall call;
    call.id = "c1";
    call.name = std::move(name);
    call.arguments = std::move(arguments);
    return file_change_preview(call, root_.string());
  }

  std::filesystem::path root_;
};

TEST_F(FileChangePreviewTest, ShowsBeforeAndAfter) {
  auto created = preview("write_file", Json{{"path", "new.txt"}, {"content", "hi"}});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->change_type, "create");
  EXPECT_FALSE(created->before);
  EXPECT_EQ(created->after.str(), "hi");

  auto edited = preview("edit", Json{{"path", "src/../src/a.txt"}, {"old_string", "one"}, {"new_string", "1"}});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->path, "src/../src/a.txt");
  EXPECT_EQ(edited->change_type, "modify");
  EXPECT_EQ(edited->before, "one two one");
  EXPECT_EQ(edited->after.str(), "1 two one");

  // Each edit works on the result of the one before: "one two one" becomes "one 2 one", then
  // replacing "one 2" gives "x one". This also shows that the edit preview above wrote nothing to
  // disk, since "1 two one" would never come to hold "one 2".
  auto chained = preview("multi_edit", Json{{"path", "src/a.txt"},
                                            {"edits", Json::array({Json{{"old_string", "two"}, {"new_string", "2"}},
                                                                   Json{{"old_string", "one 2"}, {"new_string", "x"}}})}});
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->after.str(), "x one");
  EXPECT_FALSE(preview("edit", Json{{"path", "src/a.txt"}, {"old_string", "zzz"}, {"new_string", "1"}}));
}

// A whole file's content is held in the call's own tree, the one its thread
// item reads too, not copied; a call whose arguments are replaced (a hook's
// rewrite) gets a preview of its own, and the model's tree, the item and the
// earlier preview keep the model's bytes.
TEST_F(FileChangePreviewTest, AWholeFileSharesTheCallsTreeAndAReplacedCallGetsItsOwn) {
  const std::string content(70 * 1024, 'x');
  const kelvo_base::SharedText model(kelvo_base::to_json_string(Json{{"path", "new.txt"}, {"content", content}}));
  // Parsing the same SharedText twice is expected to give one tree; the identity check below
  // confirms it before any content is compared.
  const auto item = kelvo_base::shared_parse(model);
  const std::string& item_content = item->at("content").get_string();

  kelvo_api::tools::ToolCall call;
  call.id = "c1";
  call.name = "write_file";
  call.arguments = kelvo_base::SharedJson(kelvo_base::shared_parse(model));
  call.raw_arguments = model;
  ASSERT_EQ(call.arguments.identity(), item.get());
  const auto shared = file_change_preview(call, root_.string());
  ASSERT_TRUE(shared);
  // Equal addresses, not just equal text, show that the preview holds the string inside the tree
  // and no copy of it.
  EXPECT_EQ(shared->after.str().data(), item_content.data());
  EXPECT_EQ(shared->after.str(), content);

  const std::string other(70 * 1024, 'y');
  call.arguments = Json{{"path", "new.txt"}, {"content", other}};
  call.raw_arguments = kelvo_base::SharedText(kelvo_base::to_json_string(call.arguments.get()));
  const auto replaced = file_change_preview(call, root_.string());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->after.str(), other);
  EXPECT_NE(replaced->after.str().data(), item_content.data());
  EXPECT_EQ(item->at("content"), Json(content));
  EXPECT_EQ(shared->after.str(), content);
}

TEST_F(FileChangePreviewTest, NeverReadsOutsideTheRoot) {
  EXPECT_FALSE(preview("write_file", Json{{"path", "../escape.txt"}, {"content", "x"}}));
  // The target is a sibling of the root, named after it so that parallel runs do not collide.
  // TearDown clears only the root, so the test removes this file itself.
  const auto outside = root_.parent_path() / (root_.filename().string() + "-outside.txt");
  std::ofstream(outside) << "secret";
  std::filesystem::create_symlink(outside, root_ / "link.txt");
  EXPECT_FALSE(preview("write_file", Json{{"path", "link.txt"}, {"content", "x"}}));
  std::filesystem::remove(outside);
}

// The preview reads the file on the turn's worker before the tool's own
// checks: what the tool refuses to load (a FIFO, a device, a file past the
// bound) gives no preview, and is never waited on or read whole.
TEST_F(FileChangePreviewTest, LoadsNothingTheFileToolsRefuse) {
  // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never reaches an end,
  // so either would hang a reader that does not look at the file type first.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", root_ / "zero");
  { std::ofstream(root_ / "huge.img"); }
  std::filesystem::resize_file(root_ / "huge.img", kelvo_edit_core::kMaxToolFileBytes + 1);
  // A read stuck on the FIFO is let go by a writer, so that a fault fails
  // the test instead of stopping it.
  std::atomic<bool> done{false};
  // Waits at most 200 x 50 ms, about 10 seconds, before stepping in. Until the join the test uses
  // EXPECT and not ASSERT: an early return would destroy a joinable thread and end the process.
  std::thread guard([&] {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) {
      // O_NONBLOCK makes the open fail at once when nobody reads, so the guard cannot hang here
      // itself. Closing the write end gives a blocked reader its end of file.
      const int fd = ::open((root_ / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  });
  for (const char* name : {"pipe", "zero", "huge.img"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(preview("edit", Json{{"path", name}, {"old_string", "x"}, {"new_string", "y"}}));
    EXPECT_FALSE(preview("write_file", Json{{"path", name}, {"content", "y"}}));
    EXPECT_FALSE(preview("multi_edit", Json{{"path", name},
                                            {"edits", Json::array({Json{{"old_string", "x"}, {"new_string", "y"}}})}}));
  }
  // Set before the join, so that the guard leaves at its next wake-up instead of sitting out the
  // 10 seconds.
  done = true;
  guard.join();
  // A file at the bound is still shown.
  std::filesystem::resize_file(root_ / "huge.img", kelvo_edit_core::kMaxToolFileBytes);
  auto whole = preview("write_file", Json{{"path", "huge.img"}, {"content", "y"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->change_type, "modify");
  EXPECT_EQ(whole->before->size(), kelvo_edit_core::kMaxToolFileBytes);
}

TEST(PlanReviewForBlockedTool, NamesThePatchTarget) {
  kelvo_api::tools::ToolCall call;
  call.id = "c9";
  call.name = "apply_patch";
  // The header line has a doubled space, a trailing space and a CR; the title is expected to show
  // src/a.rs without them.
  call.arguments = Json{{"patch", "*** Begin Patch\r\n*** Update File:  src/a.rs \r\n@@\n*** End Patch"}};
  constexpr auto kPatch = kelvo_api::tools::ToolEffect::ChangesFiles;  // as apply_patch declares
  auto review = plan_review_for_blocked_tool("t", "u", call, kPatch, kelvo_api::policy_mode::PolicyMode::Plan);
  ASSERT_TRUE(review);
  EXPECT_EQ(review->review.id, "c9-plan-review");
  EXPECT_EQ(review->review.title, "Review apply_patch before editing src/a.rs");
  EXPECT_EQ(review->review.markdown, "- Review apply_patch before editing src/a.rs");
  ASSERT_EQ(review->review.steps.size(), 1u);
  EXPECT_EQ(review->review.steps[0].id, "c9-step-1");

  call.arguments = Json{{"patch", "nothing"}};
  EXPECT_EQ(plan_review_for_blocked_tool("t", "u", call, kPatch, kelvo_api::policy_mode::PolicyMode::Plan)->review.title,
            "Review apply_patch before editing workspace");
  // The same patch in Default mode gives no review, and neither does a command in Plan mode.
  EXPECT_FALSE(plan_review_for_blocked_tool("t", "u", call, kPatch, kelvo_api::policy_mode::PolicyMode::Default));
  call.name = "shell";
  EXPECT_FALSE(plan_review_for_blocked_tool("t", "u", call, kelvo_api::tools::ToolEffect::RunsCommands,
                                            kelvo_api::policy_mode::PolicyMode::Plan));
}

}  // namespace
}  // namespace kelvo_core::tool_calls
