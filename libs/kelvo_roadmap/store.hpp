// The one state file of a state root: STATE_ROOT/roadmaps/state.json, the
// working state of the roadmap document in hand, pretty JSON without a
// trailing line feed.
#pragma once

#include <filesystem>
#include <optional>

#include "kelvo_roadmap/document.hpp"

namespace kelvo_roadmap::store {

class RoadmapStateStore {
 public:
  explicit RoadmapStateStore(std::filesystem::path state_root) : root_(std::move(state_root)) {}

  std::filesystem::path file() const { return root_ / "roadmaps" / "state.json"; }
  // None when the file cannot even be inspected; "read <file>" when it
  // cannot be read; the JSON reader's error when it is not a state.
  std::optional<RoadmapState> load() const;
  void save(const RoadmapState& state) const;

 private:
  std::filesystem::path root_;
};

}  // namespace kelvo_roadmap::store
