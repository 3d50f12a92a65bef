// Finding catalogue rows by what they offer, so that tests do not depend on
// particular model ids.
#pragma once

#include <algorithm>
#include <functional>
#include <string_view>

#include "kelvo_api/catalog.hpp"

namespace kelvo_core::testing {

namespace catalog = kelvo_api::catalog;

inline const catalog::ModelCatalogEntry* find_row(const std::function<bool(const catalog::ModelCatalogEntry&)>& pred) {
  for (const auto& row : catalog::model_catalog()) {
    if (pred(row)) return &row;
  }
  return nullptr;
}

inline bool offers(const catalog::ModelCatalogEntry& row, std::string_view effort) {
  return std::any_of(row.reasoning_options.begin(), row.reasoning_options.end(),
                     [&](const auto& o) { return o.effort == effort; });
}

}  // namespace kelvo_core::testing
