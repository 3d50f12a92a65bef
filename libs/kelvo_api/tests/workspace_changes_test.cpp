/*
 * Checks that observed files and change observations read from JSON, write back in one fixed key
 * order and refuse malformed input with exact messages. The form tests go from text to record to
 * text, so what the reader tolerates, such as shuffled or unknown keys, is told apart from what
 * the writer produces. The refusal tests hand text to read_error and compare the message it
 * returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/workspace_changes.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::workspace_changes {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

TEST(WorkspaceObservedFile, Forms) {
  struct Case {
    const char* name;
    const char* text;
    WorkspaceObservedFile file;
    const char* written;
  };
  // Input may leave out binary, give oldPath as null, add unknown keys or shuffle the order.
  // Output is uniform: binary is written even when false, oldPath appears when it is set, and
  // unknown keys such as mode are gone. 4294967295 is 2^32 - 1, the largest count that fits.
  const Case cases[] = {
      {"plain", R"({"path":"a.rs","status":"modified","additions":3,"deletions":1})",
       {"a.rs", std::nullopt, WorkspaceChangeStatus::Modified, 3, 1, false},
       R"({"path":"a.rs","status":"modified","additions":3,"deletions":1,"binary":false})"},
      {"null old path, unknown key", R"({"path":"a","oldPath":null,"status":"added","additions":0,"deletions":0,"mode":7})",
       {"a", std::nullopt, WorkspaceChangeStatus::Added, 0, 0, false},
       R"({"path":"a","status":"added","additions":0,"deletions":0,"binary":false})"},
      {"rename", R"({"binary":true,"deletions":0,"additions":0,"status":"renamed","oldPath":"old.png","path":"new.png"})",
       {"new.png", "old.png", WorkspaceChangeStatus::Renamed, 0, 0, true},
       R"({"path":"new.png","oldPath":"old.png","status":"renamed","additions":0,"deletions":0,"binary":true})"},
      {"largest counts", R"({"path":"x","status":"untracked","additions":4294967295,"deletions":0})",
       {"x", std::nullopt, WorkspaceChangeStatus::Untracked, 4294967295u, 0, false},
       R"({"path":"x","status":"untracked","additions":4294967295,"deletions":0,"binary":false})"},
  };
  for (const Case& c : cases) {
    const WorkspaceObservedFile file = from_json_text<WorkspaceObservedFile>(c.text);
    // The record is compared as well as the text, so a reader and a writer that were wrong in
    // matching ways would still be caught.
    EXPECT_EQ(file, c.file) << c.name;
    EXPECT_EQ(to_json_string(file), c.written) << c.name;
  }
}

TEST(WorkspaceObservedFile, Refusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // 4294967296 is one more than a 32-bit count can hold and is refused, not wrapped to 0. A
  // repeated key is an error; the later value does not win. binary can be left out but not be
  // null, unlike oldPath, since it is a plain boolean with a default and not an optional value.
  const Case cases[] = {
      {"no additions", R"({"path":"a","status":"deleted","deletions":2})", "missing field `additions`"},
      {"no status", R"({"path":"a","additions":1,"deletions":2})", "missing field `status`"},
      {"capitalised status", R"({"path":"a","status":"Modified","additions":1,"deletions":2})",
       "unknown variant `Modified`, expected one of `modified`, `added`, `deleted`, `renamed`, `untracked`"},
      {"count beyond u32", R"({"path":"a","status":"added","additions":4294967296,"deletions":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {"path twice", R"({"path":"a","path":"b","status":"added","additions":1,"deletions":0})", "duplicate field `path`"},
      {"binary null", R"({"path":"a","status":"added","additions":1,"deletions":0,"binary":null})",
       "invalid type: null, expected a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<WorkspaceObservedFile>(c.text), c.error) << c.name;
}

TEST(WorkspaceChangeObservation, Forms) {
  // Used as both input and expected output, so its keys stand in written order. The fraction .25
  // has to come back without padding zeros.
  const char* minimal =
      R"({"id":"obs-1","threadId":"t","turnId":"u","toolCallId":"call-9","toolName":"shell",)"
      R"("source":"versionControlReconciled","confidence":"observedAfterTool","files":[],)"
      R"("createdAt":"2024-05-01T10:00:00.25Z"})";
  const WorkspaceChangeObservation observation = from_json_text<WorkspaceChangeObservation>(minimal);
  EXPECT_FALSE(observation.provider_id);
  EXPECT_TRUE(observation.files.empty());
  EXPECT_EQ(to_json_string(observation), minimal);

  WorkspaceChangeObservation with_files = observation;
  // An unset provider leaves no key. Once set, providerId is written between source and
  // confidence, not at the end.
  with_files.provider_id = "git";
  with_files.files.push_back({"b.rs", std::nullopt, WorkspaceChangeStatus::Deleted, 0, 12, false});
  const std::string written = to_json_string(with_files);
  EXPECT_EQ(written,
            R"({"id":"obs-1","threadId":"t","turnId":"u","toolCallId":"call-9","toolName":"shell",)"
            R"("source":"versionControlReconciled","providerId":"git","confidence":"observedAfterTool",)"
            R"("files":[{"path":"b.rs","status":"deleted","additions":0,"deletions":12,"binary":false}],)"
            R"("createdAt":"2024-05-01T10:00:00.25Z"})");
  // Reading the longer form back also covers the nested file list, where the missing oldPath has
  // to return as unset.
  EXPECT_EQ(from_json_text<WorkspaceChangeObservation>(written), with_files);
  EXPECT_TRUE(observation.files.empty()) << "copies own their file lists";
}

TEST(WorkspaceChangeObservation, Refusals) {
  // An unfinished object holding the five leading strings. It ends in a comma, so each case has to
  // add at least one more key and the closing brace.
  const std::string head = R"({"id":"o","threadId":"t","turnId":"u","toolCallId":"c","toolName":"shell",)";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // source and confidence have one accepted value apiece, and the message then says "expected" and
  // the value, without the "one of" used for longer lists. An empty file list has to be written
  // out as [], because leaving files out is an error.
  const Case cases[] = {
      {"no files", head + R"("source":"versionControlReconciled","confidence":"observedAfterTool","createdAt":"2024-05-01T10:00:00Z"})",
       "missing field `files`"},
      {"no source", head + R"("confidence":"observedAfterTool","files":[],"createdAt":"2024-05-01T10:00:00Z"})",
       "missing field `source`"},
      {"unknown source", head + R"("source":"filesystemWatch","confidence":"observedAfterTool","files":[],"createdAt":"2024-05-01T10:00:00Z"})",
       "unknown variant `filesystemWatch`, expected `versionControlReconciled`"},
      {"unknown confidence", head + R"("source":"versionControlReconciled","confidence":"exact","files":[],"createdAt":"2024-05-01T10:00:00Z"})",
       "unknown variant `exact`, expected `observedAfterTool`"},
      {"no createdAt", head + R"("source":"versionControlReconciled","confidence":"observedAfterTool","files":[]})",
       "missing field `createdAt`"},
      {"provider twice", head + R"("providerId":"git","providerId":"hg","source":"versionControlReconciled","confidence":"observedAfterTool","files":[],"createdAt":"2024-05-01T10:00:00Z"})",
       "duplicate field `providerId`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<WorkspaceChangeObservation>(c.text), c.error) << c.name;

  const std::string bad_time =
      head + R"("source":"versionControlReconciled","confidence":"observedAfterTool","files":[],"createdAt":"2024-05-01 10:00"})";
  // rfind with position 0 can match at the start alone, so this tests a prefix and leaves the rest
  // of the message open. The time stops after the minutes.
  EXPECT_EQ(read_error<WorkspaceChangeObservation>(bad_time).rfind("invalid date-time", 0), 0u);
}

}  // namespace
}  // namespace kelvo_api::workspace_changes
