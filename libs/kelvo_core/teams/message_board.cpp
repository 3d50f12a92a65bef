/*
 * Keeps a team's message board, which is stored as JSON inside the team state. Tool arguments are
 * first decoded into a BoardAction, which then goes either to the reading function or to the
 * changing one; each refuses the other's actions. Both decode the stored JSON into a BoardState,
 * work on that copy and look posts up by id. A change encodes the copy back into the team as its
 * last step, so an action refused by a check leaves the stored board as it was. Posts are kept in
 * the order they were added, and paging relies on that.
 */
#include "kelvo_core/teams/message_board.hpp"

#include <unicode/unistr.h>

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_core::teams::message_board {

namespace {

using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;
using kelvo_base::Error;
using kelvo_base::Json;

// This channel exists on every board, even when the channel map has no entry for it. Code that
// looks it up in the map must cope with finding nothing.
constexpr std::string_view kGeneral = "general";

// Only an absent key fails here: a JSON null is returned like any other value. The reference
// points into the object and lives no longer than it does.
const Json& required(const Json& object, std::string_view key) {
  const Json* found = object.find(key);
  if (found == nullptr) throw Error("missing field `" + std::string(key) + "`");
  return *found;
}

std::string required_string(const Json& object, std::string_view key) {
  const Json& value = required(object, key);
  if (!value.is_string()) throw Error("invalid type for `" + std::string(key) + "`: expected a string");
  return value.get_string();
}

// Checks the shape only: 36 bytes, hyphens at offsets 8, 13, 18 and 23, hex digits elsewhere. The
// version and variant digits are not looked at.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Ids are compared as plain strings, so both stored ids and ids from arguments are brought to
// lower case here. An id typed in capitals then still finds its post.
std::string uuid_text(std::string_view text, std::string_view key) {
  if (!is_uuid(text)) throw Error("invalid UUID for `" + std::string(key) + "`: " + kelvo_base::debug_quote(text));
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json work_json(const BoardWork& work, bool with_evidence) {
  Json out = Json::object();
  switch (work.status) {
    case BoardWork::Status::Open:
      out["status"] = "open";
      break;
    case BoardWork::Status::Claimed:
      out["status"] = "claimed";
      out["owner"] = work.owner;
      break;
    case BoardWork::Status::Completed:
      out["status"] = "completed";
      out["owner"] = work.owner;
      // Evidence can be as long as a post's text, so list previews leave it out. The stored form
      // must include it, because read_work refuses completed work without it.
      if (with_evidence) out["evidence"] = work.evidence;
      break;
  }
  return out;
}

// The status decides which other fields are required: none for open, the owner for claimed, the
// owner and evidence for completed. Fields that the status does not use are ignored, not rejected.
BoardWork read_work(const Json& json) {
  if (!json.is_object()) throw Error("invalid board work");
  const std::string status = required_string(json, "status");
  BoardWork work;
  if (status == "open") {
    work.status = BoardWork::Status::Open;
  } else if (status == "claimed") {
    work.status = BoardWork::Status::Claimed;
    work.owner = required_string(json, "owner");
  } else if (status == "completed") {
    work.status = BoardWork::Status::Completed;
    work.owner = required_string(json, "owner");
    work.evidence = required_string(json, "evidence");
  } else {
    throw Error("unknown board work status " + kelvo_base::debug_quote(status));
  }
  return work;
}

bool contains_channel(const BoardState& board, std::string_view channel) {
  return channel == kGeneral || board.channels.contains(channel);
}

// Returns a reference into the posts vector so that callers can edit the post in place. Adding a
// post may move the vector's storage, so the reference must not be used after that.
BoardPost& find_post(BoardState& board, std::string_view id) {
  for (auto& post : board.posts) {
    if (post.id == id) return post;
  }
  throw Error("unknown board post " + std::string(id));
}

BoardPost& owned_post(BoardState& board, std::string_view id, std::string_view member) {
  BoardPost& post = find_post(board, id);
  // The order matters: work is absent on a post that is not claimable and must be tested before it
  // is read. Open, completed and foreign claims all give the same error, while an unknown id has
  // already failed in find_post.
  if (!post.work || post.work->status != BoardWork::Status::Claimed || post.work->owner != member) {
    throw Error("only the current claimant may update this post");
  }
  return post;
}

bool is_active_member(const TeamState& team, std::string_view id) {
  return std::any_of(team.members.begin(), team.members.end(),
                     [&](const auto& m) { return m.id == id && m.status != TeamMemberStatus::Closed; });
}

void ensure_active_member(const TeamState& team, std::string_view id) {
  if (!is_active_member(team, id)) throw Error("agent must be a non-closed member of this team");
}

void validate_channel(std::string_view name) {
  // The size is in bytes, which equals characters here because only ASCII passes. "build-2" is
  // accepted, while "2-build" fails on its first character. The empty test must come before
  // name[0] is read.
  const bool ok = !name.empty() && name.size() <= 48 && name[0] >= 'a' && name[0] <= 'z' &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
                  });
  if (!ok) {
    throw Error(
        "use a channel name of 1 to 48 lowercase ASCII letters, digits, hyphens or underscores, starting with a "
        "letter");
  }
}

void validate_text(std::string_view text) {
  if (kelvo_base::trim(text).empty() || !encoded_text_fits(text, kMaxTextBytes)) {
    throw Error("board text must be nonempty and fit within 8192 bytes as JSON text");
  }
}

// The recipients set goes in as candidates and comes out as the members who were sent the message.
// With author a, candidates a, b and c, and c closed, only b gets it and the set becomes {b}.
// Closed members are skipped quietly, since a subscription can outlast its member.
void append_notices(TeamState& team, const std::string& author, std::set<std::string, std::less<>>& recipients,
                    const std::string& text) {
  std::set<std::string, std::less<>> sent;
  for (const auto& id : recipients) {
    if (id == author || !is_active_member(team, id)) continue;
    team.push_mailbox_message(author, id, kelvo_api::teams::TeamMailboxMessageKind::Message, text);
    sent.insert(id);
  }
  recipients = std::move(sent);
}

std::string text_preview(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::UnicodeString out;
  std::size_t count = 0;
  // The limit counts code points, while i counts UTF-16 units. An emoji stored as a surrogate pair
  // moves i by 2 but count by 1, so the cut never splits a pair.
  for (std::int32_t i = 0; i < unicode.length() && count < kPreviewCharacters; ++count) {
    UChar32 c = unicode.char32At(i);
    i += U16_LENGTH(c);
    // Control characters, line breaks and tabs among them, become spaces, which keeps the preview
    // on one line. Each still counts towards the limit.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = ' ';
    out.append(c);
  }
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

Json preview_json(const BoardPost& post) {
  Json out = Json::object();
  out["id"] = post.id;
  out["channel"] = post.channel;
  out["author"] = post.author;
  out["reply_to"] = optional_text(post.reply_to);
  out["work"] = post.work ? work_json(*post.work, false) : Json(nullptr);
  out["text_preview"] = text_preview(post.text);
  return out;
}

// Full case folding goes further than lower-casing: "STRASSE" and "straße" fold to the same text.
// Both the query and the post text must pass through here for a search to match.
icu::UnicodeString folded(std::string_view text) {
  icu::UnicodeString out =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  out.foldCase();
  return out;
}

// The keys each action takes; list_channels takes any.
const std::map<std::string, std::vector<std::string>, std::less<>>& action_keys() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> keys = {
      {"create_channel", {"channel", "description"}},
      {"subscribe", {"channel"}},
      {"unsubscribe", {"channel"}},
      {"post", {"channel", "text", "claimable", "reply_to", "notify"}},
      {"list_posts", {"channel", "query", "before", "limit"}},
      {"read_post", {"post_id"}},
      {"claim", {"post_id"}},
      {"release", {"post_id"}},
      {"handoff", {"post_id", "target"}},
      {"complete", {"post_id", "evidence"}},
  };
  return keys;
}

// A null argument is treated as if the key were absent, so callers may send null for options they
// do not use. Another type is an error, not a conversion.
std::optional<std::string> optional_string(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw Error("invalid type for `" + std::string(key) + "`: expected a string");
  return value->get_string();
}

}  // namespace

bool encoded_text_fits(std::string_view text, std::size_t limit) {
  // JSON escaping never shortens text, so a raw text over the limit is refused before the cost of
  // encoding it.
  if (text.size() > limit) return false;
  const std::string encoded = kelvo_base::to_json_string(Json(text));
  // The 2 takes off the surrounding quotes. With a limit of 4, a"b encodes to 6 bytes and fits as
  // 4, while a""b has 4 raw bytes but encodes to 8 and is refused as 6.
  return encoded.size() - 2 <= limit;
}

// Absent or null JSON is an empty board, the counterpart of board_json returning nothing for one.
// Anything else must be complete: one malformed channel or post makes the whole read throw, so no
// partly read board can be written back.
BoardState read_board(const std::optional<Json>& json) {
  BoardState board;
  if (!json || json->is_null()) return board;
  if (!json->is_object()) throw Error("invalid board: expected an object");
  const Json& channels = required(*json, "channels");
  const Json& posts = required(*json, "posts");
  if (!channels.is_object() || !posts.is_array()) throw Error("invalid board");
  for (const auto& [name, value] : channels.get_object()) {
    BoardChannel channel;
    channel.description = required_string(value, "description");
    const Json& subscribers = required(value, "subscribers");
    if (!subscribers.is_array()) throw Error("invalid type for `subscribers`: expected an array");
    for (const Json& id : subscribers.get_array()) {
      if (!id.is_string()) throw Error("invalid subscriber");
      channel.subscribers.insert(id.get_string());
    }
    board.channels.insert_or_assign(name, std::move(channel));
  }
  for (const Json& value : posts.get_array()) {
    BoardPost post;
    post.id = uuid_text(required_string(value, "id"), "id");
    post.channel = required_string(value, "channel");
    post.author = required_string(value, "author");
    post.text = required_string(value, "text");
    if (auto reply = optional_string(value, "reply_to")) post.reply_to = uuid_text(*reply, "reply_to");
    if (const Json* work = value.find("work"); work != nullptr && !work->is_null()) post.work = read_work(*work);
    post.created_at = kelvo_base::parse_rfc3339(required_string(value, "created_at"));
    board.posts.push_back(std::move(post));
  }
  return board;
}

std::optional<Json> board_json(const BoardState& board) {
  if (board.channels.empty() && board.posts.empty()) return std::nullopt;
  Json channels = Json::object();
  for (const auto& [name, channel] : board.channels) {
    Json entry = Json::object();
    entry["description"] = channel.description;
    Json subscribers = Json::array();
    // Subscribers come from an ordered set, so the same board gives the same order of ids in each
    // encoding.
    for (const auto& id : channel.subscribers) subscribers.push_back(id);
    entry["subscribers"] = std::move(subscribers);
    channels[name] = std::move(entry);
  }
  Json posts = Json::array();
  for (const auto& post : board.posts) posts.push_back(post_json(post));
  Json out = Json::object();
  out["channels"] = std::move(channels);
  out["posts"] = std::move(posts);
  return out;
}

Json post_json(const BoardPost& post) {
  Json out = Json::object();
  out["id"] = post.id;
  out["channel"] = post.channel;
  out["author"] = post.author;
  out["text"] = post.text;
  out["reply_to"] = optional_text(post.reply_to);
  out["work"] = post.work ? work_json(*post.work, true) : Json(nullptr);
  out["created_at"] = kelvo_base::to_json(post.created_at);
  return out;
}

// Checks names, types and presence, not meaning: whether a channel exists or a limit is in range
// is decided when the action runs. Callers that build a BoardAction by other means must fill the
// required optionals, because the handlers read them without testing.
BoardAction decode_board_action(const Json& arguments) {
  if (!arguments.is_object()) throw Error("invalid type: expected a board action object");
  BoardAction action;
  action.action = required_string(arguments, "action");
  if (action.action == "list_channels") return action;
  const auto keys = action_keys().find(action.action);
  if (keys == action_keys().end()) throw Error("unknown variant " + kelvo_base::debug_quote(action.action));
  for (const auto& [key, value] : arguments.get_object()) {
    if (key == "action") continue;
    // Refusing foreign keys here lets the code below look for every key whatever the action is:
    // one that does not belong can no longer be present.
    if (std::find(keys->second.begin(), keys->second.end(), key) == keys->second.end()) {
      throw Error("unknown field `" + key + "`");
    }
  }
  const auto& allowed = keys->second;
  const auto takes = [&](std::string_view key) { return std::find(allowed.begin(), allowed.end(), key) != allowed.end(); };
  action.channel = optional_string(arguments, "channel");
  if (auto description = optional_string(arguments, "description")) action.description = std::move(*description);
  action.text = optional_string(arguments, "text");
  if (const Json* claimable = arguments.find("claimable"); claimable != nullptr && !claimable->is_null()) {
    if (!claimable->is_bool()) throw Error("invalid type for `claimable`: expected a boolean");
    action.claimable = claimable->get_bool();
  }
  if (auto reply = optional_string(arguments, "reply_to")) action.reply_to = uuid_text(*reply, "reply_to");
  if (const Json* notify = arguments.find("notify"); notify != nullptr && !notify->is_null()) {
    if (!notify->is_array()) throw Error("invalid type for `notify`: expected an array");
    for (const Json& entry : notify->get_array()) {
      if (!entry.is_string()) throw Error("invalid type for `notify`: expected strings");
      action.notify.push_back(entry.get_string());
    }
  }
  action.query = optional_string(arguments, "query");
  if (auto before = optional_string(arguments, "before")) action.before = uuid_text(*before, "before");
  if (const Json* limit = arguments.find("limit"); limit != nullptr && !limit->is_null()) {
    if (!limit->is_uint()) throw Error("invalid type for `limit`: expected an unsigned integer");
    action.limit = limit->get_uint();
  }
  if (auto post = optional_string(arguments, "post_id")) action.post_id = uuid_text(*post, "post_id");
  action.target = optional_string(arguments, "target");
  action.evidence = optional_string(arguments, "evidence");
  const auto need = [&](bool present, std::string_view key) {
    // Complains only about keys in this action's list, so one run of checks serves all actions.
    // "handoff" without a target fails on `target`, while "claim" passes that check. A null value
    // counts as missing.
    if (takes(key) && !present) throw Error("missing field `" + std::string(key) + "`");
  };
  // These two may omit the channel: a post then goes to the general channel, and a listing covers
  // all channels.
  if (action.action != "post" && action.action != "list_posts") need(action.channel.has_value(), "channel");
  need(action.text.has_value(), "text");
  need(action.post_id.has_value(), "post_id");
  need(action.target.has_value(), "target");
  need(action.evidence.has_value(), "evidence");
  return action;
}

bool is_read_only(const BoardAction& action) {
  return action.action == "list_channels" || action.action == "list_posts" || action.action == "read_post";
}

Json read_board_action(const BoardAction& action, const std::optional<TeamState>& team,
                       std::string_view caller_thread_id) {
  if (!is_read_only(action)) throw Error("expected a read-only board action");
  std::string me;
  BoardState board;
  // Without a team the caller has no id and the board is empty. Listing channels still shows the
  // general one, listing posts gives no rows, and reading a post fails as unknown.
  if (team) {
    const auto member = std::find_if(team->members.begin(), team->members.end(), [&](const auto& m) {
      return m.thread_id == caller_thread_id && m.status != TeamMemberStatus::Closed;
    });
    if (member == team->members.end()) throw Error("caller is not an active member of this team");
    // The caller is known by thread, but subscriptions hold member ids, so the id is kept for the
    // lookup below.
    me = member->id;
    board = read_board(team->board);
  }
  if (action.action == "list_channels") {
    // Starting from the general channel lists it even when the map has no entry for it, and the
    // set keeps it to one row when the map does.
    std::set<std::string, std::less<>> names{std::string(kGeneral)};
    for (const auto& [name, channel] : board.channels) names.insert(name);
    Json rows = Json::array();
    for (const auto& name : names) {
      const auto entry = board.channels.find(name);
      Json row = Json::object();
      row["channel"] = name;
      row["description"] = entry == board.channels.end() ? std::string() : entry->second.description;
      row["subscribed"] = entry != board.channels.end() && entry->second.subscribers.contains(me);
      rows.push_back(std::move(row));
    }
    Json out = Json::object();
    out["channels"] = std::move(rows);
    return out;
  }
  if (action.action == "read_post") return post_json(find_post(board, *action.post_id));

  if (action.channel && !contains_channel(board, *action.channel)) {
    throw Error("unknown channel " + kelvo_base::debug_quote(*action.channel));
  }
  const std::uint64_t size = action.limit.value_or(10);
  if (size < 1 || size > 25) throw Error("limit must be between 1 and 25");
  std::size_t start = board.posts.size();
  if (action.before) {
    const auto it = std::find_if(board.posts.begin(), board.posts.end(),
                                 [&](const BoardPost& p) { return p.id == *action.before; });
    if (it == board.posts.end()) throw Error("unknown board cursor " + *action.before);
    // The cursor's index is an exclusive upper bound: the scan below begins with the post just
    // before it.
    start = static_cast<std::size_t>(it - board.posts.begin());
  }
  std::optional<icu::UnicodeString> needle;
  if (action.query) {
    if (action.query->size() > kMaxTextBytes) throw Error("board query exceeds 8192 bytes");
    // Folded once here, as the same query is compared with many posts.
    needle = folded(*action.query);
  }
  const auto matches = [&](const BoardPost& post) {
    if (action.channel && post.channel != *action.channel) return false;
    return !needle || folded(post.text).indexOf(*needle) >= 0;
  };
  Json previews = Json::array();
  std::optional<std::string> last;
  Json next(nullptr);
  // Walks from the newest post to the oldest. Testing before decrementing keeps the unsigned index
  // from wrapping, and a start of 0 runs no step.
  for (std::size_t i = start; i-- > 0;) {
    const BoardPost& post = board.posts[i];
    if (!matches(post)) continue;
    // A cursor is given only when one more match exists beyond a full page. With posts A, B, C, D
    // and a limit of 2, the page is D, C; meeting B sets the cursor to C. The next call starts
    // before C, returns B, A and ends with null. The size is at least 1, so last is set here.
    if (previews.size() == size) {
      next = *last;
      break;
    }
    previews.push_back(preview_json(post));
    last = post.id;
  }
  Json out = Json::object();
  out["posts"] = std::move(previews);
  out["next_before"] = std::move(next);
  return out;
}

Json apply_board_change(TeamState& team, std::string_view caller_member_id, const BoardAction& action,
                        std::set<std::string, std::less<>>& notified) {
  if (is_read_only(action)) throw Error("read-only board actions do not require a team mutation");
  // The caller must still be an active member when the change is applied, so closing a member also
  // stops its board changes.
  ensure_active_member(team, caller_member_id);
  const std::string me(caller_member_id);
  BoardState board = read_board(team.board);
  Json result;
  notified.clear();
  if (action.action == "create_channel") {
    const std::string& name = *action.channel;
    validate_channel(name);
    if (!encoded_text_fits(action.description, kMaxDescriptionBytes)) {
      throw Error("channel description exceeds 512 bytes as JSON text");
    }
    if (contains_channel(board, name)) throw Error("channel already exists");
    // The general channel may or may not have an entry and must not use up a place. With entries
    // for general and two others the size is 3 and the count is 2.
    const std::size_t others = board.channels.size() - (board.channels.contains(kGeneral) ? 1 : 0);
    if (others >= kMaxChannelsBesidesGeneral) throw Error("channel limit reached");
    board.channels[name] = BoardChannel{action.description, {}};
    result = Json::object();
    result["channel"] = name;
    result["description"] = action.description;
  } else if (action.action == "subscribe" || action.action == "unsubscribe") {
    const std::string& name = *action.channel;
    if (!contains_channel(board, name)) throw Error("unknown channel " + kelvo_base::debug_quote(name));
    // For the general channel this creates the missing entry on first use, with an empty
    // description. Other names have an entry already, because the check above found them in the
    // map.
    auto& channel = board.channels[name];
    const bool subscribe = action.action == "subscribe";
    if (subscribe) {
      channel.subscribers.insert(me);
    } else {
      channel.subscribers.erase(me);
    }
    result = Json::object();
    result["channel"] = name;
    result["subscribed"] = subscribe;
  } else if (action.action == "post") {
    // A closed or unknown id named by the author is an error, unlike a closed subscriber, who is
    // only skipped when notices go out.
    for (const auto& id : action.notify) ensure_active_member(team, id);
    const std::string channel = action.channel.value_or(std::string(kGeneral));
    if (!contains_channel(board, channel)) throw Error("unknown channel " + kelvo_base::debug_quote(channel));
    validate_text(*action.text);
    if (board.posts.size() >= kMaxPosts) throw Error("board post limit reached");
    // The channel has its default by now, so a reply to a post outside the general channel must
    // name that channel or it is refused.
    if (action.reply_to && find_post(board, *action.reply_to).channel != channel) {
      throw Error("replies must use the original channel");
    }
    BoardPost post;
    post.id = kelvo_base::new_uuid_v4();
    post.channel = channel;
    post.author = me;
    post.text = *action.text;
    post.reply_to = action.reply_to;
    if (action.claimable) post.work = BoardWork{};
    post.created_at = kelvo_base::DateTime::now_utc();
    board.posts.push_back(post);
    // Merging into one set sends a single message to a member who is both named and subscribed.
    std::set<std::string, std::less<>> recipients(action.notify.begin(), action.notify.end());
    if (const auto entry = board.channels.find(channel); entry != board.channels.end()) {
      recipients.insert(entry->second.subscribers.begin(), entry->second.subscribers.end());
    }
    append_notices(team, me, recipients,
                   "New board post " + post.id + " in #" + channel + ". Use agent_message_board read_post to read it.");
    notified = std::move(recipients);
    result = post_json(post);
  } else if (action.action == "claim") {
    BoardPost& post = find_post(board, *action.post_id);
    // A claim held by a member who has closed or left counts as open, so work is not stuck with
    // it. While the owner is active the post cannot be claimed again, not even by that owner, and
    // completed work never passes.
    const bool open = post.work && (post.work->status == BoardWork::Status::Open ||
                                    (post.work->status == BoardWork::Status::Claimed &&
                                     !is_active_member(team, post.work->owner)));
    if (!open) throw Error("post is not open for claims");
    post.work = BoardWork{BoardWork::Status::Claimed, me, {}};
    result = post_json(post);
  } else if (action.action == "release") {
    BoardPost& post = owned_post(board, *action.post_id, me);
    post.work = BoardWork{};
    result = post_json(post);
  } else if (action.action == "handoff") {
    const std::string& target = *action.target;
    if (target == me) throw Error("handoff target must be another agent");
    ensure_active_member(team, target);
    BoardPost& post = owned_post(board, *action.post_id, me);
    // The post goes straight from one owner to the other without becoming open, so no third member
    // can claim it in between.
    post.work = BoardWork{BoardWork::Status::Claimed, target, {}};
    // The target was checked to be active and not the caller, so append_notices keeps it in the
    // set.
    std::set<std::string, std::less<>> recipients{target};
    append_notices(team, me, recipients,
                   post.id + " was handed off to you in #" + post.channel +
                       ". Use agent_message_board read_post to read the assignment.");
    notified = std::move(recipients);
    result = post_json(post);
  } else if (action.action == "complete") {
    validate_text(*action.evidence);
    BoardPost& post = owned_post(board, *action.post_id, me);
    // Completion is final here: claim does not accept completed work, and release, handoff and
    // complete all require a claimed post.
    post.work = BoardWork{BoardWork::Status::Completed, me, *action.evidence};
    result = post_json(post);
  } else {
    throw Error("unknown board action " + kelvo_base::debug_quote(action.action));
  }
  // The single point where the edited copy reaches the team. A new branch must edit the local
  // board, not team.board, or its change is overwritten here.
  team.board = board_json(board);
  return result;
}

}  // namespace kelvo_core::teams::message_board
