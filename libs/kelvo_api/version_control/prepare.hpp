// A version-control provider that can get ready for a workspace's change
// listings ahead of the first: a turn says so once the model starts a call
// that runs commands, while the call's arguments still stream, so that the
// check around the command need not set things up on its path (and a turn
// answered in text sets nothing up).
#pragma once

#include <filesystem>

#include "kelvo_api/version_control/provider.hpp"

namespace kelvo_api::version_control {

// Implemented beside VcsProvider by a provider that has something to prepare.
class PreparesChangeListings {
 public:
  // Starts the preparation for the workspace at `root` and returns at once;
  // never fails (a listing then only costs what it costs unprepared).
  virtual void prepare_change_listings(const std::filesystem::path& root) const = 0;

 protected:
  ~PreparesChangeListings() = default;
};

}  // namespace kelvo_api::version_control
