/*
 * Tests the gate that holds back a final answer after file changes until a review passes, the
 * rewriting of images in a transcript before it is sent, and the comparison of version control
 * listings. The gate is fed tool results one at a time, and its verdict depends on their order and
 * on what effect_of says of each tool. The image tests check both what is sent and that the kept
 * copy stays as it was. The baseline tests store a first listing and compare later ones with it by
 * record, whatever their order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_core/tool_calls/tool_images.hpp"
#include "kelvo_core/tool_calls/verification_gate.hpp"

namespace kelvo_core::tool_calls {
namespace {

using kelvo_api::transcript::ToolResultRecord;
using kelvo_base::Json;

// The registry's answers for the built-in tools the cases name.
kelvo_api::tools::ToolEffect effect_of(std::string_view name) {
  // A name outside this list, other than exec_command, counts as having no effect, so read_file
  // does not make the gate demand a review.
  for (std::string_view edits : {"edit", "write_file", "multi_edit", "apply_patch"}) {
    if (name == edits) return kelvo_api::tools::ToolEffect::ChangesFiles;
  }
  return name == "exec_command" ? kelvo_api::tools::ToolEffect::RunsCommands : kelvo_api::tools::ToolEffect::None;
}

ToolResultRecord result(std::string name, std::string text, bool is_error = false,
                        std::optional<Json> payload = std::nullopt) {
  return ToolResultRecord{"c", std::move(name), std::move(text), std::move(payload), is_error};
}

TEST(VerificationGate, BlocksCodeChangesUntilAReviewPasses) {
  VerificationGateState gate("fix the bug", true, effect_of);
  gate.record_tool_result(result("read_file", "contents"));
  EXPECT_FALSE(gate.blocking_prompt());

  // b.rs is recorded before a.rs, a.rs twice, and the edit of c.rs fails. changed_files() gives
  // a.rs then b.rs, so it sorts, drops repeats and leaves failures out.
  gate.record_tool_result(result("write_file", "wrote", false, Json{{"path", "src/b.rs"}}));
  gate.record_tool_result(result("edit", "edited", false, Json{{"path", "src/a.rs"}}));
  gate.record_tool_result(result("edit", "edited", false, Json{{"path", "src/a.rs"}}));
  gate.record_tool_result(result("edit", "no match", true, Json{{"path", "src/c.rs"}}));
  // This output mentions tests but is not taken as a test run; it still counts as evidence.
  gate.record_tool_result(result("exec_command", "Running Tests"));
  EXPECT_EQ(gate.changed_files(), (std::vector<std::string>{"src/a.rs", "src/b.rs"}));
  EXPECT_TRUE(gate.tests_run().empty());
  EXPECT_EQ(gate.reason(), "code_changes_without_verification");
  // Evidence keeps the recorded order and both edits of a.rs, unlike the file list; the failed
  // edit's "no match" is absent.
  EXPECT_EQ(*gate.blocking_prompt(),
            "Verification gate blocked final completion. Before answering, call `verification_review` with the "
            "original task, changed files, tool evidence, tests run, and any open gaps. If verification reports "
            "gaps, address them and call `verification_review` again before finalizing.\n\nOriginal task: fix the "
            "bug\nChanged files: src/a.rs; src/b.rs\nTool evidence: read_file: contents; write_file: wrote; edit: "
            "edited; edit: edited; exec_command: Running Tests\nTests run: none\nOpen gaps: none");

  // A skipped review does not lift the block.
  gate.record_tool_result(result("verification_review", "Verification skipped: no tests"));
  EXPECT_TRUE(gate.blocking_prompt());
  // The prefix is stripped even when repeated, the rest is cut at semicolons, and pieces are
  // trimmed with blank ones dropped: "a gap;; other " gives "a gap" and "other".
  gate.record_tool_result(result("verification_review", "Verification failed: Verification failed: a gap;; other "));
  EXPECT_EQ(gate.open_gaps(), (std::vector<std::string>{"a gap", "other"}));
  EXPECT_EQ(gate.reason(), "verification_gaps_remaining");
  gate.record_tool_result(result("verification_review", "Verification completed: all good"));
  EXPECT_FALSE(gate.blocking_prompt());
  // A pass covers only the changes before it: a later edit blocks again, even with no path in its
  // payload.
  gate.record_tool_result(result("apply_patch", "patched"));
  EXPECT_TRUE(gate.blocking_prompt());

  VerificationGateState off("task", false, effect_of);
  off.record_tool_result(result("edit", "edited"));
  EXPECT_FALSE(off.blocking_prompt());
}

TEST(VerificationGate, StopsPromptingAModelThatNeverReviews) {
  VerificationGateState gate("task", true, effect_of);
  gate.record_tool_result(result("edit", "edited"));
  // may_prompt_again() is asked before each note_prompted(), so the loop and the check after it
  // prove that exactly kPromptsWithoutReview prompts are allowed.
  for (int i = 0; i < VerificationGateState::kPromptsWithoutReview; ++i) {
    ASSERT_TRUE(gate.may_prompt_again());
    gate.note_prompted();
  }
  EXPECT_FALSE(gate.may_prompt_again());
  EXPECT_TRUE(gate.blocking_prompt());  // still unverified: the allowance, not the verdict, ran out

  // A failed review is still a review: it restores the allowance that the unanswered prompts used
  // up.
  gate.record_tool_result(result("verification_review", "Verification failed: tests"));
  EXPECT_TRUE(gate.may_prompt_again());
}

TEST(TrimEvidence, FlattensAndShortens) {
  // The ends are trimmed and a newline becomes a space, but the carriage return stays, so the pair
  // in the middle turns into a carriage return plus a space.
  EXPECT_EQ(trim_evidence("  a\r\nb\n "), "a\r b");
  // The limit applies to the text before the dots: 1000 characters become 240 plus 3, 243 in all.
  EXPECT_EQ(trim_evidence(std::string(1000, 'x')), std::string(240, 'x') + "...");
}

TEST(RequestTranscript, WithholdsImagesOnlyWhenAsked) {
  const Json image{{"image_url", "data:image/png;base64,AA=="}, {"detail", "auto"}};
  // One item for each case: text with an image and another key, an image with no text, a payload
  // with no image, and an item that is not a tool result.
  std::vector<kelvo_api::transcript::TranscriptItem> items = {
      result("view_image", "viewed a.png", false, Json{{"path", "a.png"}, {"__view_image", image}}),
      result("screenshot", "", false, Json{{"__view_image", image}}),
      result("read_file", "text", false, Json{{"path", "b"}}),
      kelvo_api::transcript::ToolCallRecord{"c", "view_image", "{}"},
  };
  EXPECT_EQ(request_transcript(items, false), items);
  auto sent = request_transcript(items, true);
  ASSERT_EQ(sent.size(), 4u);
  // The copy sent shares the turn's payloads: withholding rewrites its own.
  EXPECT_EQ(kelvo_api::transcript::item_as<ToolResultRecord>(items[0]).display_payload,
            (Json{{"path", "a.png"}, {"__view_image", image}}));
  EXPECT_EQ(kelvo_api::transcript::item_as<ToolResultRecord>(items[1]).display_payload,
            (Json{{"__view_image", image}}));
  const auto& viewed = kelvo_api::transcript::item_as<ToolResultRecord>(sent[0]);
  // The note goes on a new line after existing text. The second item has no text, so it gets the
  // note without a leading newline, and its payload goes away altogether once its one key is
  // removed.
  EXPECT_EQ(viewed.result, "viewed a.png\n" + std::string(kWithheldImageNote));
  EXPECT_EQ(viewed.display_payload, (Json{{"path", "a.png"}}));
  const auto& shot = kelvo_api::transcript::item_as<ToolResultRecord>(sent[1]);
  EXPECT_EQ(shot.result, kWithheldImageNote);
  EXPECT_FALSE(shot.display_payload);
  EXPECT_EQ(sent[2], items[2]);
  EXPECT_EQ(sent[3], items[3]);
  // A payload with no image to withhold is not copied for the request.
  const auto& kept_payload = kelvo_api::transcript::item_as<ToolResultRecord>(std::as_const(items[2])).display_payload;
  const auto& sent_payload = kelvo_api::transcript::item_as<ToolResultRecord>(std::as_const(sent[2])).display_payload;
  // Compares addresses, because an equal copy would pass a comparison by value.
  EXPECT_EQ(&*sent_payload, &*kept_payload);
}

// Only a catalogue row that says so makes a model text-only: a model the
// catalogue does not know (a custom provider's) is sent its images.
TEST(UserImages, TextOnlyModelsGetPlaceholdersInTheirPlace) {
  const struct {
    const char* provider;
    const char* model;
    bool text_only;
  } models[] = {{"openrouter", "z-ai/glm-5.3", true},         {"kelvo-cloud", "kelvo.net/anthropic/claude-opus-4-7", true},
                {"anthropic", "claude-fable-5-2", false},     {"openai", "gpt-6.2-astra", false},
                {"local", "my-vision-model", false},          {"anthropic", "claude-not-yet-listed", false}};
  for (const auto& m : models) EXPECT_EQ(model_takes_text_only(m.provider, m.model), m.text_only) << m.model;

  using kelvo_api::transcript::UserMessage;
  std::vector<kelvo_api::transcript::TranscriptItem> items = {
      UserMessage{"look", {{"data:image/png;base64,AAAA"}, {"data:image/png;base64,BBBB"}}},
      UserMessage{"", {{"data:image/png;base64,CCCC"}}}, UserMessage{"plain", {}}};
  const auto stored = items;
  EXPECT_TRUE(has_user_images(items));
  omit_user_images(items);
  EXPECT_FALSE(has_user_images(items));
  const std::string placeholder(kOmittedImageText);
  // Each image leaves a placeholder on its own line, so two images give two; a message with no
  // text starts with the placeholder, not with a newline.
  EXPECT_EQ(std::get<UserMessage>(items[0]).text.str(), "look\n" + placeholder + "\n" + placeholder);
  EXPECT_EQ(std::get<UserMessage>(items[1]).text.str(), placeholder);
  EXPECT_EQ(items[2], stored[2]);
  EXPECT_EQ(std::get<UserMessage>(stored[0]).images.size(), 2u);  // the copy kept is untouched
}

}  // namespace
}  // namespace kelvo_core::tool_calls

#include "kelvo_core/tool_calls/change_baseline.hpp"

namespace kelvo_core::tool_calls {
namespace {

namespace vc = kelvo_api::version_control;
using kelvo_api::workspace_changes::WorkspaceChangeStatus;

vc::VcsChangedFile changed(std::string path, vc::VcsChangedFileStatus status, std::uint32_t added = 1,
                           std::optional<std::string> old_path = std::nullopt, bool binary = false) {
  vc::VcsChangedFile file;
  file.path = std::move(path);
  file.old_path = std::move(old_path);
  file.status = status;
  file.additions = added;
  file.binary = binary;
  return file;
}

TEST(WorkspaceChangeBaseline, ReportsNewAndChangedRecordsInByteOrder) {
  using S = vc::VcsChangedFileStatus;
  WorkspaceChangeBaseline baseline("git", {changed("a.txt", S::Modified, 1), changed("gone.txt", S::Modified),
                                           changed("same.txt", S::Modified), changed("bin", S::Modified, 1),
                                           changed("moved", S::Renamed, 1, "old")});
  // gone.txt, bin and moved are missing from this second listing, yet nothing is observed: a
  // record that disappears is not reported.
  EXPECT_TRUE(baseline.observed_after({changed("a.txt", S::Modified, 1), changed("same.txt", S::Modified)}).empty());

  // a.txt goes from 1 addition to 4, bin becomes binary, moved has another old path, and the two
  // src entries are new; same.txt is unchanged and is left out.
  auto observed = baseline.observed_after({
      changed("src/x", S::Untracked), changed("src.rs", S::ProviderNative), changed("a.txt", S::Modified, 4),
      changed("same.txt", S::Modified), changed("bin", S::Modified, 1, std::nullopt, true),
      changed("moved", S::Renamed, 1, "older")});
  std::vector<std::string> paths;
  for (const auto& file : observed) paths.push_back(file.path);
  // src.rs comes before src/x because the byte for a dot (0x2E) is below the one for a slash
  // (0x2F).
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "bin", "moved", "src.rs", "src/x"}));
  EXPECT_EQ(observed[0].additions, 4u);
  EXPECT_EQ(observed[3].status, WorkspaceChangeStatus::Modified);
  EXPECT_EQ(observed[4].status, WorkspaceChangeStatus::Untracked);

  // Listed out of byte order ("a/b" before "a-b", as by component) and with
  // a path twice: the later record of a path is the one compared.
  WorkspaceChangeBaseline twice("git", {changed("a/b", S::Untracked, 1), changed("a-b", S::Untracked, 1),
                                        changed("dup", S::Modified, 1), changed("dup", S::Modified, 2)});
  // The baseline holds dup with 2 additions, the later of its two records, so a listing with 2
  // shows no change.
  EXPECT_TRUE(twice.observed_after({changed("dup", S::Modified, 2), changed("a/b", S::Untracked, 1),
                                    changed("a-b", S::Untracked, 1)})
                  .empty());
  observed = twice.observed_after({changed("a/b", S::Untracked, 3), changed("a-b", S::Untracked, 2),
                                   changed("dup", S::Modified, 2), changed("dup", S::Modified, 5),
                                   changed("a.c", S::Untracked, 1)});
  paths.clear();
  for (const auto& file : observed) paths.push_back(file.path);
  // Bytes decide again: hyphen is 0x2D, dot 0x2E and slash 0x2F. dup is here because its later
  // record has 5 additions against the baseline's 2.
  EXPECT_EQ(paths, (std::vector<std::string>{"a-b", "a.c", "a/b", "dup"}));
  EXPECT_EQ(observed[3].additions, 5u);
}

// A listing in byte order with valid UTF-8 paths is compared as it is; any
// other is fingerprinted first: both ways, and mixed, observe the same.
TEST(WorkspaceChangeBaseline, ObservesTheSameWhateverOrderTheListingsComeIn) {
  using S = vc::VcsChangedFileStatus;
  const std::vector<vc::VcsChangedFile> before = {
      changed("a.txt", S::Modified, 1), changed("bin", S::Modified, 1),   changed("gone.txt", S::Modified),
      changed("moved", S::Renamed, 1, "old"), changed("native", S::ProviderNative, 2),
      changed("same.txt", S::Modified), changed("src/u", S::Untracked, 3)};
  // native goes from ProviderNative to Modified with its count still 2 and is not expected, in
  // line with the test above, where ProviderNative comes out as Modified. new is expected even
  // with 0 additions.
  const std::vector<vc::VcsChangedFile> after = {
      changed("a.txt", S::Modified, 4), changed("bin", S::Modified, 1, std::nullopt, true),
      changed("moved", S::Renamed, 1, "older"), changed("native", S::Modified, 2), changed("new", S::Untracked, 0),
      changed("same.txt", S::Modified), changed("src/u", S::Untracked, 3)};
  const std::vector<std::string> expected = {"a.txt", "bin", "moved", "new"};
  const auto reversed = [](std::vector<vc::VcsChangedFile> files) {
    std::reverse(files.begin(), files.end());
    return files;
  };
  const auto with_bad_path = [](std::vector<vc::VcsChangedFile> files) {
    // The byte 0xFF never occurs in valid UTF-8, and the entry also lands after src/u, out of byte
    // order.
    files.push_back(changed("bad\xff", S::Untracked, 1));
    return files;
  };
  struct Case {
    std::string name;
    std::vector<vc::VcsChangedFile> before, after;
  };
  const std::vector<Case> cases = {
      {"both in byte order", before, after},
      {"both reversed", reversed(before), reversed(after)},
      {"after reversed", before, reversed(after)},
      {"before reversed", reversed(before), after},
      {"a path that is not UTF-8 in both", with_bad_path(before), with_bad_path(after)},
      {"a path that is not UTF-8 after", before, with_bad_path(after)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceChangeBaseline baseline("git", c.before);
    std::vector<std::string> paths;
    for (const auto& file : baseline.observed_after(c.after)) paths.push_back(file.path);
    auto want = expected;
    // The bad byte is reported as U+FFFD, whose UTF-8 form is EF BF BD. Index 1 is its sorted
    // place, between a.txt and bin. With the bad path in both listings it is not new, so nothing
    // is inserted.
    if (c.name == "a path that is not UTF-8 after") want.insert(want.begin() + 1, "bad\xef\xbf\xbd");
    EXPECT_EQ(paths, want);
    // Asked after another comparison, so this also shows that observed_after() leaves the baseline
    // usable for the next one.
    EXPECT_TRUE(baseline.observed_after(c.before).empty());
  }
}

}  // namespace
}  // namespace kelvo_core::tool_calls
