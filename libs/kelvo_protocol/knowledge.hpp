// Results of the knowledge-document methods. No key is ever left out: a
// document the store does not return is written as null, an empty list as [].
#pragma once

#include <optional>
#include <vector>

#include "kelvo_api/knowledge.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

struct KnowledgeListResult {
  std::vector<kelvo_api::knowledge::KnowledgeDocSummary> documents;
  friend bool operator==(const KnowledgeListResult&, const KnowledgeListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeListResult>) {
  return kelvo_base::record<KnowledgeListResult>("KnowledgeListResult",
                                                 kelvo_base::field("documents", &KnowledgeListResult::documents));
}

struct KnowledgeReadResult {
  std::optional<kelvo_api::knowledge::KnowledgeDocument> document;
  friend bool operator==(const KnowledgeReadResult&, const KnowledgeReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeReadResult>) {
  return kelvo_base::record<KnowledgeReadResult>(
      "KnowledgeReadResult", kelvo_base::field("document", &KnowledgeReadResult::document).required_key());
}

// Answer of "knowledge/save", "knowledge/update" and "knowledge/links/set":
// the document as stored after the change.
struct KnowledgeSaveResult {
  kelvo_api::knowledge::KnowledgeDocument document;
  friend bool operator==(const KnowledgeSaveResult&, const KnowledgeSaveResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeSaveResult>) {
  return kelvo_base::record<KnowledgeSaveResult>("KnowledgeSaveResult",
                                                 kelvo_base::field("document", &KnowledgeSaveResult::document));
}

// The store's answer, unchanged: false is a successful answer too.
struct KnowledgeDeleteResult {
  bool archived = false;
  friend bool operator==(const KnowledgeDeleteResult&, const KnowledgeDeleteResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeDeleteResult>) {
  return kelvo_base::record<KnowledgeDeleteResult>("KnowledgeDeleteResult",
                                                   kelvo_base::field("archived", &KnowledgeDeleteResult::archived));
}

// Plural: the singular KnowledgeSearchResult is one element of `results`.
struct KnowledgeSearchResults {
  std::vector<kelvo_api::knowledge::KnowledgeSearchResult> results;
  friend bool operator==(const KnowledgeSearchResults&, const KnowledgeSearchResults&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeSearchResults>) {
  return kelvo_base::record<KnowledgeSearchResults>("KnowledgeSearchResults",
                                                    kelvo_base::field("results", &KnowledgeSearchResults::results));
}

struct KnowledgeRevisionsResult {
  std::vector<kelvo_api::knowledge::KnowledgeRevisionInfo> revisions;
  friend bool operator==(const KnowledgeRevisionsResult&, const KnowledgeRevisionsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeRevisionsResult>) {
  return kelvo_base::record<KnowledgeRevisionsResult>(
      "KnowledgeRevisionsResult", kelvo_base::field("revisions", &KnowledgeRevisionsResult::revisions));
}

}  // namespace kelvo_protocol
