#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/log_cache.hpp"

namespace kelvo_ext_jsonl_thread_store::store {
namespace {

// Whether `text` closes its first brace with its last byte and no earlier,
// its strings and their escapes followed byte by byte.
bool plainly_closes_at_end(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth <= 0 && i + 1 != text.size()) {
      return false;
    }
  }
  return depth == 0 && !in_string;
}

// What the turn fold's pass over other events' lines must answer, by plain
// searches: the writer's envelope start, its event key in the line's first
// bytes, a tag that is none of the turn events', no second record start
// anywhere after the first byte, and a line that ends where its first value
// does.
bool plainly_outside_turns(std::string_view text) {
  constexpr std::string_view kStart = "{\"event_id\":";
  constexpr std::string_view kEvent = ",\"event\":{\"";
  if (!text.starts_with(kStart)) return false;
  // The envelope's own event key: the one before the first brace after the line's own.
  const std::string_view head = text.substr(0, kLinePrefix);
  const std::size_t brace = head.find('{', 1);
  if (brace == std::string_view::npos || brace < 9 || !head.substr(brace - 9).starts_with(kEvent)) return false;
  const std::size_t event = brace - 9;
  const std::string_view tag = text.substr(event + kEvent.size());
  for (std::string_view kind :
       {"TurnStarted\"", "TranscriptItemAppended\"", "TurnCompleted\"", "TurnFailed\"", "TurnInterrupted\""}) {
    if (tag.starts_with(kind)) return false;
  }
  return text.find(kStart, 1) == std::string_view::npos && plainly_closes_at_end(text);
}

// A second record's start is found wherever it stands: in the envelope's
// own fields, at the event's brace, within the payload, at the line's end;
// also on lines of turn events, lines whose event key lies past the first
// bytes, and lines with no event key or brace at all. A line cut short
// anywhere is never passed over.
TEST(LineSearchTest, TheTurnFoldPassesOverOnlyLinesOfOneOtherEvent) {
  constexpr std::string_view kStart = "{\"event_id\":";
  const auto line = [](std::string_view tag, std::size_t head, std::size_t body) {
    return "{\"event_id\":\"e1\",\"seq\":3,\"kind\":\"" + std::string(head, 'k') + "\",\"event\":{\"" +
           std::string(tag) + "\":{\"thread_id\":\"t1\",\"text\":\"" + std::string(body, 'b') + "\"}}}";
  };
  std::vector<std::string> bases;
  for (std::string_view tag : {"InferenceEventReceived", "TurnStarted", "TurnStartedLater", "TranscriptItemAppended",
                               "TurnInterrupted", "Tool", "event_id"}) {
    for (std::size_t head : {std::size_t{0}, std::size_t{40}, kLinePrefix - 60, kLinePrefix}) {
      for (std::size_t body : {std::size_t{0}, std::size_t{5}, std::size_t{31}, std::size_t{64}, std::size_t{200}}) {
        bases.push_back(line(tag, head, body));
      }
    }
  }
  bases.push_back("{\"event_id\":\"e1\"}");
  bases.push_back("{\"event_id\":\"e1\",\"event\":\"none\"}" + std::string(100, ' '));
  bases.push_back("{\"event\":{\"Tool\":{}}}");
  // An event key within another field's value, ahead of the line's own.
  bases.push_back("{\"event_id\":\"e1\",\"x\":{\"a\":1,\"event\":{\"Tool\":{}}},\"event\":{\"TurnStarted\":{}}}");
  bases.push_back("{\"event_id\":\"e1\",\"x\":[{\"event\":1},{\"a\":1,\"event\":{\"Tool\":{}}}],"
                  "\"event\":{\"Tool\":{}}}");
  // A value that closes before the line ends.
  bases.push_back(line("Tool", 0, 5) + "}");
  bases.push_back(line("Tool", 0, 5) + " {\"x\":1}");
  // Text with escaped quotes and backslashes and brackets in its strings,
  // across the 64-byte blocks the line is looked at in: the heads put each
  // byte of the 8-byte pattern at a block's end.
  for (std::size_t head = 0; head <= 8; ++head) {
    for (std::size_t repeats : {std::size_t{1}, std::size_t{9}, std::size_t{40}}) {
      std::string body;
      for (std::size_t i = 0; i < repeats; ++i) body += "x\\\"}{[\\\\";
      bases.push_back("{\"event_id\":\"e1\",\"kind\":\"" + std::string(head, 'k') +
                      "\",\"event\":{\"Tool\":{\"text\":\"" + body + "\"}}}");
    }
  }
  // Whole blocks without a bracket, in and out of strings, one with an
  // escaped quote and nothing else; bars, which the quick look takes for
  // brackets before it looks again.
  for (std::size_t head : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{130}}) {
    const std::string text = "a|b" + std::string(head, 'c') + "\\\"" + std::string(head, 'c');
    bases.push_back("{\"event_id\":\"e1\",\"kind\":\"" + std::string(head, 'k') + "|\",\"n\":" +
                    std::string(head + 1, '1') + ",\"event\":{\"Tool\":{\"text\":\"" + text + "\"}}}");
  }
  std::size_t passed = 0;
  for (const std::string& base : bases) {
    std::vector<std::string> texts = {base};
    for (std::size_t at = 1; at < base.size(); ++at) {
      texts.push_back(base.substr(0, at) + std::string(kStart) + base.substr(at));
      texts.push_back(base.substr(0, at) + "{\"event_id\"" + base.substr(at));  // all but the colon
      texts.push_back(base.substr(0, at));  // cut short, then written after
    }
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      const bool outside = plainly_outside_turns(text);
      ASSERT_EQ(outside_turns(text), outside);
      ASSERT_EQ(outside_turns_without_avx2(text), outside);
      passed += outside ? 1 : 0;
    }
  }
  EXPECT_GT(passed, 50u);  // the table holds lines passed over, not only lines read
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::store
