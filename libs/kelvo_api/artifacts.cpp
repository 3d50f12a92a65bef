/*
 * Derives the two public forms of a stored artifact, a descriptor and a reference text, and
 * carries store calls to an implementation. The handle keeps no state but a shared pointer,
 * checked once at construction, so its forwarding methods use it without testing. Streamed
 * creation falls back here to gathering the text and making one ordinary create call.
 */
#include "kelvo_api/artifacts.hpp"

#include <stdexcept>
#include <utility>

namespace kelvo_api::artifacts {

ContextArtifactDescriptor ContextArtifact::descriptor() const {
  // Values are matched to the descriptor's fields by position, so this order must follow its
  // declaration; swapping two strings such as thread_id and turn_id would still compile.
  return ContextArtifactDescriptor{id,     kind,           thread_id, turn_id, byte_count, line_count, source_tool_id,
                                   label,  retention_expires_at, created_at};
}

std::string format_artifact_reference(const ContextArtifact& artifact, std::string_view label) {
  std::string out = "[artifact: ";
  out += kelvo_base::enum_name(artifact.kind);
  out += ' ';
  // With an empty label, a tool output of 3 lines and 20 bytes with id a1 starts "[artifact:
  // tool_output content lines=3 bytes=20 id=a1]".
  out += label.empty() ? std::string_view("content") : label;
  out += " lines=";
  out += std::to_string(artifact.line_count);
  out += " bytes=";
  out += std::to_string(artifact.byte_count);
  out += " id=";
  out += artifact.id;
  out += "]\nUse read_artifact, grep_artifact, or tail_artifact with artifact_id \"";
  out += artifact.id;
  out += "\" to inspect more.";
  return out;
}

ContextArtifact ContextArtifactAccess::create_artifact_streamed(const NewContextArtifact& artifact,
                                                               const ArtifactContentWriter& write) {
  NewContextArtifact whole = artifact;
  // Emptied first, or the pieces would be appended after any content the caller had set.
  whole.content.clear();
  // If the writer throws, create_artifact is never reached.
  write([&](std::string_view piece) { whole.content.append(piece); });
  return create_artifact(whole);
}

ContextArtifactStore::ContextArtifactStore(std::shared_ptr<ContextArtifactAccess> access)
    : access_(std::move(access)) {
  // Tests the member because the parameter has already been moved from and is null by now.
  if (!access_) throw std::invalid_argument("context artifact store needs an implementation");
}

ContextArtifact ContextArtifactStore::create(const NewContextArtifact& artifact) const {
  return access_->create_artifact(artifact);
}

ContextArtifact ContextArtifactStore::append(std::string_view thread_id, std::string_view artifact_id,
                                             std::string_view text) const {
  return access_->append_artifact(thread_id, artifact_id, text);
}

std::vector<ContextArtifact> ContextArtifactStore::list_artifacts(std::string_view thread_id) const {
  return access_->list_artifacts(thread_id);
}

ArtifactReadPage ContextArtifactStore::read_artifact(std::string_view thread_id, std::string_view artifact_id,
                                                     std::uint64_t start_line, std::uint64_t limit) const {
  return access_->read_artifact(thread_id, artifact_id, start_line, limit);
}

ArtifactGrepPage ContextArtifactStore::grep_artifact(std::string_view thread_id, std::string_view artifact_id,
                                                     std::string_view query, std::uint64_t offset,
                                                     std::uint64_t limit) const {
  return access_->grep_artifact(thread_id, artifact_id, query, offset, limit);
}

ArtifactTailPage ContextArtifactStore::tail_artifact(std::string_view thread_id, std::string_view artifact_id,
                                                     std::uint64_t lines) const {
  return access_->tail_artifact(thread_id, artifact_id, lines);
}

// Const covers only the handle's pointer, so a const handle can still delete.
bool ContextArtifactStore::delete_artifact(std::string_view thread_id, std::string_view artifact_id) const {
  return access_->delete_artifact(thread_id, artifact_id);
}

}  // namespace kelvo_api::artifacts
