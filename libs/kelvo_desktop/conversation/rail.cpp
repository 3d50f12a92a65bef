/*
 * Maps between turns, ticks and pointer positions on the rail, and builds the preview card's
 * texts. `geometry` comes first: the tick and pointer functions read its result and must get one
 * made for the same height and turn count. A hover outlives a frame by carrying the shift at which
 * it was taken, which `valid_hover` uses to move it to today's numbering. `preview` runs prompts
 * and replies through `brief`, which flattens markdown with md4c callbacks that append to one
 * string.
 */
#include "kelvo_desktop/conversation/rail.hpp"

#include <md4c.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kelvo_base/text.hpp"

namespace kelvo_desktop::conversation::rail {

Geometry geometry(float height, std::size_t turns) {
  Geometry g;
  g.height = height;
  g.turns = turns;
  const float room = std::max(height - 12, 0.0F);
  const float gaps = turns > 0 ? static_cast<float>(turns - 1) * kTickGap : 0;
  // At height 100, 5 turns need 32 px and sit centred with a margin of 34. 30 turns would need
  // 232, so the span stops at 88.
  g.span = std::min(room, gaps);
  g.margin = (height - g.span) / 2;
  // One tick more than there are gaps: 88 px holds 11 gaps, hence 12 ticks for 30 turns. No turns
  // give no ticks.
  g.ticks = std::min(turns, static_cast<std::size_t>(std::floor(room / kTickGap)) + 1);
  return g;
}

std::size_t tick_of(const Geometry& g, std::size_t turn) {
  if (g.ticks == 0) return 0;
  // Spreads the turns evenly over the ticks, so several may share one: turn 10 of 30 on 12 ticks
  // lands on tick 4. The minimum of 1 avoids dividing by zero for a single turn.
  const double t = static_cast<double>(turn) / static_cast<double>(std::max<std::size_t>(g.turns - 1, 1));
  return static_cast<std::size_t>(std::lround(t * static_cast<double>(g.ticks - 1)));
}

float tick_y(const Geometry& g, std::size_t tick) {
  const float steps = static_cast<float>(std::max<std::size_t>(g.ticks > 0 ? g.ticks - 1 : 0, 1));
  return g.margin + g.span * static_cast<float>(tick) / steps;
}

std::size_t turn_at(const Geometry& g, float y) {
  if (g.turns == 0) return 0;
  // The offset subtracted equals `margin`, so this undoes `tick_y`. A pointer above or below the
  // ticks picks the first or last turn, and a zero span divides by 1 instead.
  const float f = std::clamp((y - (g.height - g.span) / 2) / std::max(g.span, 1.0F), 0.0F, 1.0F);
  return static_cast<std::size_t>(std::lround(f * static_cast<float>(g.turns - 1)));
}

TickLook tick_look(std::size_t i, std::size_t r, std::size_t t) {
  // The hovered tick is tested first, so it wins when it is also the current one. Distance below
  // is measured from the hovered tick too.
  if (i == t) return {1.0F, 14};
  if (i == r) return {0.72F, 11};
  const std::size_t d = i > t ? i - t : t - i;
  if (d < 3) return {0.32F, 8};
  return {0.25F, 4};
}

std::size_t current_turn(const std::vector<std::size_t>& starts, std::optional<std::size_t> pending, bool follows_end,
                         std::size_t first_visible) {
  if (starts.empty()) return 0;
  if (pending) {
    // The search needs `starts` in ascending order. A pending jump counts only if it hits a start
    // exactly; otherwise the rules below decide.
    const auto it = std::lower_bound(starts.begin(), starts.end(), *pending);
    if (it != starts.end() && *it == *pending) return static_cast<std::size_t>(it - starts.begin());
  }
  if (follows_end) return starts.size() - 1;
  // With starts 0, 4, 9 and first visible 5, the search stops at 9 and the step back gives turn 1.
  // A row before the first start gives turn 0.
  const auto it = std::upper_bound(starts.begin(), starts.end(), first_visible);
  return it == starts.begin() ? 0 : static_cast<std::size_t>(it - starts.begin()) - 1;
}

std::optional<std::size_t> valid_hover(const Hover& h, std::uint64_t shift, std::size_t turns) {
  // A smaller shift than the stored one is refused because the unsigned subtraction below would
  // wrap. Turn 2 taken at shift 3 is turn 4 at shift 5.
  if (!h.hovered || shift < h.shift) return std::nullopt;
  const std::uint64_t at = *h.hovered + (shift - h.shift);
  if (at >= turns) return std::nullopt;
  return static_cast<std::size_t>(at);
}

std::size_t displayed_turn(const Hover& h, std::uint64_t shift, std::size_t turns, std::size_t current) {
  return valid_hover(h, shift, turns).value_or(current);
}

std::string status_text(std::size_t displayed, std::size_t turns, bool more) {
  std::string out = "Turn " + std::to_string(displayed + 1) + " of " + std::to_string(turns);
  if (more) out += " loaded";
  return out;
}

std::size_t wheel(Hover& h, float delta_px, std::size_t base, std::size_t turns) {
  h.wheel += delta_px / kWheelStep;
  // Truncation is towards zero, so the remainder keeps its direction: 36 px is 1.5 turns, of which
  // 1 applies now and 0.5 waits.
  const float whole = std::trunc(h.wheel);
  h.wheel -= whole;
  const long long next = static_cast<long long>(base) + static_cast<long long>(whole);
  // Must come before the clamp, whose upper bound would be -1 without turns.
  if (turns == 0) return 0;
  return static_cast<std::size_t>(std::clamp<long long>(next, 0, static_cast<long long>(turns) - 1));
}

namespace {

constexpr std::size_t kBriefChars = 240;

struct BriefSink {
  std::string out;
};

void append_entity(std::string& out, std::string_view e) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "}};
  for (const auto& [name, text] : kNamed) {
    if (e == name) {
      out += text;
      return;
    }
  }
  if (e.size() > 3 && e[1] == '#' && e.back() == ';') {
    const bool hex = e[2] == 'x' || e[2] == 'X';
    // Drops the "&#" or "&#x" and the semicolon: "&#x41;" leaves "41", which is read as hex and
    // appended as "A".
    const std::string_view digits = e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3));
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    // The number must use up all the digits and not be zero; anything else, like an unlisted name,
    // is copied as written.
    if (ec == std::errc() && end == digits.data() + digits.size() && value != 0) {
      kelvo_base::append_utf8(out, static_cast<char32_t>(value));
      return;
    }
  }
  out += e;
}

int brief_enter(MD_BLOCKTYPE, void*, void*) { return 0; }
int brief_leave(MD_BLOCKTYPE type, void*, void* user) {
  // Keeps the last word of one block apart from the first of the next; `brief` merges any doubled
  // spaces.
  if (type == MD_BLOCK_P || type == MD_BLOCK_H || type == MD_BLOCK_LI) static_cast<BriefSink*>(user)->out += ' ';
  // md4c stops parsing when a callback returns non-zero, so these all return 0.
  return 0;
}
int brief_span(MD_SPANTYPE, void*, void*) { return 0; }
int brief_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  std::string& out = static_cast<BriefSink*>(user)->out;
  const std::string_view s(text, size);
  switch (type) {
    case MD_TEXT_NORMAL:
    case MD_TEXT_CODE: out += s; break;
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR: out += ' '; break;
    case MD_TEXT_ENTITY: append_entity(out, s); break;
    case MD_TEXT_NULLCHAR: break;
    // Other kinds of text, raw HTML among them, are left out.
    default: break;
  }
  return 0;
}

bool brief_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string brief(std::string_view text, bool markdown) {
  // The cut comes before parsing, so markup counts towards the 240 characters and long messages
  // cost no more to parse.
  const std::string_view head = kelvo_base::truncate_chars(text, kBriefChars);
  std::string raw;
  if (markdown) {
    BriefSink sink;
    MD_PARSER parser{};
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
    parser.enter_block = brief_enter;
    parser.leave_block = brief_leave;
    parser.enter_span = brief_span;
    parser.leave_span = brief_span;
    parser.text = brief_text;
    // A non-zero result means the parse failed; the raw text then stands in, and a half-filled
    // sink is ignored.
    if (md_parse(head.data(), static_cast<MD_SIZE>(head.size()), &parser, &sink) == 0) {
      raw = std::move(sink.out);
    } else {
      raw = std::string(head);
    }
  } else {
    raw = std::string(head);
  }
  std::string out;
  out.reserve(raw.size());
  bool space = false;
  for (const char c : raw) {
    if (brief_space(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  // An empty result gets no ellipsis, so `preview` can still see it as empty and use its fallback
  // word.
  if (!out.empty() && head.size() < text.size()) out += "\u2026";
  return out;
}

Preview preview(const std::vector<SharedMessage>& messages, std::size_t start, std::size_t end) {
  Preview p;
  if (start >= messages.size() || !messages[start]) return p;
  const Message& prompt = *messages[start];
  p.prompt = brief(prompt.text, false);
  if (p.prompt.empty()) p.prompt = prompt.images.empty() ? "Message" : "Image";
  end = std::min(end, messages.size());
  std::size_t looked = 0;
  // Walks back from the turn's end over at most 16 messages and stops before the prompt. An `end`
  // at or before `start` skips the loop.
  for (std::size_t i = end; i > start + 1 && looked < 16; --i, ++looked) {
    const SharedMessage& m = messages[i - 1];
    if (!m || m->role != "Kelvo" || m->text.empty()) continue;
    std::string reply = brief(m->text, true);
    if (!reply.empty()) p.reply = std::move(reply);
    // The search ends at the nearest answer with text, even if its brief came out empty and
    // `reply` stays unset.
    break;
  }
  return p;
}

float card_height(bool reply) { return reply ? 88 : 54; }

float card_top(float y, float h, float strip_height) {
  // Centres the card on the tick, then keeps it in the strip: a card 88 high at y 190 in a strip
  // of 200 starts at 112. A strip shorter than the card gives 0.
  return std::min(std::max(y - h / 2, 0.0F), std::max(strip_height - h, 0.0F));
}

}  // namespace kelvo_desktop::conversation::rail
