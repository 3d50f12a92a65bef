// Knowledge documents: titled markdown documents (notes, runbooks,
// decisions, ...) kept for a scope, with a kind, a status, tags, typed links
// and a revision history. The app server's knowledge methods, the command
// line and the knowledge events speak in these records. Record keys are
// camelCase and every key is always written; the event payloads at the end
// use snake_case keys.
//
// The store interface is in kelvo_api/knowledge_store.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/memory.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::knowledge {

// The kind of a document: one of seven named kinds, or a custom kind holding
// any other text. Written, shown and read as one text.
class KnowledgeKind {
 public:
  enum Named : std::uint8_t { Memory, Requirement, Decision, Research, Runbook, Artifact, Note };

  // Implicit, so that KnowledgeKind::Runbook is a kind.
  KnowledgeKind(Named named) noexcept : named_(named) {}
  // A custom kind. parse() never makes one from a named kind's word.
  static KnowledgeKind custom(std::string text);
  // The named kind whose word is exactly `text` (byte for byte), else a
  // custom kind holding `text`. Never fails.
  static KnowledgeKind parse(std::string_view text);

  bool is_custom() const noexcept { return !named_.has_value(); }
  std::optional<Named> named() const noexcept { return named_; }
  // The word of a named kind ("runbook"), or the custom text unchanged. This
  // is also its display form.
  std::string_view text() const noexcept;

  friend bool operator==(const KnowledgeKind&, const KnowledgeKind&) = default;

 private:
  KnowledgeKind() = default;
  std::optional<Named> named_;
  std::string custom_;
};
kelvo_base::Json json_write(const KnowledgeKind& kind);
KnowledgeKind json_read(kelvo_base::JsonTag<KnowledgeKind>, const kelvo_base::Json& json);
std::string json_expecting(kelvo_base::JsonTag<KnowledgeKind>);

enum class KnowledgeStatus { Active, Draft, Superseded, Archived };
constexpr auto json_enum(kelvo_base::JsonTag<KnowledgeStatus>) {
  using S = KnowledgeStatus;
  return kelvo_base::enum_names<S>(
      "KnowledgeStatus",
      {{S::Active, "active"}, {S::Draft, "draft"}, {S::Superseded, "superseded"}, {S::Archived, "archived"}});
}

// Who produced a document.
enum class KnowledgeSource { User, Agent, Reconciler, Import };
constexpr auto json_enum(kelvo_base::JsonTag<KnowledgeSource>) {
  using S = KnowledgeSource;
  return kelvo_base::enum_names<S>(
      "KnowledgeSource",
      {{S::User, "user"}, {S::Agent, "agent"}, {S::Reconciler, "reconciler"}, {S::Import, "import"}});
}

// How one document relates to another; the same words are the link
// command's choices.
enum class KnowledgeLinkType { RelatesTo, Supersedes, DerivedFrom, Contradicts, Duplicates };
constexpr auto json_enum(kelvo_base::JsonTag<KnowledgeLinkType>) {
  using L = KnowledgeLinkType;
  return kelvo_base::enum_names<L>("KnowledgeLinkType", {{L::RelatesTo, "relates_to"},
                                                         {L::Supersedes, "supersedes"},
                                                         {L::DerivedFrom, "derived_from"},
                                                         {L::Contradicts, "contradicts"},
                                                         {L::Duplicates, "duplicates"}});
}

// A typed link from the document that holds it to another.
struct KnowledgeLink {
  KnowledgeLinkType type = KnowledgeLinkType::RelatesTo;
  std::string to;  // the other document's id
  friend bool operator==(const KnowledgeLink&, const KnowledgeLink&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeLink>) {
  using kelvo_base::field;
  return kelvo_base::record<KnowledgeLink>("KnowledgeLink", field("type", &KnowledgeLink::type),
                                           field("to", &KnowledgeLink::to));
}

// A document without its body, for lists, search hits and events.
struct KnowledgeDocSummary {
  std::string id;
  memory::MemoryScope scope;
  KnowledgeKind kind = KnowledgeKind::Note;
  std::string slug;
  std::string title;
  KnowledgeStatus status = KnowledgeStatus::Active;
  KnowledgeSource source = KnowledgeSource::User;
  std::vector<std::string> tags;
  std::vector<KnowledgeLink> links;
  std::uint32_t revision = 0;
  std::uint64_t byte_count = 0;  // of the body, in UTF-8
  std::string preview;           // the body's first 160 characters, "..." when cut
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;
  friend bool operator==(const KnowledgeDocSummary&, const KnowledgeDocSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeDocSummary>) {
  using kelvo_base::field;
  using S = KnowledgeDocSummary;
  return kelvo_base::record<S>(
      "KnowledgeDocSummary", field("id", &S::id), field("scope", &S::scope), field("kind", &S::kind),
      field("slug", &S::slug), field("title", &S::title), field("status", &S::status), field("source", &S::source),
      field("tags", &S::tags).with_default(), field("links", &S::links).with_default(), field("revision", &S::revision),
      field("byteCount", &S::byte_count), field("preview", &S::preview), field("createdAt", &S::created_at),
      field("updatedAt", &S::updated_at));
}

// One document at its current revision.
struct KnowledgeDocument {
  std::string id;
  memory::MemoryScope scope;
  KnowledgeKind kind = KnowledgeKind::Note;
  std::string slug;
  std::string title;
  KnowledgeStatus status = KnowledgeStatus::Active;
  KnowledgeSource source = KnowledgeSource::User;
  std::vector<std::string> tags;
  std::vector<KnowledgeLink> links;
  std::uint32_t revision = 0;
  std::string content_hash;
  std::string body;  // markdown
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;

  // The document without its body: its byte count and a preview instead.
  KnowledgeDocSummary summary() const;

  friend bool operator==(const KnowledgeDocument&, const KnowledgeDocument&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeDocument>) {
  using kelvo_base::field;
  using D = KnowledgeDocument;
  return kelvo_base::record<D>(
      "KnowledgeDocument", field("id", &D::id), field("scope", &D::scope), field("kind", &D::kind),
      field("slug", &D::slug), field("title", &D::title), field("status", &D::status), field("source", &D::source),
      field("tags", &D::tags).with_default(), field("links", &D::links).with_default(), field("revision", &D::revision),
      field("contentHash", &D::content_hash), field("body", &D::body), field("createdAt", &D::created_at),
      field("updatedAt", &D::updated_at));
}

// One entry of a document's revision history.
struct KnowledgeRevisionInfo {
  std::uint32_t revision = 0;
  std::string content_hash;
  kelvo_base::DateTime created_at;
  friend bool operator==(const KnowledgeRevisionInfo&, const KnowledgeRevisionInfo&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeRevisionInfo>) {
  using kelvo_base::field;
  using R = KnowledgeRevisionInfo;
  return kelvo_base::record<R>("KnowledgeRevisionInfo", field("revision", &R::revision),
                               field("contentHash", &R::content_hash), field("createdAt", &R::created_at));
}

// How a search hit is cited.
struct KnowledgeCitation {
  std::string doc_id;
  std::string scope_id;
  std::string title;
  std::string snippet;
  std::uint32_t score_millis = 0;
  friend bool operator==(const KnowledgeCitation&, const KnowledgeCitation&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeCitation>) {
  using kelvo_base::field;
  using C = KnowledgeCitation;
  return kelvo_base::record<C>("KnowledgeCitation", field("docId", &C::doc_id), field("scopeId", &C::scope_id),
                               field("title", &C::title), field("snippet", &C::snippet),
                               field("scoreMillis", &C::score_millis));
}

// One hit of a knowledge search.
struct KnowledgeSearchResult {
  KnowledgeDocSummary document;
  float score = 0;
  std::string snippet;
  KnowledgeCitation citation;
  friend bool operator==(const KnowledgeSearchResult&, const KnowledgeSearchResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeSearchResult>) {
  using kelvo_base::field;
  using R = KnowledgeSearchResult;
  return kelvo_base::record<R>("KnowledgeSearchResult", field("document", &R::document), field("score", &R::score),
                               field("snippet", &R::snippet), field("citation", &R::citation));
}

// ---------------------------------------------------------------------------
// Event payloads, snake_case; every key is required.

// "knowledge/saved": the stored document's summary.
struct KnowledgeSaved {
  KnowledgeDocSummary document;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const KnowledgeSaved&, const KnowledgeSaved&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeSaved>) {
  using kelvo_base::field;
  return kelvo_base::record<KnowledgeSaved>("KnowledgeSaved", field("document", &KnowledgeSaved::document),
                                            field("timestamp", &KnowledgeSaved::timestamp));
}

// "knowledge/updated"
struct KnowledgeUpdated {
  KnowledgeDocSummary document;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const KnowledgeUpdated&, const KnowledgeUpdated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeUpdated>) {
  using kelvo_base::field;
  return kelvo_base::record<KnowledgeUpdated>("KnowledgeUpdated", field("document", &KnowledgeUpdated::document),
                                              field("timestamp", &KnowledgeUpdated::timestamp));
}

// "knowledge/archived"
struct KnowledgeArchived {
  std::string doc_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const KnowledgeArchived&, const KnowledgeArchived&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeArchived>) {
  using kelvo_base::field;
  return kelvo_base::record<KnowledgeArchived>("KnowledgeArchived", field("doc_id", &KnowledgeArchived::doc_id),
                                               field("timestamp", &KnowledgeArchived::timestamp));
}

// "knowledge/linked": a link was added (`removed` false) or removed.
struct KnowledgeLinked {
  std::string from;  // the document that holds the link
  std::string to;
  KnowledgeLinkType link_type = KnowledgeLinkType::RelatesTo;
  bool removed = false;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const KnowledgeLinked&, const KnowledgeLinked&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeLinked>) {
  using kelvo_base::field;
  using L = KnowledgeLinked;
  return kelvo_base::record<L>("KnowledgeLinked", field("from", &L::from), field("to", &L::to),
                               field("link_type", &L::link_type), field("removed", &L::removed),
                               field("timestamp", &L::timestamp));
}

// The answer of every knowledge method while no knowledge store is registered.
inline constexpr std::string_view kNoKnowledgeStore = "No knowledge store is registered";

}  // namespace kelvo_api::knowledge
