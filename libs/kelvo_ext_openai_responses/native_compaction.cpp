/*
 * Prepares what survives a provider-side compaction and checks the stream that delivers it. The
 * messages picked by retained_client_messages are meant to go into compaction_stream, which reads
 * the inner stream until its completion event. It then emits one metadata event with the new
 * input, and on the next call the completion event it held back. Progress, usage and metadata
 * without "output" pass through as they come, and a broken rule ends the stream with a
 * ProviderFailureError.
 */
#include "kelvo_ext_openai_responses/native_compaction.hpp"

#include "kelvo_api/provider_error.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_base::Json;
namespace ev = kelvo_api::inference_events;
namespace pe = kelvo_api::provider_error;

std::vector<Json> retained_client_messages(const Json& body) {
  std::vector<Json> out;
  const Json* input = body.find("input");
  if (!input || !input->is_array()) return out;
  const auto& items = input->get_array();
  std::size_t total = 0;
  // The index is tested before it is lowered, so the unsigned count stops after item 0 and an
  // empty list is not entered.
  for (std::size_t i = items.size(); i-- > 0;) {
    const Json& item = items[i];
    const Json* type = item.find("type");
    const Json* role = item.find("role");
    if (!type || type->as_str() != std::string_view("message") || !role || !role->as_str()) continue;
    auto r = *role->as_str();
    if (r != "user" && r != "system" && r != "developer") continue;
    std::size_t size = kelvo_base::to_json_string(item).size();
    // While nothing is kept, a message of whatever size is taken. Later, one that does not fit is
    // skipped but the walk goes on: sizes of 30000, 15000 and 8000, newest first, keep the first
    // and third, 38000 bytes in all.
    if (total == 0 || total + size <= 40'000) {
      total += size;
      out.push_back(item);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// Throws out of next(). Callers set finished_ beforehand, so that a further call gives nullopt and
// does not read the inner stream again.
[[noreturn]] void fail(pe::ProviderFailureKind kind, std::string message) {
  throw pe::ProviderFailureError(pe::ProviderFailure::make(kind, std::move(message)));
}

// Ids must be equal or missing on both sides; an id on one side only means two boundaries. The
// encrypted content must be there on both sides and match.
bool same_boundary(const Json& a, const Json& b) {
  const Json* ia = a.find("id");
  const Json* ib = b.find("id");
  bool ids = (!ia && !ib) || (ia && ib && *ia == *ib);
  const Json* ea = a.find("encrypted_content");
  const Json* eb = b.find("encrypted_content");
  return ids && ea && eb && *ea == *eb;
}

class CompactionStream final : public kelvo_api::inference_engine::InferenceEventStream {
 public:
  CompactionStream(kelvo_api::inference_engine::InferenceEventStreamPtr inner, std::vector<Json> retained)
      : inner_(std::move(inner)), retained_(std::move(retained)) {}

  kelvo_base::Task<std::optional<ev::InferenceEvent>> next() override {
    // The completion event held back by the previous call goes out now. The inner stream is
    // released with it, and later calls give nullopt.
    if (pending_) {
      auto e = std::move(*pending_);
      pending_.reset();
      finished_ = true;
      inner_.reset();
      co_return e;
    }
    if (finished_) co_return std::nullopt;
    for (;;) {
      std::optional<ev::InferenceEvent> event;
      try {
        event = co_await inner_->next();
      } catch (...) {
        finished_ = true;
        throw;
      }
      if (!event) {
        finished_ = true;
        // Ending without a completion event is a failure even when a boundary has already been
        // seen.
        fail(pe::ProviderFailureKind::StreamInterrupted, "compaction stream ended before terminal completion");
      }
      if (auto* c = std::get_if<ev::CompactionProgress>(&*event)) {
        // Progress with another status, or without an item, is passed on unchecked.
        if (c->status == "completed" && c->item) {
          const Json* enc = c->item->find("encrypted_content");
          if (!enc || !enc->as_str() || enc->as_str()->empty()) {
            finished_ = true;
            fail(pe::ProviderFailureKind::Protocol, "compaction boundary is missing encrypted content");
          }
          if (boundary_ && !same_boundary(*boundary_, *c->item)) {
            finished_ = true;
            fail(pe::ProviderFailureKind::Protocol, "compaction response contains multiple opaque boundaries");
          }
          // The same boundary may be reported again; the first copy is the one kept.
          if (!boundary_) boundary_ = *c->item;
        }
        co_return event;
      }
      if (std::holds_alternative<ev::TokenUsage>(*event)) co_return event;
      if (auto* m = std::get_if<ev::ProviderMetadata>(&*event)) {
        // Metadata with "output" is held back, as this stream reports an output of its own at the
        // end.
        if (!m->value.find("output")) co_return event;
        continue;
      }
      if (std::holds_alternative<ev::ToolCallCompleted>(*event)) {
        finished_ = true;
        fail(pe::ProviderFailureKind::Protocol, "compaction emitted an executable tool call");
      }
      if (auto* f = std::get_if<ev::InferenceFailure>(&*event)) {
        finished_ = true;
        // A failure event becomes an exception that keeps its message.
        fail(pe::ProviderFailureKind::Protocol, f->message);
      }
      if (std::holds_alternative<ev::CompletionMetadata>(*event)) {
        if (!boundary_) {
          finished_ = true;
          fail(pe::ProviderFailureKind::Protocol, "compaction completed without an opaque boundary");
        }
        Json compacted = Json::array();
        // The messages are moved out, which is sound because this branch runs once: pending_ is
        // set below and the next call finishes the stream.
        for (auto& r : retained_) compacted.push_back(std::move(r));
        compacted.push_back(*boundary_);
        pending_ = std::move(*event);
        // "output" holds the boundary alone, "compacted_input" the retained messages and then the
        // boundary: two messages make three items.
        co_return ev::InferenceEvent(
            ev::ProviderMetadata{Json{{"output", Json::array({*boundary_})}, {"compacted_input", std::move(compacted)}}});
      }
      // Deltas, tool-call starts, output items and hosted calls say nothing here.
    }
  }

 private:
  kelvo_api::inference_engine::InferenceEventStreamPtr inner_;
  std::vector<Json> retained_;
  std::optional<Json> boundary_;
  // The completion event, between the call that emits the compacted input and the next one.
  std::optional<ev::InferenceEvent> pending_;
  bool finished_ = false;
};

}  // namespace

kelvo_api::inference_engine::InferenceEventStreamPtr compaction_stream(kelvo_api::inference_engine::InferenceEventStreamPtr inner,
                                                                      std::vector<Json> retained) {
  return std::make_unique<CompactionStream>(std::move(inner), std::move(retained));
}

}  // namespace kelvo_ext_openai_responses
