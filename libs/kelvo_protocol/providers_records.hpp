// The two selection requests: "model/select" (a manual or automatic choice,
// optionally for one thread) and "providers/select" (a concrete provider;
// its thread key is snake_case, unlike the model request's).
#pragma once

#include <optional>
#include <string>

#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/thread_params.hpp"

namespace kelvo_protocol {

struct ModelSelectParams {
  ModelSelectChoice selection;
  std::optional<std::string> thread_id;  // absent: the server's default selection changes
  friend bool operator==(const ModelSelectParams&, const ModelSelectParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ModelSelectParams>) {
  using kelvo_base::field;
  using P = ModelSelectParams;
  return kelvo_base::record<P>("ModelSelectParams", field("selection", &P::selection),
                               field("threadId", &P::thread_id).skip_if_absent());
}

struct ProviderSelectParams {
  std::optional<std::string> backend;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<std::string> thread_id;
  friend bool operator==(const ProviderSelectParams&, const ProviderSelectParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProviderSelectParams>) {
  using kelvo_base::field;
  using P = ProviderSelectParams;
  return kelvo_base::record<P>("ProviderSelectParams", field("backend", &P::backend).skip_if_absent(),
                               field("provider", &P::provider), field("model", &P::model).skip_if_absent(),
                               field("reasoning", &P::reasoning).skip_if_absent(),
                               field("thread_id", &P::thread_id).skip_if_absent());
}

}  // namespace kelvo_protocol
