// Remote runner records: where a thread's commands run (a destination), what
// is placed into the runner, the persisted identity of a live session and a
// thread's binding to a runner. They are stored in a thread's metadata, so
// their JSON forms are stored formats. Keys are snake_case.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::remote_runner {

namespace detail {
// Paths are written as text; one that is not valid UTF-8 cannot be written.
kelvo_base::Json write_path_text(const std::string& path);
std::string read_path_text(const kelvo_base::Json& json);
kelvo_base::Json write_path_list(const std::vector<std::string>& paths);
std::vector<std::string> read_path_list(const kelvo_base::Json& json);
}  // namespace detail

// A file or folder copied from the host into the runner.
struct RunnerManifestEntry {
  std::string source;  // path on the host
  std::string target;  // path inside the runner
  bool writable = false;
  friend bool operator==(const RunnerManifestEntry&, const RunnerManifestEntry&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerManifestEntry>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerManifestEntry>(
      "RunnerManifestEntry",
      field("source", &RunnerManifestEntry::source).with_codec(&detail::write_path_text, &detail::read_path_text),
      field("target", &RunnerManifestEntry::target).with_codec(&detail::write_path_text, &detail::read_path_text),
      field("writable", &RunnerManifestEntry::writable));
}

enum class RunnerMountKind { S3, Gcs, R2, AzureBlob, BoxStorage, ProviderNative };
constexpr auto json_enum(kelvo_base::JsonTag<RunnerMountKind>) {
  return kelvo_base::enum_names<RunnerMountKind>("RunnerMountKind", {{RunnerMountKind::S3, "s3"},
                                                                     {RunnerMountKind::Gcs, "gcs"},
                                                                     {RunnerMountKind::R2, "r2"},
                                                                     {RunnerMountKind::AzureBlob, "azure_blob"},
                                                                     {RunnerMountKind::BoxStorage, "box_storage"},
                                                                     {RunnerMountKind::ProviderNative, "provider_native"}});
}

// Names a secret that the runner provider resolves; never the secret itself.
struct RunnerSecretRef {
  std::string id;
  friend bool operator==(const RunnerSecretRef&, const RunnerSecretRef&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerSecretRef>) {
  return kelvo_base::record<RunnerSecretRef>("RunnerSecretRef", kelvo_base::field("id", &RunnerSecretRef::id));
}

struct RunnerMountIntent {
  RunnerMountKind kind = RunnerMountKind::ProviderNative;
  std::string uri;
  std::optional<RunnerSecretRef> credentials;
  friend bool operator==(const RunnerMountIntent&, const RunnerMountIntent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerMountIntent>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerMountIntent>(
      "RunnerMountIntent",
      field("kind", &RunnerMountIntent::kind),
      field("uri", &RunnerMountIntent::uri),
      field("credentials", &RunnerMountIntent::credentials).skip_if_absent());
}

// Storage mounted into the runner.
struct RunnerMount {
  std::string name;
  std::string path;  // inside the runner
  bool read_only = false;
  // A mount stored without an intent is the provider's own kind of storage.
  RunnerMountIntent intent;
  friend bool operator==(const RunnerMount&, const RunnerMount&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerMount>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerMount>(
      "RunnerMount",
      field("name", &RunnerMount::name),
      field("path", &RunnerMount::path).with_codec(&detail::write_path_text, &detail::read_path_text),
      field("read_only", &RunnerMount::read_only),
      field("intent", &RunnerMount::intent).with_default());
}

// What is placed into a runner.
struct RunnerManifest {
  std::vector<RunnerManifestEntry> entries;
  std::vector<RunnerMount> mounts;
  friend bool operator==(const RunnerManifest&, const RunnerManifest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerManifest>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerManifest>("RunnerManifest",
                                            field("entries", &RunnerManifest::entries).with_default(),
                                            field("mounts", &RunnerManifest::mounts).with_default());
}

// Where a thread's runner lives.
struct RunnerDestination {
  std::string id;
  std::string provider_id;
  kelvo_base::Json config;  // provider-specific settings
  RunnerManifest default_manifest;
  friend bool operator==(const RunnerDestination&, const RunnerDestination&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerDestination>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerDestination>(
      "RunnerDestination",
      field("id", &RunnerDestination::id),
      field("provider_id", &RunnerDestination::provider_id),
      field("config", &RunnerDestination::config).with_default(),
      field("default_manifest", &RunnerDestination::default_manifest).with_default());
}

struct RunnerSnapshotRef {
  std::string provider_id;
  std::string snapshot_id;
  kelvo_base::Json metadata;
  friend bool operator==(const RunnerSnapshotRef&, const RunnerSnapshotRef&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerSnapshotRef>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerSnapshotRef>("RunnerSnapshotRef",
                                               field("provider_id", &RunnerSnapshotRef::provider_id),
                                               field("snapshot_id", &RunnerSnapshotRef::snapshot_id),
                                               field("metadata", &RunnerSnapshotRef::metadata).with_default());
}

// The persisted identity of a live session: what a later process resumes or
// rejoins it from.
struct RunnerSessionState {
  std::string provider_id;
  std::string session_id;
  std::string destination_id;
  std::optional<RunnerSnapshotRef> snapshot;
  kelvo_base::Json metadata;  // provider-specific
  friend bool operator==(const RunnerSessionState&, const RunnerSessionState&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerSessionState>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerSessionState>("RunnerSessionState",
                                                field("provider_id", &RunnerSessionState::provider_id),
                                                field("session_id", &RunnerSessionState::session_id),
                                                field("destination_id", &RunnerSessionState::destination_id),
                                                field("snapshot", &RunnerSessionState::snapshot),
                                                field("metadata", &RunnerSessionState::metadata).with_default());
}

// A thread bound to a runner.
struct ThreadRunnerBinding {
  RunnerDestination destination;
  std::string workspace;                // the thread's workspace inside the runner
  std::vector<std::string> read_roots;  // paths the thread may read outside it
  friend bool operator==(const ThreadRunnerBinding&, const ThreadRunnerBinding&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadRunnerBinding>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadRunnerBinding>(
      "ThreadRunnerBinding",
      field("destination", &ThreadRunnerBinding::destination),
      field("workspace", &ThreadRunnerBinding::workspace).with_codec(&detail::write_path_text, &detail::read_path_text),
      field("read_roots", &ThreadRunnerBinding::read_roots)
          .with_default()
          .with_codec(&detail::write_path_list, &detail::read_path_list));
}

}  // namespace kelvo_api::remote_runner
