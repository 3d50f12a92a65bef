// A provider as the server lists it, for the picker tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kelvo_protocol/models.hpp"

namespace kelvo_tui::testing {

// Builds the descriptor field by field. Left out, models gives a provider that lists none;
// otherwise each string becomes a model with just its id set here, in the order passed.
inline kelvo_protocol::ProviderDescriptor provider(std::string id, std::string name,
                                                   kelvo_api::inference_request::ProviderAuthType auth,
                                                   bool authenticated, std::vector<std::string> models = {}) {
  kelvo_protocol::ProviderDescriptor p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.auth_type = auth;
  p.authenticated = authenticated;
  for (auto& m : models) {
    // A fresh descriptor on each pass, because the previous one was moved from.
    kelvo_api::inference_engine::ModelDescriptor model;
    model.id = m;
    p.models.push_back(std::move(model));
  }
  return p;
}

}  // namespace kelvo_tui::testing
