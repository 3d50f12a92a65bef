// Workspace event payloads about generated media and imported workflow
// settings. The media records use camelCase keys, every key required; every
// record ends with "timestamp" and the rules of workspace_events_turns.hpp
// hold.
//
// The workflow-import payloads are declared with the workflow-import records
// (kelvo_api/workflow_import.hpp) and named here too.
#pragma once

#include <string>

#include "kelvo_api/media.hpp"
#include "kelvo_api/workflow_import.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::workspace_events {

using workflow::WorkflowImportDisabled;
using workflow::WorkflowImportEnabled;
using workflow::WorkflowImportFailed;
using workflow::WorkflowImportPreviewed;
using workflow::WorkflowImportsDetected;
using workflow::WorkflowImportStale;

// "media/artifactCreated"
struct MediaArtifactCreated {
  // The ids stand beside the artifact, so a consumer can route the event by thread and turn
  // without looking inside it.
  std::string thread_id;
  std::string turn_id;
  media::MediaArtifact artifact;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MediaArtifactCreated&, const MediaArtifactCreated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaArtifactCreated>) {
  using kelvo_base::field;
  using E = MediaArtifactCreated;
  // ContextArtifactCreated writes the same four key names, but its "artifact" is an
  // artifacts::ContextArtifact and this one a media::MediaArtifact. Choose the reader by the
  // event's name, not by its keys.
  return kelvo_base::record<E>("MediaArtifactCreated", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("artifact", &E::artifact),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "media/artifactUpdated"
struct MediaArtifactUpdated {
  std::string thread_id;
  std::string turn_id;
  // A full artifact record of the same type as at creation, not a list of differences, so a
  // consumer can replace the copy it holds. Nothing here says which parts changed.
  media::MediaArtifact artifact;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MediaArtifactUpdated&, const MediaArtifactUpdated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaArtifactUpdated>) {
  using kelvo_base::field;
  using E = MediaArtifactUpdated;
  // Key for key the same as MediaArtifactCreated; only the event's name separates a first record
  // from a later one.
  return kelvo_base::record<E>("MediaArtifactUpdated", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("artifact", &E::artifact),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "media/artifactDeleted"; not scoped to a thread.
struct MediaArtifactDeleted {
  // The id is the only handle on what was deleted. A consumer that groups media by thread needs
  // its own way from artifact id to thread to drop the right entry.
  std::string artifact_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MediaArtifactDeleted&, const MediaArtifactDeleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaArtifactDeleted>) {
  using kelvo_base::field;
  using E = MediaArtifactDeleted;
  return kelvo_base::record<E>("MediaArtifactDeleted", field("artifactId", &E::artifact_id),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "media/previewReady"
struct MediaPreviewReady {
  std::string thread_id;
  std::string turn_id;
  // The record has no "artifactId" key beside the preview, unlike the deletion event, which names
  // its artifact directly.
  media::MediaPreview preview;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const MediaPreviewReady&, const MediaPreviewReady&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaPreviewReady>) {
  using kelvo_base::field;
  using E = MediaPreviewReady;
  // The preview is required, so this event cannot be read as a bare notice that one exists.
  return kelvo_base::record<E>("MediaPreviewReady", field("threadId", &E::thread_id), field("turnId", &E::turn_id),
                               field("preview", &E::preview), field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::workspace_events
