// A tab's transcript bookkeeping beside its rows: where the turns start,
// a jump waiting for older history, when to ask the session for an older
// page, and how a new snapshot's rows patch the list without moving what
// the reader is looking at. Arithmetic only: the views apply the plans to
// their list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_desktop/conversation/message.hpp"
#include "kelvo_desktop/conversation/progress.hpp"

namespace kelvo_desktop::conversation::history {

// The message a row is ordered by: its message, or a group's prompt (so
// that rows ascend by it).
std::size_t row_key(const progress::Row& row);
// The first row whose key is at least `message` (binary search).
std::size_t first_row_at(const std::vector<progress::Row>& rows, std::size_t message);

// The rows at which turns start: plain rows of the user's own messages.
std::vector<std::size_t> turn_starts(const std::vector<progress::Row>& rows,
                                     const std::vector<SharedMessage>& messages);

// What waits for older history to arrive.
enum class Loading : std::uint8_t { Idle = 0, FirstTurn = 1, PreviousTurn = 2 };

struct History {
  std::vector<progress::Row> rows;
  std::shared_ptr<const std::vector<std::size_t>> turn_starts = std::make_shared<const std::vector<std::size_t>>();
  Loading loading = Loading::Idle;
  std::optional<std::size_t> pending_jump;  // the row a jump went to
  std::optional<std::uint64_t> older_requested_at;  // the history cursor of the last older request
  // Turns inserted in front of the loaded ones by older pages, counted
  // since the transcript was reset: a stored turn index stays valid after
  // adding the growth.
  std::uint64_t turn_shift = 0;
  bool loading_older = false;  // an older page was asked for since the reset
  // The loaded rows start inside a turn whose prompt is still in older
  // history: some row before the first turn start shows a message of a
  // turn's activity. `lead_row` is the first such row.
  bool lead_partial = false;
  std::size_t lead_row = 0;
};

// Whether a row's message belongs to a turn's activity (the messages a
// finished turn folds, and its final answer).
bool in_activity(const progress::Row& row, const std::vector<SharedMessage>& messages);

// Installs new rows: a pending jump follows its message (dropped when that
// message has no plain row any more), the turn starts are recomputed (the
// old list kept when equal) and `turn_shift` grows by the turns among the
// `prepended` messages.
void set_rows(History& h, std::vector<progress::Row> rows, const std::vector<SharedMessage>& messages,
              std::size_t prepended);

// Whether a row must be measured again: a message row showing another
// message or a changed one, a group that ends elsewhere or flipped open.
bool same_row(const progress::Row& a, const progress::Row& b, std::size_t prepended,
              const std::vector<SharedMessage>& old_messages, const std::vector<SharedMessage>& new_messages);

// Where the list stood before the update.
struct ListView {
  std::size_t first_visible = 0;
  float offset = 0;  // pixels into that row
  bool follows_end = true;
};

// What an update does to the list, in order: insert `front` rows at the
// top, measure `remeasure` (list indices, inclusive) again, replace
// `splice.old_count` rows at `splice.start` by `splice.new_count`, set the
// 74 px estimate, scroll to keep the reader's row.
struct Plan {
  std::size_t front = 0;
  std::optional<std::pair<std::size_t, std::size_t>> remeasure;
  struct Splice {
    std::size_t start = 0;
    std::size_t old_count = 0;
    std::size_t new_count = 0;
    friend bool operator==(const Splice&, const Splice&) = default;
  };
  std::optional<Splice> splice;
  bool estimate = false;
  struct Scroll {
    std::size_t row = 0;
    float offset = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  std::optional<Scroll> scroll;
};
Plan plan_update(const std::vector<progress::Row>& old_rows, const std::vector<progress::Row>& new_rows,
                 std::size_t prepended, const std::vector<SharedMessage>& old_messages,
                 const std::vector<SharedMessage>& new_messages, const ListView& list);

// The paging state a snapshot carries.
struct Paging {
  bool has_older = false;
  bool loading_older = false;
  std::optional<std::string> error;
  std::uint64_t cursor = 0;
};

// Whether an older page may be asked for now (the caller sends it and then
// calls `requested`).
bool may_request_older(const History& h, const Paging& p, bool force);
void requested(History& h, const Paging& p);

// After the rows of a snapshot: a failed page that was not asked again at
// this cursor ends the wait, so the retry control shows.
void settle_error(History& h, const Paging& p);

// The notice under the transcript.
enum class Notice : std::uint8_t { None, Loading, Retry };
Notice notice(const History& h, const Paging& p);

// A move of the transcript asked for by a key, the gutter, the rail or the
// notice.
enum class Jump : std::uint8_t { First = 0, Previous = 1, Next = 2, Latest = 3, Page = 4, Older = 5, Cancel = 6 };
struct Position {
  std::size_t top = 0;  // the first visible row
  float offset = 0;     // pixels into it
  bool follows_end = true;
  float viewport = 0;
  std::size_t row_count = 0;
};
// What the list does afterwards.
struct Move {
  std::optional<std::size_t> row;  // scroll this row to the top (offset 0)
  bool follow_end = false;
  std::optional<float> scroll_by;
  bool request_older = false;  // forced
  friend bool operator==(const Move&, const Move&) = default;
};
Move jump(History& h, Jump kind, float amount, const Position& at, bool has_older);
// A jump straight to a turn (the rail): its start row at the top.
Move jump_to_turn(History& h, std::size_t turn, std::size_t row_count);

// Once a frame, while no scrollbar drag runs: a wait for older history
// that can now be served, and whether to ask for the next older page.
struct Upkeep {
  std::optional<std::size_t> row;  // jump there
  bool request_older = false;      // not forced
  friend bool operator==(const Upkeep&, const Upkeep&) = default;
};
Upkeep upkeep(History& h, const Position& at, bool has_older, bool no_messages, float max_scroll);

// The user scrolled the transcript: nothing waits any more.
void scrolled(History& h);

}  // namespace kelvo_desktop::conversation::history
