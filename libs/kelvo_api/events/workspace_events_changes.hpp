// Workspace event payloads about recorded edit hunks, observed workspace
// changes, hunk rollbacks and context artifacts (large outputs kept in a
// per-turn store instead of the transcript).
//
// The rollback and artifact records use camelCase keys; the hunk and change
// records hold their record under a single-word key. Every record ends with
// "timestamp"; the rules of workspace_events_turns.hpp hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_api/hunks.hpp"
#include "kelvo_api/workspace_changes.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::workspace_events {

// "hunk/recorded"; the hunk carries its own thread, turn and tool-call ids.
struct HunkRecorded {
  // A consumer that needs the thread or turn reads them from here, since the record adds no ids
  // beside the hunk. The type is in the plan_review namespace, although its header is named after
  // hunks.
  plan_review::HunkRecord hunk;
  kelvo_base::DateTime timestamp;
  // The defaulted comparison covers the timestamp too, so the same hunk recorded at two different
  // times gives two unequal events. The other records here compare in the same way.
  friend bool operator==(const HunkRecorded&, const HunkRecorded&) = default;
};
// The tag carries the record's type, so argument-dependent lookup finds this overload in the
// record's own namespace; keep the two together. Because the return type is deduced, the
// definition also has to come before any use.
constexpr auto json_record(kelvo_base::JsonTag<HunkRecorded>) {
  using kelvo_base::field;
  using E = HunkRecorded;
  // Each field ties a JSON key to a member pointer. Renaming a member therefore leaves the written
  // key alone, while changing the string or the order of the fields changes the JSON.
  return kelvo_base::record<E>("HunkRecorded", field("hunk", &E::hunk), field("timestamp", &E::timestamp))
      .objects_only();
}

// "workspace/changeObserved": files seen changed after a tool call.
struct WorkspaceChangeObserved {
  workspace_changes::WorkspaceChangeObservation change;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const WorkspaceChangeObserved&, const WorkspaceChangeObserved&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceChangeObserved>) {
  using kelvo_base::field;
  using E = WorkspaceChangeObserved;
  // The top level holds just these two keys; whatever describes the observation is nested under
  // "change".
  return kelvo_base::record<E>("WorkspaceChangeObserved", field("change", &E::change),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "hunk/rollbackRequested"
struct HunkRollbackRequested {
  std::string thread_id;
  std::string turn_id;
  std::string hunk_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const HunkRollbackRequested&, const HunkRollbackRequested&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<HunkRollbackRequested>) {
  using kelvo_base::field;
  using E = HunkRollbackRequested;
  // All four keys are required on reading, so a request without "hunkId" is refused, not read with
  // an empty id.
  return kelvo_base::record<E>("HunkRollbackRequested", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("hunkId", &E::hunk_id),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "hunk/rollbackCompleted"; `error` says why the rollback failed.
struct HunkRollbackCompleted {
  // The same three ids as in HunkRollbackRequested, so a consumer can pair an outcome with its
  // request.
  std::string thread_id;
  std::string turn_id;
  std::string hunk_id;
  // This one event reports both outcomes, so a consumer has to test this member before it treats
  // the hunk as rolled back.
  std::optional<std::string> error;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const HunkRollbackCompleted&, const HunkRollbackCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<HunkRollbackCompleted>) {
  using kelvo_base::field;
  using E = HunkRollbackCompleted;
  // Without an error the "error" key is left out, not written as null, which gives four keys
  // instead of five. An error that is set but empty is still present, so it is not the same as
  // success.
  return kelvo_base::record<E>("HunkRollbackCompleted", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("hunkId", &E::hunk_id),
                               field("error", &E::error).skip_if_absent(), field("timestamp", &E::timestamp))
      .objects_only();
}

// "artifact/created"
struct ContextArtifactCreated {
  std::string thread_id;
  std::string turn_id;
  // The whole artifact record is carried here, while the later artifact events name it by
  // artifact_id alone. A consumer that wants its details later can keep them from this event.
  artifacts::ContextArtifact artifact;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextArtifactCreated&, const ContextArtifactCreated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextArtifactCreated>) {
  using kelvo_base::field;
  using E = ContextArtifactCreated;
  return kelvo_base::record<E>("ContextArtifactCreated", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("artifact", &E::artifact),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "artifact/appended"; the counts after the append.
struct ContextArtifactAppended {
  std::string thread_id;
  std::string turn_id;
  std::string artifact_id;
  std::uint64_t appended_bytes = 0;  // added by this append
  // A total, not a step: appending 200 bytes to an artifact of 1000 gives appended_bytes 200 and
  // byte_count 1200. A consumer sets its size from this value; adding it up over events would
  // count bytes twice.
  std::uint64_t byte_count = 0;
  // No count of added lines goes with this, so the gain from one append shows only against the
  // total of an earlier event.
  std::uint64_t line_count = 0;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextArtifactAppended&, const ContextArtifactAppended&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextArtifactAppended>) {
  using kelvo_base::field;
  using E = ContextArtifactAppended;
  // The zero initializers serve records built in C++ only; on reading, all three counts must be
  // given.
  return kelvo_base::record<E>("ContextArtifactAppended", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("artifactId", &E::artifact_id),
                               field("appendedBytes", &E::appended_bytes), field("byteCount", &E::byte_count),
                               field("lineCount", &E::line_count), field("timestamp", &E::timestamp))
      .objects_only();
}

// "artifact/capped": output was cut to an inline size and kept whole in the
// artifact.
struct ContextArtifactCapped {
  std::string thread_id;
  std::string turn_id;
  std::string artifact_id;
  // Output of 10000 bytes cut to 2000 gives 2000 here and 10000 in original_byte_count, so the
  // inline text is 8000 bytes short of the whole.
  std::uint64_t inline_byte_count = 0;
  std::uint64_t original_byte_count = 0;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextArtifactCapped&, const ContextArtifactCapped&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextArtifactCapped>) {
  using kelvo_base::field;
  using E = ContextArtifactCapped;
  return kelvo_base::record<E>("ContextArtifactCapped", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("artifactId", &E::artifact_id),
                               field("inlineByteCount", &E::inline_byte_count),
                               field("originalByteCount", &E::original_byte_count),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "artifact/deleted"; scoped to the thread alone.
struct ContextArtifactDeleted {
  // With no turn id here, a consumer that files artifacts by turn has to find the entry through
  // artifact_id.
  std::string thread_id;
  std::string artifact_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextArtifactDeleted&, const ContextArtifactDeleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextArtifactDeleted>) {
  using kelvo_base::field;
  using E = ContextArtifactDeleted;
  return kelvo_base::record<E>("ContextArtifactDeleted", field("threadId", &E::thread_id),
                               field("artifactId", &E::artifact_id), field("timestamp", &E::timestamp))
      .objects_only();
}

// "artifact/retentionExpired"; scoped to the thread alone.
struct ContextArtifactRetentionExpired {
  std::string thread_id;
  std::string artifact_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextArtifactRetentionExpired&, const ContextArtifactRetentionExpired&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextArtifactRetentionExpired>) {
  using kelvo_base::field;
  using E = ContextArtifactRetentionExpired;
  // These are the same three keys that ContextArtifactDeleted writes, so the JSON body alone
  // cannot tell an expiry from a deletion; the event's name has to.
  return kelvo_base::record<E>("ContextArtifactRetentionExpired", field("threadId", &E::thread_id),
                               field("artifactId", &E::artifact_id), field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::workspace_events
