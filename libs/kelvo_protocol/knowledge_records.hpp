// Params of "knowledge/read": a document, at one revision or the latest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

struct KnowledgeReadParams {
  std::string doc_id;
  std::optional<std::uint32_t> revision;  // null: the latest revision
  friend bool operator==(const KnowledgeReadParams&, const KnowledgeReadParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeReadParams>) {
  using kelvo_base::field;
  return kelvo_base::record<KnowledgeReadParams>("KnowledgeReadParams", field("docId", &KnowledgeReadParams::doc_id),
                                                 field("revision", &KnowledgeReadParams::revision));
}

}  // namespace kelvo_protocol
