/*
 * Keeps the working state of one state root in a single JSON file. A path that cannot be inspected
 * or does not exist loads as no state, while a file that exists but cannot be read or parsed
 * throws, so damaged state is not taken for a fresh start.
 */
#include "kelvo_roadmap/store.hpp"

#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_roadmap/parser.hpp"

namespace kelvo_roadmap::store {

std::optional<RoadmapState> RoadmapStateStore::load() const {
  const std::filesystem::path path = file();
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(path, code);
  if (code || !std::filesystem::exists(status)) return std::nullopt;
  std::string text;
  try {
    text = kelvo_base::read_required_regular_file(path);
  } catch (kelvo_base::Error& e) {
    throw std::move(e.context("read " + path.string()));
  }
  return kelvo_base::from_json_text<RoadmapState>(text);
}

void RoadmapStateStore::save(const RoadmapState& state) const {
  parser::atomic_write(file(), kelvo_base::to_json_pretty(state));
}

}  // namespace kelvo_roadmap::store
