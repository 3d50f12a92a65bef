// The output side of `kelvo exec`: notifications of the run's own thread and
// turn become a small stable vocabulary of JSON events (one compact object
// per line with --json), the assistant's final message is tracked, and at
// the end it is written to the --output-last-message file and, in text mode,
// to standard output. Diagnostics never go to standard output.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo::exec {

// What a notification meant for the run.
struct KeepWaiting {};
struct TurnSucceeded {};
struct TurnFailed {
  std::string message;
};
using NotificationOutcome = std::variant<KeepWaiting, TurnSucceeded, TurnFailed>;

// Success, or failure with its message.
using RunOutcome = std::optional<std::string>;

// One "type"-tagged event; built by the helpers below.
using ExecEvent = kelvo_base::Json;
ExecEvent thread_started_event(std::string_view thread_id);
ExecEvent error_event(std::string_view message);

// The JSON form of a protocol thread item for events; "delta" only in
// updates.
kelvo_base::Json exec_item_from(const kelvo_base::Json& item);
// Whether the JSON stream writes the notification's shared value where it
// stands (an item's text or a raw item's payload, which the event holds as
// the item does) instead of a copy of it; any other is made whole first.
bool writes_shared_in_place(const kelvo_protocol::JsonRpcNotification& note);
// The turn's token usage in the event form (all zero without usage).
kelvo_base::Json exec_usage_from(const kelvo_base::Json* usage);

// A message's text as exec keeps it: a text shared with its owner (the
// completed item's, which the transcript holds anyway), then what streamed
// after it, past a megabyte in an unlinked temporary file: the runtime holds
// a huge streamed answer already, exec need not hold it a second time.
class MessageText {
 public:
  MessageText() = default;
  explicit MessageText(kelvo_base::SharedText whole) : whole_(std::move(whole)) {}

  void append(std::string_view piece) { streamed_.append(piece); }
  std::size_t size() const noexcept { return whole_.size() + streamed_.size(); }
  bool empty() const noexcept { return size() == 0; }
  // False too when the streamed text does not read back.
  bool operator==(std::string_view text) const noexcept;
  // The text in order, in pieces; throws kelvo_base::JsonError should its
  // file not read back.
  void read(const std::function<void(std::string_view)>& piece) const;
  // The last byte of a text that is not empty.
  char back() const;
  std::string str() const;

 private:
  kelvo_base::SharedText whole_;
  kelvo_base::WrittenText streamed_;
};

class ExecOutput {
 public:
  // `write` receives standard-output text (events and the final message);
  // it defaults to stdout with a flush after every piece.
  ExecOutput(bool json, std::optional<std::filesystem::path> output_last_message,
             std::function<void(std::string_view)> write = {});

  // Throws kelvo_base::Error when a handled notification's params do not
  // read (even one of another thread). `shared` is the notification's
  // shared value (its slot in the params then holds null): the item's text
  // is read there, and the JSON stream writes it in place when
  // writes_shared_in_place() says so.
  NotificationOutcome process_notification(std::string_view method, const kelvo_base::Json& params,
                                           std::string_view thread_id, std::string_view turn_id,
                                           const kelvo_protocol::SharedParamsValue* shared = nullptr);
  // With `shared`, the value stands at its path in the event (null there).
  void emit_event(const ExecEvent& event, const kelvo_protocol::SharedParamsValue* shared = nullptr);
  // The text of the last agent message outside the reasoning phase wins.
  void backfill_final_message(const kelvo_base::Json& items);
  // Writes the last-message file (parents created; "creating <dir>" /
  // "writing <file>" contexts), prints the message on success in text mode,
  // and closes the JSON stream when no turn/completed was seen.
  void finish(const RunOutcome& outcome);

  std::optional<std::string> last_message() const;
  // Whether the last message is a completed item's own text, with nothing
  // of a later message seen since and no notification skipped since: the
  // stored transcript then has nothing to add.
  bool final_message_settled() const noexcept { return final_message_settled_; }
  // Notifications were skipped: the final message comes from the store,
  // unless a message completes after the skip (the skipped ones all came
  // before it, and whatever follows is seen). A message streaming across
  // the skip may have lost deltas in it.
  void note_lagged();
  // Drops a final message whose streamed text may have lost deltas to a
  // skip (nothing completed or stored replaced it): a text with holes is
  // no answer. Whether there was one to drop.
  bool drop_incomplete_final_message();
  // Every item of the turn seen so far is a message (the user's, the
  // model's or its reasoning) or a provider's raw record: no tool, command
  // or file item.
  bool only_messages() const noexcept { return only_messages_; }

 private:
  std::optional<std::filesystem::path> output_last_message_;
  // The last message's text lives in one place: its streamed text in
  // `agent_message_text_` (under `streamed_last_id_`) while it streams, or
  // `last_message_`; a huge answer is never held twice.
  const MessageText* last_message_text() const;
  void set_streamed_last(const std::string& id);
  void settle_streamed(std::string_view id);
  std::optional<MessageText> last_message_;
  std::optional<std::string> streamed_last_id_;
  std::map<std::string, MessageText, std::less<>> agent_message_text_;
  // Messages whose start was seen since the last skip, and messages whose
  // streamed text may miss what a skip took; `last_message_holed_` says the
  // latter of `last_message_` once a streamed text settled there.
  std::set<std::string, std::less<>> begun_;
  std::set<std::string, std::less<>> holed_;
  bool last_message_holed_ = false;
  bool skipped_ = false;
  bool json_;
  bool turn_completed_seen_ = false;
  bool final_message_settled_ = false;
  bool only_messages_ = true;
  std::function<void(std::string_view)> write_;
};

}  // namespace kelvo::exec
