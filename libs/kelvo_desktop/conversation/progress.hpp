// A finished turn's intermediate messages (tool calls, plans, shell output,
// assistant text on the way) folded into one "Worked for 12s" row between
// the prompt and the final answer, which opens to show them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_desktop/conversation/message.hpp"

namespace kelvo_desktop::conversation::progress {

// A message's row; a long reply takes several, one per part of its blocks
// (`part` of `parts`). `version()` names a part's content: a part that is not
// the last keeps its version while its blocks stay the same, so a new record
// of the message need not measure it again. Rows are held per message of a
// thread, so their fields are narrow and the version is kept in two halves:
// a row then takes three words, not five.
struct MessageRow {
  MessageRow(std::size_t message = 0, std::size_t part = 0, std::size_t parts = 1, std::uint64_t version = 0)
      : message(static_cast<std::uint32_t>(message)),
        part(static_cast<std::uint32_t>(part)),
        parts(static_cast<std::uint32_t>(parts)),
        version_low(static_cast<std::uint32_t>(version)),
        version_high(static_cast<std::uint32_t>(version >> 32)) {}
  std::uint32_t message;
  std::uint32_t part;
  std::uint32_t parts;
  std::uint32_t version_low;
  std::uint32_t version_high;
  std::uint64_t version() const { return std::uint64_t{version_high} << 32 | version_low; }
  bool last_part() const { return part + 1 >= parts; }
  friend bool operator==(const MessageRow&, const MessageRow&) = default;
};
struct ProgressRow {
  ProgressRow(bool expanded = false, std::size_t first = 0, std::size_t last = 0)
      : expanded(expanded), first(static_cast<std::uint32_t>(first)), last(static_cast<std::uint32_t>(last)) {}
  bool expanded;
  std::uint32_t first;  // the prompt
  std::uint32_t last;   // the final answer, which carries the completion
  friend bool operator==(const ProgressRow&, const ProgressRow&) = default;
};
using Row = std::variant<MessageRow, ProgressRow>;

bool is_progress(const Message& message);

// The rows of a transcript. Groups open in `previous` stay open (their
// `last` moved by `shift`, the messages placed before them since); the
// group whose `last` is `toggle` flips.
std::vector<Row> project(const std::vector<SharedMessage>& messages, const std::vector<Row>& previous,
                         std::size_t shift = 0, std::optional<std::size_t> toggle = std::nullopt);

// "Worked for 12s" and its longer forms; the action text when the answer
// carries no completion.
std::string label(std::optional<std::uint64_t> elapsed_secs, bool expanded);
std::string action_text(bool expanded);

// The message a row shows (a group: its final answer).
std::size_t row_message(const Row& row);

}  // namespace kelvo_desktop::conversation::progress
