// Context artifacts: text kept apart from a model's context (full tool or
// command output, transcripts, provider dumps), keyed by thread and turn. The
// model gets a short reference instead and pages through the text with the
// artifact tools. This header holds the records, the reference text, the
// `ContextArtifactAccess` interface and the `ContextArtifactStore` handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::artifacts {

enum class ContextArtifactKind {
  ToolOutput,
  CommandStdout,
  CommandStderr,
  TerminalTranscript,
  ChatHistory,
  CompactionSource,
  ContextProviderDump,
};
constexpr auto json_enum(kelvo_base::JsonTag<ContextArtifactKind>) {
  using K = ContextArtifactKind;
  return kelvo_base::enum_names<K>("ContextArtifactKind", {{K::ToolOutput, "tool_output"},
                                                           {K::CommandStdout, "command_stdout"},
                                                           {K::CommandStderr, "command_stderr"},
                                                           {K::TerminalTranscript, "terminal_transcript"},
                                                           {K::ChatHistory, "chat_history"},
                                                           {K::CompactionSource, "compaction_source"},
                                                           {K::ContextProviderDump, "context_provider_dump"}});
}

// An artifact as shown to models and clients: no store path, no ownership.
struct ContextArtifactDescriptor {
  std::string id;
  ContextArtifactKind kind = ContextArtifactKind::ToolOutput;
  std::string thread_id;
  std::string turn_id;
  std::uint64_t byte_count = 0;
  std::uint64_t line_count = 0;
  std::optional<std::string> source_tool_id;
  std::optional<std::string> label;
  std::optional<kelvo_base::DateTime> retention_expires_at;
  kelvo_base::DateTime created_at;
  friend bool operator==(const ContextArtifactDescriptor&, const ContextArtifactDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextArtifactDescriptor>) {
  using kelvo_base::field;
  using D = ContextArtifactDescriptor;
  return kelvo_base::record<D>("ContextArtifactDescriptor", field("id", &D::id), field("kind", &D::kind),
                               field("threadId", &D::thread_id), field("turnId", &D::turn_id),
                               field("byteCount", &D::byte_count), field("lineCount", &D::line_count),
                               field("sourceToolId", &D::source_tool_id).skip_if_absent(),
                               field("label", &D::label).skip_if_absent(),
                               field("retentionExpiresAt", &D::retention_expires_at).skip_if_absent(),
                               field("createdAt", &D::created_at));
}

// A stored artifact; the store's metadata file holds it in pretty JSON.
struct ContextArtifact {
  std::string id;
  ContextArtifactKind kind = ContextArtifactKind::ToolOutput;
  std::string thread_id;
  std::string turn_id;
  std::uint64_t byte_count = 0;
  std::uint64_t line_count = 0;
  std::optional<std::string> source_tool_id;  // the tool or command whose output this is
  std::optional<std::string> label;           // a short human label
  std::string store_path;                     // where the implementation keeps the text
  std::optional<kelvo_base::DateTime> retention_expires_at;  // when it may be discarded
  kelvo_base::DateTime created_at;
  // The store created the file and may delete it. Records written before the
  // flag existed were all the store's own, hence the default.
  bool kelvo_owned = true;

  ContextArtifactDescriptor descriptor() const;

  friend bool operator==(const ContextArtifact&, const ContextArtifact&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextArtifact>) {
  using kelvo_base::field;
  using A = ContextArtifact;
  return kelvo_base::record<A>("ContextArtifact", field("id", &A::id), field("kind", &A::kind),
                               field("threadId", &A::thread_id), field("turnId", &A::turn_id),
                               field("byteCount", &A::byte_count), field("lineCount", &A::line_count),
                               field("sourceToolId", &A::source_tool_id).skip_if_absent(),
                               field("label", &A::label).skip_if_absent(), field("storePath", &A::store_path),
                               field("retentionExpiresAt", &A::retention_expires_at).skip_if_absent(),
                               field("createdAt", &A::created_at),
                               field("kelvoOwned", &A::kelvo_owned).with_default());
}

// One window of an artifact's lines (1-based start line).
struct ArtifactReadPage {
  ContextArtifactDescriptor artifact;
  std::string text;
  std::uint64_t start_line = 0;
  std::uint64_t limit = 0;
  std::uint64_t shown = 0;
  std::uint64_t total_lines = 0;
  std::optional<std::uint64_t> next_start_line;
  bool truncated = false;
  friend bool operator==(const ArtifactReadPage&, const ArtifactReadPage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ArtifactReadPage>) {
  using kelvo_base::field;
  using P = ArtifactReadPage;
  return kelvo_base::record<P>("ArtifactReadPage", field("artifact", &P::artifact), field("text", &P::text),
                               field("startLine", &P::start_line), field("limit", &P::limit),
                               field("shown", &P::shown), field("totalLines", &P::total_lines),
                               field("nextStartLine", &P::next_start_line).skip_if_absent(),
                               field("truncated", &P::truncated));
}

// One page of the lines matching a query; `offset` matches were skipped.
struct ArtifactGrepPage {
  ContextArtifactDescriptor artifact;
  std::string query;
  std::string text;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::uint64_t shown = 0;
  std::uint64_t total_matches = 0;
  std::optional<std::uint64_t> next_offset;
  bool truncated = false;
  friend bool operator==(const ArtifactGrepPage&, const ArtifactGrepPage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ArtifactGrepPage>) {
  using kelvo_base::field;
  using P = ArtifactGrepPage;
  return kelvo_base::record<P>("ArtifactGrepPage", field("artifact", &P::artifact), field("query", &P::query),
                               field("text", &P::text), field("offset", &P::offset), field("limit", &P::limit),
                               field("shown", &P::shown), field("totalMatches", &P::total_matches),
                               field("nextOffset", &P::next_offset).skip_if_absent(),
                               field("truncated", &P::truncated));
}

// The last `lines` lines of an artifact.
struct ArtifactTailPage {
  ContextArtifactDescriptor artifact;
  std::string text;
  std::uint64_t start_line = 0;
  std::uint64_t lines = 0;
  std::uint64_t shown = 0;
  std::uint64_t total_lines = 0;
  bool truncated = false;
  friend bool operator==(const ArtifactTailPage&, const ArtifactTailPage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ArtifactTailPage>) {
  using kelvo_base::field;
  using P = ArtifactTailPage;
  return kelvo_base::record<P>("ArtifactTailPage", field("artifact", &P::artifact), field("text", &P::text),
                               field("startLine", &P::start_line), field("lines", &P::lines),
                               field("shown", &P::shown), field("totalLines", &P::total_lines),
                               field("truncated", &P::truncated));
}

// What creating an artifact is given. `content` is bytes held in a string.
struct NewContextArtifact {
  std::string thread_id;
  std::string turn_id;
  std::string content;
  std::optional<std::string> source_tool_id;
  std::optional<std::string> label;
  ContextArtifactKind kind = ContextArtifactKind::ToolOutput;
  friend bool operator==(const NewContextArtifact&, const NewContextArtifact&) = default;
};

// Writes an artifact's content by handing `sink` its pieces in order.
using ArtifactContentWriter = std::function<void(const std::function<void(std::string_view)>& sink)>;

// The short text that stands in for an artifact in a model's context and
// names the tools that page through it. `label` ("content" when empty) is
// used in place of the artifact's own label.
std::string format_artifact_reference(const ContextArtifact& artifact, std::string_view label);

// Where artifacts are stored and read. Every operation that names an
// artifact names its thread too, and an implementation refuses an artifact
// of another thread. Implementations must be safe to call from several
// threads at once. Failures throw kelvo_base::Error with a message.
class ContextArtifactAccess {
 public:
  virtual ~ContextArtifactAccess() = default;

  // Stores a copy of the content; returns the record with its new id, counts,
  // store path, creation time and `kelvo_owned` set.
  virtual ContextArtifact create_artifact(const NewContextArtifact& artifact) = 0;
  // As create_artifact with the content `write` hands out (`artifact.content`
  // is not read): a long content need not be held whole. The default
  // gathers the pieces and calls create_artifact.
  virtual ContextArtifact create_artifact_streamed(const NewContextArtifact& artifact,
                                                   const ArtifactContentWriter& write);
  // Adds `text` to the end; returns the record with its grown counts.
  virtual ContextArtifact append_artifact(std::string_view thread_id, std::string_view artifact_id,
                                          std::string_view text) = 0;
  virtual std::vector<ContextArtifact> list_artifacts(std::string_view thread_id) = 0;
  virtual ArtifactReadPage read_artifact(std::string_view thread_id, std::string_view artifact_id,
                                         std::uint64_t start_line, std::uint64_t limit) = 0;
  virtual ArtifactGrepPage grep_artifact(std::string_view thread_id, std::string_view artifact_id,
                                         std::string_view query, std::uint64_t offset, std::uint64_t limit) = 0;
  virtual ArtifactTailPage tail_artifact(std::string_view thread_id, std::string_view artifact_id,
                                         std::uint64_t lines) = 0;
  // Whether anything was removed.
  virtual bool delete_artifact(std::string_view thread_id, std::string_view artifact_id) = 0;
};

// A shared handle on one artifact store: copies reach the same store. Each
// operation passes its arguments unchanged to the implementation and returns
// its result or lets its failure through; the handle adds none of its own.
class ContextArtifactStore {
 public:
  // Throws std::invalid_argument for a null implementation, so that a handle
  // always reaches a store.
  explicit ContextArtifactStore(std::shared_ptr<ContextArtifactAccess> access);

  const std::shared_ptr<ContextArtifactAccess>& access() const noexcept { return access_; }

  ContextArtifact create(const NewContextArtifact& artifact) const;
  ContextArtifact append(std::string_view thread_id, std::string_view artifact_id, std::string_view text) const;
  std::vector<ContextArtifact> list_artifacts(std::string_view thread_id) const;
  ArtifactReadPage read_artifact(std::string_view thread_id, std::string_view artifact_id, std::uint64_t start_line,
                                 std::uint64_t limit) const;
  ArtifactGrepPage grep_artifact(std::string_view thread_id, std::string_view artifact_id, std::string_view query,
                                 std::uint64_t offset, std::uint64_t limit) const;
  ArtifactTailPage tail_artifact(std::string_view thread_id, std::string_view artifact_id,
                                 std::uint64_t lines) const;
  bool delete_artifact(std::string_view thread_id, std::string_view artifact_id) const;

 private:
  std::shared_ptr<ContextArtifactAccess> access_;
};

}  // namespace kelvo_api::artifacts
