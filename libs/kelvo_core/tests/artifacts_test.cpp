/*
 * Runs the artifact store against a temporary directory on the real disk and compares the records
 * it returns with the files it leaves there. The fixture owns a root folder and a store over it,
 * and its helper creates the artifacts that the tests then append to, page through, search, list
 * or delete by thread and id. The failure tests also check what stays behind: the old bytes after
 * a refused append, no file after a failed stream, and an untouched target when a content file has
 * become a link. The path and line-splitting helpers are tested without touching the disk.
 */
#include "kelvo_core/context_artifacts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/file_limit.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/tests/error_text.hpp"

namespace kelvo_core::context_artifacts {
namespace {

using kelvo_api::artifacts::ContextArtifactKind;
using kelvo_api::artifacts::NewContextArtifact;
using kelvo_core::testing::error_of;

// GoogleTest builds a new fixture object for each test, so no test sees artifacts made by another.
class ArtifactsTest : public ::testing::Test {
 protected:
  ArtifactsTest() : root_(std::filesystem::temp_directory_path() / ("kelvo-artifacts-" + kelvo_base::new_uuid_v4())) {
    std::filesystem::create_directories(root_);
  }
  ~ArtifactsTest() override {
    // The error_code overload reports failure without throwing a filesystem error; an exception
    // leaving this destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Puts the content under the fixed turn "turn-1", which is why tests can spell out paths such as
  // thread-1/turn-1. The kind set here is the one the metadata test expects to read back as
  // "command_stdout".
  kelvo_api::artifacts::ContextArtifact create(std::string content, std::string thread = "thread-1") {
    NewContextArtifact request;
    request.thread_id = std::move(thread);
    request.turn_id = "turn-1";
    request.content = std::move(content);
    request.kind = ContextArtifactKind::CommandStdout;
    return store_.create_artifact(request);
  }
  // Every line ends with a line feed, and a final line feed opens no further line, so lines(3)
  // counts as three lines, not four.
  static std::string lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
  }

  // Must stay declared before store_, because members are initialised in declaration order and
  // store_ is built from this path.
  std::filesystem::path root_;
  ContextArtifactStore store_{root_, false};
};

TEST(ArtifactHelpersTest, FolderNamesAndLines) {
  EXPECT_EQ(safe_component("a/b c"), "a_b_c");
  EXPECT_EQ(safe_component("t.1-x_y"), "t.1-x_y");
  // The accented letter takes two bytes in UTF-8 but gives one underscore, so replacement goes by
  // character and not by byte.
  EXPECT_EQ(safe_component("\u00e9t\u00e9"), "_t_");
  EXPECT_EQ(content_lines("").size(), 0u);
  EXPECT_EQ(content_lines("one").size(), 1u);
  EXPECT_EQ(content_lines("one\n").size(), 1u);
  // CRLF counts as one line end, an empty line in the middle is kept, and a last line without a
  // line feed still counts.
  EXPECT_EQ(content_lines("a\r\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  // The count agrees with the lines, invalid UTF-8 (a lead byte right before
  // a line feed) included.
  for (const std::string text : {"", "\n", "one", "one\n", "a\r\n\nb", "\n\n", "x\xE2\n\xF0\x9F", "\xC3\n"}) {
    EXPECT_EQ(content_line_count(text), content_lines(text).size()) << text;
  }
  // The flag puts an "artifacts" folder between thread and turn. The slash in the thread name is
  // replaced first, so it adds no extra directory level.
  EXPECT_EQ(ContextArtifactStore("/r", true).turn_dir("a/b c", "t.1"), std::filesystem::path("/r/a_b_c/artifacts/t.1"));
  EXPECT_EQ(ContextArtifactStore("/r", false).turn_dir("a/b c", "t.1"), std::filesystem::path("/r/a_b_c/t.1"));
}

TEST_F(ArtifactsTest, CreateAppendAndMetadata) {
  auto artifact = create("a\nb\n");
  EXPECT_EQ(artifact.id.size(), 45u);
  EXPECT_EQ(artifact.byte_count, 4u);
  EXPECT_EQ(artifact.line_count, 2u);
  // The old content ends in a line feed, so "c" starts a third line: 4 + 1 = 5 bytes and 2 + 1 = 3
  // lines.
  artifact = store_.append_artifact("thread-1", artifact.id, "c");
  EXPECT_EQ(artifact.byte_count, 5u);
  EXPECT_EQ(artifact.line_count, 3u);
  EXPECT_EQ(kelvo_base::read_file(artifact.store_path), "a\nb\nc");
  const std::string metadata = kelvo_base::read_file(root_ / "thread-1" / "turn-1" / (artifact.id + ".json"));
  // A match at position 0 means the file starts with this text, which fixes the key order and the
  // indentation as well as the values.
  EXPECT_EQ(metadata.rfind("{\n  \"id\": \"" + artifact.id + "\",\n  \"kind\": \"command_stdout\"", 0), 0u);
  // The request set no source tool, and the key is then left out rather than written as null.
  EXPECT_EQ(metadata.find("sourceToolId"), std::string::npos);

  // The id exists but under another thread, and that gets a different error from an id nobody has.
  EXPECT_EQ(error_of([&] { store_.append_artifact("thread-2", artifact.id, "x"); }),
            "artifact " + artifact.id + " does not belong to thread thread-2");
  EXPECT_EQ(error_of([&] { store_.get("artifact-missing"); }), "unknown artifact artifact-missing");
}

// An append refused part-way (a full disk) adds none of its text, and the
// next one lands right after the old content.
TEST_F(ArtifactsTest, AFailedAppendAddsNothing) {
  const auto artifact = create("a\nb\n");
  // The limit is 4 + 3 = 7 bytes, so three of the ten new bytes could land before the write fails;
  // they must be gone again afterwards.
  const std::string error = kelvo_base::testing::error_past_file_size(
      artifact.byte_count + 3, [&] { store_.append_artifact("thread-1", artifact.id, "0123456789"); });
  EXPECT_EQ(error.rfind("failed to write " + artifact.store_path + ": ", 0), 0u) << error;
  EXPECT_EQ(kelvo_base::read_file(artifact.store_path), "a\nb\n");
  EXPECT_EQ(store_.get(artifact.id).byte_count, 4u);
  EXPECT_EQ(store_.append_artifact("thread-1", artifact.id, "c").byte_count, 5u);
  EXPECT_EQ(kelvo_base::read_file(artifact.store_path), "a\nb\nc");
}

// Content handed in pieces is stored and counted as the same content whole;
// a writer that fails leaves no content file behind.
TEST_F(ArtifactsTest, StreamedContentCountsAsWholeAndAFailedWriteLeavesNoFile) {
  // The pieces split text at awkward places: a line feed on its own, empty pieces, and a line cut
  // in two. {"one", " line"} must count as one line, and {} and {"", ""} both as none.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"", ""}, {"a"}, {"a\n"}, {"a", "\n", "b"}, {"x\n", "", "y\n\n"}, {"one", " line"}};
  for (const auto& pieces : cases) {
    std::string whole;
    for (const auto& piece : pieces) whole += piece;
    NewContextArtifact request;
    request.thread_id = "thread-1";
    request.turn_id = "turn-1";
    // Streaming must take its bytes from the sink; if this field were stored, the comparison with
    // the whole text would fail.
    request.content = "ignored";
    const auto streamed = store_.create_artifact_streamed(request, [&](const auto& sink) {
      for (const auto& piece : pieces) sink(piece);
    });
    const auto created = create(whole);
    EXPECT_EQ(streamed.byte_count, created.byte_count) << whole;
    EXPECT_EQ(streamed.line_count, created.line_count) << whole;
    EXPECT_EQ(kelvo_base::read_file(streamed.store_path), whole);
  }
  NewContextArtifact failing;
  failing.thread_id = "thread-2";
  failing.turn_id = "turn-1";
  // The writer throws after handing over some text, and its own message must come through
  // unchanged.
  EXPECT_EQ(error_of([&] {
              store_.create_artifact_streamed(failing, [](const auto& sink) {
                sink("partial");
                throw kelvo_base::Error("writer failed");
              });
            }),
            "writer failed");
  EXPECT_TRUE(store_.list_artifacts("thread-2").empty());
  // is_empty throws on a missing path, so this also requires the turn folder itself to remain.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "thread-2" / "turn-1"));
}

TEST_F(ArtifactsTest, PagedViews) {
  const auto big = create(lines(500));
  auto first = store_.read_artifact("thread-1", big.id, 0, 500);
  EXPECT_EQ(first.start_line, 1u);
  EXPECT_EQ(first.limit, 200u);
  EXPECT_EQ(first.next_start_line, 201u);
  EXPECT_TRUE(first.truncated);
  EXPECT_EQ(first.text.rfind("    1: line 1\n", 0), 0u);
  const std::string footer = "  200: line 200\n[showing lines 1-200 of 500; next_offset=200]";
  EXPECT_EQ(first.text.substr(first.text.size() - footer.size()), footer);
  auto last = store_.read_artifact("thread-1", big.id, 301, 200);
  EXPECT_FALSE(last.truncated);
  EXPECT_EQ(last.shown, 200u);
  EXPECT_EQ(last.next_start_line, std::nullopt);
  // A limit of 0 is raised to 1, so a page over existing content is not empty.
  EXPECT_EQ(store_.read_artifact("thread-1", big.id, 1, 0).shown, 1u);

  const auto small = create(lines(3));
  auto tail = store_.tail_artifact("thread-1", small.id, 10);
  EXPECT_EQ(tail.shown, 3u);
  EXPECT_EQ(tail.start_line, 1u);
  EXPECT_FALSE(tail.truncated);
  const auto ten = create(lines(10));
  // The last three of ten lines start at 10 - 3 + 1 = 8. For a tail, truncated means that earlier
  // lines were left out.
  tail = store_.tail_artifact("thread-1", ten.id, 3);
  EXPECT_EQ(tail.start_line, 8u);
  EXPECT_TRUE(tail.truncated);
  EXPECT_EQ(tail.text, "    8: line 8\n    9: line 9\n   10: line 10");

  auto grep = store_.grep_artifact("thread-1", ten.id, "line 1", 0, 10);
  EXPECT_EQ(grep.text, "1: line 1\n10: line 10");
  EXPECT_EQ(store_.grep_artifact("thread-1", ten.id, "Line", 0, 10).total_matches, 0u);
  // An offset past the ten matches gives an empty page, not an error, and is returned as asked
  // rather than lowered.
  grep = store_.grep_artifact("thread-1", ten.id, "line", 50, 10);
  EXPECT_EQ(grep.text, "");
  EXPECT_EQ(grep.offset, 50u);
  EXPECT_FALSE(grep.truncated);
  EXPECT_EQ(error_of([&] { store_.grep_artifact("thread-1", ten.id, "", 0, 10); }), "query is required");

  const auto empty = create("");
  const auto page = store_.read_artifact("thread-1", empty.id, 1, 10);
  EXPECT_EQ(page.text, "");
  EXPECT_EQ(page.total_lines, 0u);
  EXPECT_FALSE(page.truncated);
}

TEST_F(ArtifactsTest, ListingDeletingAndConfinement) {
  const auto a = create("a");
  const auto b = create("b");
  create("other", "thread-2");
  // A damaged record is skipped, not fatal.
  std::filesystem::create_directories(root_ / "thread-9" / "broken");
  std::ofstream(root_ / "thread-9" / "broken" / "artifact-broken.json") << "{";
  ::testing::internal::CaptureStderr();
  // The damaged record lies under thread-9, yet listing thread-1 warns about it: the scan reads
  // records outside the requested thread's folder and filters by thread.
  const auto listed = store_.list_artifacts("thread-1");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("skipping unreadable artifact metadata"), std::string::npos);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, a.id);
  EXPECT_EQ(listed[1].id, b.id);

  EXPECT_TRUE(store_.delete_artifact("thread-1", a.id));
  EXPECT_FALSE(std::filesystem::exists(a.store_path));
  // A second delete throws instead of returning false.
  EXPECT_EQ(error_of([&] { store_.delete_artifact("thread-1", a.id); }), "unknown artifact " + a.id);

  // A content file swapped for a link out of the root is refused everywhere.
  const auto outside = root_.parent_path() / ("kelvo-outside-" + kelvo_base::new_uuid_v4());
  // The unnamed stream is closed at the end of this statement, so the text is on file before the
  // link is made.
  std::ofstream(outside) << "secret\n";
  // Creating a symlink fails when the name is taken, so the content file has to go first.
  std::filesystem::remove(b.store_path);
  std::filesystem::create_symlink(outside, b.store_path);
  for (const auto& action : std::vector<std::function<void()>>{
           [&] { store_.read_artifact("thread-1", b.id, 1, 10); },
           [&] { store_.tail_artifact("thread-1", b.id, 10); },
           [&] { store_.grep_artifact("thread-1", b.id, "secret", 0, 10); },
           [&] { store_.append_artifact("thread-1", b.id, "x"); },
           [&] { store_.delete_artifact("thread-1", b.id); },
       }) {
    // The record is intact and the thread is right, so the refusal comes from the path check.
    // Deleting is refused too, not just reading and writing.
    EXPECT_EQ(error_of(action), "artifact path escapes artifact root");
  }
  EXPECT_EQ(kelvo_base::read_file(outside), "secret\n");
  // This file lies beside the root, so the fixture's cleanup would not remove it.
  std::filesystem::remove(outside);
}

}  // namespace
}  // namespace kelvo_core::context_artifacts
