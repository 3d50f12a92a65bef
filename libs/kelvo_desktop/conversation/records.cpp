#include "kelvo_desktop/conversation/records.hpp"

#include "kelvo_tui/app/surface.hpp"

namespace kelvo_desktop::conversation {

std::vector<SharedMessage> records(const kelvo_tui::app::NativeRowList& rows,
                                   const std::vector<SharedMessage>* previous,
                                   const kelvo_tui::app::NativeRowList* previous_rows, std::size_t shift) {
  std::vector<SharedMessage> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (previous && i >= shift && i - shift < previous->size()) {
      const std::size_t j = i - shift;
      const SharedMessage& record = (*previous)[j];
      const bool kept = previous_rows && j < previous_rows->size() && previous_rows->shared(j) == rows.shared(i);
      if (kept || *record == rows[i]) {
        out.push_back(record);
        continue;
      }
    }
    out.push_back(rows.shared(i));
  }
  return out;
}

}  // namespace kelvo_desktop::conversation
