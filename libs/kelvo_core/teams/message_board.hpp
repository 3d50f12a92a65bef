// A team's message board: channels, posts and claimable work, kept in the
// team file under "board". The team record holds the board as JSON; each
// query or change reads it into a BoardState, and a change writes it back,
// so copies of a team record never see later edits.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/teams.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_core::teams::message_board {

inline constexpr std::size_t kMaxChannelsBesidesGeneral = 31;
inline constexpr std::size_t kMaxPosts = 4096;
inline constexpr std::size_t kMaxTextBytes = 8192;
inline constexpr std::size_t kMaxDescriptionBytes = 512;
inline constexpr std::size_t kPreviewCharacters = 160;
inline constexpr std::size_t kMaxNotify = 32;

struct BoardWork {
  enum class Status { Open, Claimed, Completed };
  Status status = Status::Open;
  std::string owner;     // Claimed, Completed
  std::string evidence;  // Completed
};

struct BoardPost {
  std::string id;
  std::string channel;
  std::string author;
  std::string text;
  std::optional<std::string> reply_to;
  std::optional<BoardWork> work;
  kelvo_base::DateTime created_at;
};

struct BoardChannel {
  std::string description;
  std::set<std::string, std::less<>> subscribers;
};

struct BoardState {
  std::map<std::string, BoardChannel, std::less<>> channels;
  std::vector<BoardPost> posts;
};

// Throws kelvo_base::Error ("missing field `posts`", ...) for a board the
// team file cannot hold; an absent board is empty.
BoardState read_board(const std::optional<kelvo_base::Json>& json);
// None for an empty board (no channel entries, no posts): the file leaves
// the key out.
std::optional<kelvo_base::Json> board_json(const BoardState& board);
kelvo_base::Json post_json(const BoardPost& post);

// One request; `notify` and `target` are agent targets as decoded and
// member ids once the tool has resolved them.
struct BoardAction {
  std::string action;
  std::optional<std::string> channel;
  std::string description;
  std::optional<std::string> text;
  bool claimable = false;
  std::optional<std::string> reply_to;
  std::vector<std::string> notify;
  std::optional<std::string> query;
  std::optional<std::string> before;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> post_id;
  std::optional<std::string> target;
  std::optional<std::string> evidence;
};
// Throws kelvo_base::Error for a missing or unknown "action", a missing
// required field, a field of the wrong type, bad UUID text or a key the
// action does not take (list_channels ignores other keys).
BoardAction decode_board_action(const kelvo_base::Json& arguments);
bool is_read_only(const BoardAction& action);

// list_channels, list_posts and read_post over the team's board (an empty
// board without a team).
kelvo_base::Json read_board_action(const BoardAction& action, const std::optional<kelvo_api::teams::TeamState>& team,
                                   std::string_view caller_thread_id);
// A change applied to the team record: the board and the notices it queues
// in the mailbox. Returns the result; `notified` gets the members sent a
// notice. Throws the board's messages, leaving `team` partly changed only
// when it throws (callers work on a copy).
kelvo_base::Json apply_board_change(kelvo_api::teams::TeamState& team, std::string_view caller_member_id,
                                    const BoardAction& action, std::set<std::string, std::less<>>& notified);

// The length of the text as a JSON string literal without its quotes is at
// most `limit` bytes.
bool encoded_text_fits(std::string_view text, std::size_t limit);

}  // namespace kelvo_core::teams::message_board
