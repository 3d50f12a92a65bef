/*
 * Converts document kinds to and from their words and derives a document's summary. JSON uses the
 * same parse and text pair, so a kind reads back equal unless custom() was given a named kind's
 * word.
 */
#include "kelvo_api/knowledge.hpp"

#include <array>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::knowledge {

namespace {

// Same order as KnowledgeKind::Named: parse casts the index to the enum and text indexes by it, so
// "runbook" at 4 is Runbook.
constexpr std::array<std::string_view, 7> kNamedWords{"memory",  "requirement", "decision", "research",
                                                      "runbook", "artifact",    "note"};

constexpr std::size_t kPreviewChars = 160;

}  // namespace

KnowledgeKind KnowledgeKind::custom(std::string text) {
  KnowledgeKind kind;
  kind.custom_ = std::move(text);
  return kind;
}

KnowledgeKind KnowledgeKind::parse(std::string_view text) {
  for (std::size_t i = 0; i < kNamedWords.size(); ++i) {
    if (kNamedWords[i] == text) return KnowledgeKind(static_cast<Named>(i));
  }
  return custom(std::string(text));
}

std::string_view KnowledgeKind::text() const noexcept {
  // For a custom kind the view points into this object and must not outlive it.
  return named_ ? kNamedWords[*named_] : std::string_view(custom_);
}

kelvo_base::Json json_write(const KnowledgeKind& kind) { return kelvo_base::Json(kind.text()); }

KnowledgeKind json_read(kelvo_base::JsonTag<KnowledgeKind>, const kelvo_base::Json& json) {
  return KnowledgeKind::parse(kelvo_base::from_json<std::string>(json));
}

std::string json_expecting(kelvo_base::JsonTag<KnowledgeKind>) { return "a string"; }

KnowledgeDocSummary KnowledgeDocument::summary() const {
  KnowledgeDocSummary s;
  s.id = id;
  s.scope = scope;
  s.kind = kind;
  s.slug = slug;
  s.title = title;
  s.status = status;
  s.source = source;
  s.tags = tags;
  s.links = links;
  s.revision = revision;
  s.byte_count = body.size();
  // Cut by characters, never inside one, so the preview stays valid text.
  const std::string_view head = kelvo_base::truncate_chars(body, kPreviewChars);
  s.preview = std::string(head);
  // Both sizes are in bytes; a body of exactly 160 characters gets no dots.
  if (head.size() < body.size()) s.preview += "...";
  s.created_at = created_at;
  s.updated_at = updated_at;
  return s;
}

}  // namespace kelvo_api::knowledge
