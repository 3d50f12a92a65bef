// The knowledge store service: an extension that keeps knowledge documents
// registers a KnowledgeStore in the extension registry; the app server's
// knowledge methods use the first one registered. No store ships with the
// system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/knowledge.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_api::knowledge {

// A document to be created.
struct KnowledgeNewDocument {
  memory::MemoryScope scope;
  KnowledgeKind kind = KnowledgeKind::Note;
  std::string title;
  std::string body;
  std::vector<std::string> tags;
  friend bool operator==(const KnowledgeNewDocument&, const KnowledgeNewDocument&) = default;
};

// Which documents to list; an absent value does not filter.
struct KnowledgeListQuery {
  std::optional<memory::MemoryScope> scope;
  std::optional<KnowledgeKind> kind;
  std::optional<std::string> tag;
  std::optional<KnowledgeStatus> status;
  bool include_archived = false;
  std::uint32_t limit = 50;
  friend bool operator==(const KnowledgeListQuery&, const KnowledgeListQuery&) = default;
};

// A search; an absent scope or kind does not filter.
struct KnowledgeSearchQuery {
  std::optional<memory::MemoryScope> scope;
  std::optional<KnowledgeKind> kind;
  std::string text;
  std::uint32_t limit = 10;
  bool include_global = false;  // also search global documents
  friend bool operator==(const KnowledgeSearchQuery&, const KnowledgeSearchQuery&) = default;
};

// A change to a document: only the values given change.
struct KnowledgeDocumentChange {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> tags;
  std::optional<KnowledgeStatus> status;
  friend bool operator==(const KnowledgeDocumentChange&, const KnowledgeDocumentChange&) = default;
};

// Adds a link from one document to another, or removes it.
struct KnowledgeLinkChange {
  std::string from;
  std::string to;
  KnowledgeLinkType link_type = KnowledgeLinkType::RelatesTo;
  bool remove = false;
  friend bool operator==(const KnowledgeLinkChange&, const KnowledgeLinkChange&) = default;
};

// A knowledge store. Implementations are shared between callers and must be
// safe to call from any thread. Every operation may fail with a
// kelvo_base::Error.
class KnowledgeStore {
 public:
  virtual ~KnowledgeStore() = default;

  // The store's id, by which the registry identifies it.
  virtual std::string id() const = 0;
  // Stores a new document and yields it as stored (id, slug, revision, hash).
  virtual kelvo_base::Task<KnowledgeDocument> save(KnowledgeNewDocument document) = 0;
  // The current revision of a document, or nothing.
  virtual kelvo_base::Task<std::optional<KnowledgeDocument>> get(std::string id) = 0;
  // One revision of a document, or nothing.
  virtual kelvo_base::Task<std::optional<KnowledgeDocument>> get_revision(std::string id, std::uint32_t revision) = 0;
  virtual kelvo_base::Task<std::vector<KnowledgeDocSummary>> list(KnowledgeListQuery query) = 0;
  virtual kelvo_base::Task<std::vector<KnowledgeSearchResult>> search(KnowledgeSearchQuery query) = 0;
  // Applies a change and yields the document after it.
  virtual kelvo_base::Task<KnowledgeDocument> update(std::string id, KnowledgeDocumentChange change) = 0;
  // Whether a document was archived.
  virtual kelvo_base::Task<bool> archive(std::string id) = 0;
  // Yields the document that holds the link, after the change.
  virtual kelvo_base::Task<KnowledgeDocument> set_link(KnowledgeLinkChange change) = 0;
  virtual kelvo_base::Task<std::vector<KnowledgeRevisionInfo>> revisions(std::string id) = 0;
};

}  // namespace kelvo_api::knowledge
