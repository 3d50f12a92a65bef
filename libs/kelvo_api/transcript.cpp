#include "kelvo_api/transcript.hpp"

#include <utility>

namespace kelvo_api::transcript {

UserMessage UserMessage::from_text(std::string text) { return UserMessage{std::move(text), {}}; }

kelvo_base::Json json_write(const ProviderMetadata& v) { return v.value.get(); }

ProviderMetadata json_read(kelvo_base::JsonTag<ProviderMetadata>, const kelvo_base::Json& j) {
  // Through the Json codec so that a record-reading parse's duplicate marks
  // are dropped: the payload is a free value, not a record.
  return ProviderMetadata{kelvo_base::from_json<kelvo_base::Json>(j)};
}

std::string json_expecting(kelvo_base::JsonTag<ProviderMetadata>) { return "any valid JSON value"; }

}  // namespace kelvo_api::transcript
