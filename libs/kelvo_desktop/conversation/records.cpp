/*
 * Walks the new rows once, taking for each one either the held record or the session's row, and
 * starts a list of its own only at the first row where the two are different objects.
 */
#include "kelvo_desktop/conversation/records.hpp"

#include "kelvo_session/message.hpp"

namespace kelvo_desktop::conversation {

Messages records(const kelvo_session::NativeRowList& rows, const Messages* previous,
                 const kelvo_session::NativeRowList* previous_rows, std::size_t shift) {
  Messages::List out;
  bool own = true;  // every record so far is the session's row
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SharedMessage record = rows.shared(i);
    // With a shift of 2, new row 5 is matched with old record 3.
    if (previous && i >= shift && i - shift < previous->size()) {
      const std::size_t j = i - shift;
      const SharedMessage& held = (*previous)[j];
      const bool kept = previous_rows && j < previous_rows->size() && previous_rows->shared(j) == rows.shared(i);
      if (kept || *held == rows[i]) record = held;
    }
    if (own && record != rows.shared(i)) {
      own = false;
      out.reserve(rows.size());
      // Every earlier record was the session's own pointer, so the i rows passed so far are copied
      // in one go.
      out.assign(rows.rows().begin(), rows.rows().begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!own) out.push_back(std::move(record));
  }
  if (own) return Messages(rows.shared_rows());
  return Messages(std::move(out));
}

}  // namespace kelvo_desktop::conversation
