#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/log_cache.hpp"

namespace kelvo_ext_jsonl_thread_store::store {
namespace {

// Whether the parser takes `text` as one value.
bool parses(std::string_view text) {
  try {
    (void)kelvo_base::parse_json(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// What the turn fold's pass over other events' lines must answer, by plain
// searches: the writer's envelope start, its event key in the line's first
// bytes, a tag that is none of the turn events', no second record start
// anywhere after the first byte, and a line the parser takes whole.
bool plainly_outside_turns(std::string_view text) {
  constexpr std::string_view kStart = "{\"event_id\":";
  constexpr std::string_view kEvent = ",\"event\":{\"";
  if (!text.starts_with(kStart)) return false;
  const std::size_t event = text.substr(0, kLinePrefix).find(kEvent);
  if (event == std::string_view::npos) return false;
  const std::string_view tag = text.substr(event + kEvent.size());
  for (std::string_view kind :
       {"TurnStarted\"", "TranscriptItemAppended\"", "TurnCompleted\"", "TurnFailed\"", "TurnInterrupted\""}) {
    if (tag.starts_with(kind)) return false;
  }
  return text.find(kStart, 1) == std::string_view::npos && parses(text);
}

// A second record's start is found wherever it stands: in the envelope's
// own fields, at the event's brace, within the payload, at the line's end;
// also on lines of turn events, lines whose event key lies past the first
// bytes, and lines with no event key or brace at all. A line cut short
// anywhere, or holding a number the parser refuses, is never passed over.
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
  for (std::string_view number : {"0", "-0", "12", "-7", "1.5", "-0.25", "1e5", "1E+5", "2.5e-3", "12345678901234567890123",
                                  "01", "-01", "1.", ".5", "1e", "1e+", "-", "+1", "0x1", "1.5.2"}) {
    bases.push_back("{\"event_id\":\"e1\",\"seq\":3,\"event\":{\"Tool\":{\"n\":" + std::string(number) + "}}}");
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
      passed += outside ? 1 : 0;
    }
  }
  EXPECT_GT(passed, 50u);  // the table holds lines passed over, not only lines read
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::store
