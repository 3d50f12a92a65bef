// Appends that leave a file as it was when they fail: logs and other files
// that only grow, whose next append would otherwise land after a piece of
// the failed one.
#pragma once

#include <string_view>

namespace kelvo_base {

// `EndTornLine`: a file whose last line has no line feed (a crash mid-write,
// which no cut-back can undo) gets one before `data`, so that `data` starts
// a line of its own and the torn text is one line readers skip. For JSONL.
enum class AppendLead { AsIs, EndTornLine };

// Writes `data` at the end of the file open on `fd` (opened with O_APPEND
// and for reading, as the lead is read back) all or nothing: a write cut
// short goes on, and a write refused part-way (a full disk, a file size
// limit) cuts the file back to its size before the append. The caller is
// the file's only appender meanwhile (a lock), or the cut could take away
// another's record. 0, or the errno of what failed.
int append_whole(int fd, std::string_view data, AppendLead lead = AppendLead::AsIs) noexcept;

}  // namespace kelvo_base
