// A tab's transcript records for a new view of its session: the session's
// shared rows themselves, one record per message.
#pragma once

#include <cstddef>

#include "kelvo_desktop/conversation/message.hpp"

namespace kelvo_desktop::conversation {

// The records of `rows`, in their order. `previous` are the records of the
// view before, made from `previous_rows` (none for a first view); `shift`
// rows were put in front since. A row the session kept is the same object,
// so its record is reused without a look at its content; a row rebuilt
// with the same content keeps the record the window already has, whose
// address its caches know. Every other record is the session's row; when
// every record is, the list is the session's own list too.
Messages records(const kelvo_session::NativeRowList& rows, const Messages* previous,
                 const kelvo_session::NativeRowList* previous_rows, std::size_t shift);

}  // namespace kelvo_desktop::conversation
