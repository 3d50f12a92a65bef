/*
 * Turns Markdown into a flat list of styled blocks and judges which link targets may be opened.
 * The md4c parser calls back into a folding object that gathers text, closes a block whenever the
 * structure changes, and stamps it with its quote depth, list marker and indent. Adjacent text
 * pieces are merged before they are searched for typed web addresses. Explicit links and typed
 * addresses go through the same target checks. A separate path check resolves a target on disk and
 * confirms that it lies under a given root.
 */
#include "kelvo_desktop/markdown/markdown.hpp"

#include <md4c.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_desktop::markdown {

namespace {

// Web links end in a narrow no-break space, a north-east arrow and the text
// presentation selector, so the arrow never turns into an emoji.
constexpr std::string_view kArrow = "\u202F\u2197\uFE0E";
constexpr std::string_view kArrowChar = "\u2197";

// The named character references messages use; the rest stay literal.
constexpr std::array<std::pair<std::string_view, char32_t>, 48> kEntities{{
    {"amp", U'&'},      {"lt", U'<'},        {"gt", U'>'},       {"quot", U'"'},     {"apos", U'\''},
    {"nbsp", 0xA0},     {"copy", 0xA9},      {"reg", 0xAE},      {"trade", 0x2122},  {"hellip", 0x2026},
    {"mdash", 0x2014},  {"ndash", 0x2013},   {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"bull", 0x2022},    {"middot", 0xB7},   {"times", 0xD7},    {"divide", 0xF7},
    {"deg", 0xB0},      {"plusmn", 0xB1},    {"euro", 0x20AC},   {"pound", 0xA3},    {"yen", 0xA5},
    {"cent", 0xA2},     {"sect", 0xA7},      {"para", 0xB6},     {"laquo", 0xAB},    {"raquo", 0xBB},
    {"larr", 0x2190},   {"rarr", 0x2192},    {"uarr", 0x2191},   {"darr", 0x2193},   {"harr", 0x2194},
    {"ne", 0x2260},     {"le", 0x2264},      {"ge", 0x2265},     {"infin", 0x221E},  {"asymp", 0x2248},
    {"minus", 0x2212},  {"shy", 0xAD},       {"ensp", 0x2002},   {"emsp", 0x2003},   {"thinsp", 0x2009},
    {"iexcl", 0xA1},    {"iquest", 0xBF},    {"micro", 0xB5},
}};

// "&amp;", "&#233;" or "&#x1F600;" as UTF-8; an unknown name stays as typed.
std::string decode_entity(std::string_view entity) {
  // The length check also guarantees that the body is not empty, which front() below relies on.
  if (entity.size() < 3 || entity.front() != '&' || entity.back() != ';') return std::string(entity);
  const std::string_view body = entity.substr(1, entity.size() - 2);
  if (body.front() == '#') {
    std::uint32_t value = 0;
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    const std::string_view digits = body.substr(hex ? 2 : 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    char32_t c = 0xFFFD;
    // Zero, surrogates, values past U+10FFFF, overflow and leftover characters all give U+FFFD.
    // "&#x41;" parses as hex 41, which is 65, "A".
    if (ec == std::errc() && end == digits.data() + digits.size() && value != 0 && value <= 0x10FFFF &&
        !(value >= 0xD800 && value <= 0xDFFF)) {
      c = static_cast<char32_t>(value);
    }
    return kelvo_base::encode_utf8(c);
  }
  // Names match by exact case, so "&AMP;" stays literal.
  for (const auto& [name, c] : kEntities) {
    if (name == body) return kelvo_base::encode_utf8(c);
  }
  return std::string(entity);
}

std::string attribute(const MD_ATTRIBUTE& a) {
  std::string out;
  // md4c's offsets hold one more element than there are pieces, the last equal to the size, so
  // reading i + 1 stays in bounds. An attribute without offsets gives an empty string.
  for (unsigned i = 0; a.substr_offsets && a.substr_offsets[i] < a.size; ++i) {
    const std::string_view piece(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
    switch (a.substr_types[i]) {
      case MD_TEXT_ENTITY: out += decode_entity(piece); break;
      case MD_TEXT_NULLCHAR: out += "\uFFFD"; break;
      default: out += piece; break;
    }
  }
  return out;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed is_hex. Setting bit 0x20 lower-cases a letter, so "F" becomes
// "f" and gives 15.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Unicode white space as the link rules count it.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The web addresses typed in running text: from "http://" or "https://" to
// the next white space or delimiter.
std::vector<std::string_view> url_spans(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = text.find("http", pos)) != std::string_view::npos) {
    const std::string_view rest = text.substr(pos);
    std::size_t scheme = rest.starts_with("https://") ? 8 : rest.starts_with("http://") ? 7 : 0;
    const bool boundary = pos == 0 || !std::isalnum(static_cast<unsigned char>(text[pos - 1]));
    if (scheme == 0 || !boundary) {
      pos += 4;
      continue;
    }
    std::size_t end = scheme;
    while (end < rest.size()) {
      const char c = rest[end];
      if (ascii_space(c) || c == '<' || c == '>' || c == '"' || c == '`') break;
      if (static_cast<unsigned char>(c) >= 0x80) {
        // Decoded as a whole character so that wide spaces such as U+3000 end the address while
        // other non-ASCII text stays in it. The step of at least 1 keeps the loop moving on
        // malformed bytes.
        const auto ch = kelvo_base::decode_utf8(rest, end);
        if (unicode_space(ch.value)) break;
        end += std::max<std::size_t>(1, ch.length);
        continue;
      }
      ++end;
    }
    std::string_view url = rest.substr(0, end);
    // A closing parenthesis that opens nowhere in the address belongs to the text.
    while (url.ends_with(')') && std::count(url.begin(), url.end(), '(') < std::count(url.begin(), url.end(), ')')) {
      url.remove_suffix(1);
    }
    out.push_back(url);
    // Skips the full scanned length, including parentheses cut from the result, so nothing inside
    // one address is found again.
    pos += std::max<std::size_t>(end, 1);
  }
  return out;
}

// One open list. The marker waits here until the first block of the item is finished and takes it;
// the number to come next matters only for ordered lists.
struct ListLevel {
  bool ordered = false;
  std::uint64_t next = 1;
  std::optional<std::string> marker;
  float width = 17;
};

// Collects the parser's events into blocks for a single run. Text goes from the pending buffer
// through text_event() into the current block, and finish() moves that block to the output. Each
// enter or leave event flushes first, so waiting text gets the styles and the block that were open
// when it arrived.
class Fold {
 public:
  explicit Fold(model::Rgba accent) : accent_(accent) {}

  std::vector<Block> run(std::string_view text) {
    MD_PARSER parser{};
    parser.abi_version = 0;
    // md4c's own autolink extensions stay off: typed addresses arrive as plain text and are found
    // in text_event(), which applies this file's own rules.
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
    parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* self) { return static_cast<Fold*>(self)->enter_block(t, d); };
    parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* self) { return static_cast<Fold*>(self)->leave_block(t, d); };
    parser.enter_span = [](MD_SPANTYPE t, void* d, void* self) { return static_cast<Fold*>(self)->enter_span(t, d); };
    parser.leave_span = [](MD_SPANTYPE t, void* d, void* self) { return static_cast<Fold*>(self)->leave_span(t, d); };
    parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* self) {
      return static_cast<Fold*>(self)->on_text(t, std::string_view(s, n));
    };
    // A guess of one block per 96 bytes: 960 bytes reserve room for 11.
    out_.reserve(text.size() / 96 + 1);
    md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, this);
    // Text or a block still open after the last event is closed here before the list is handed
    // over.
    flush();
    finish();
    fit(out_);
    return std::move(out_);
  }

 private:
  bool in_code_block() const { return std::holds_alternative<kind::Code>(cur_.kind); }

  // A long block's text and runs grew by doubling, and the blocks were
  // reserved for the most the text could hold: a parse kept for as long as
  // its message shows holds only what it uses. Small slack is left alone.
  template <typename Buffer>
  static void fit(Buffer& buffer) {
    // Shrinks only when more than 64 KiB lies unused, since shrinking reallocates and moves the
    // contents.
    if ((buffer.capacity() - buffer.size()) * sizeof(buffer[0]) > (std::size_t{64} << 10)) buffer.shrink_to_fit();
  }

  // Closes the current block and starts a fresh one. It is called on both sides of most structure
  // changes, so it often meets an empty block; empty paragraphs, headings and code blocks are
  // dropped, while rules and tables pass without text of their own.
  void finish() {
    Block b = std::move(cur_);
    cur_ = Block{};
    if (b.text.empty() && (std::holds_alternative<kind::Paragraph>(b.kind) ||
                           std::holds_alternative<kind::Heading>(b.kind) || std::holds_alternative<kind::Code>(b.kind))) {
      return;
    }
    fit(b.text);
    fit(b.runs);
    fit(b.fonts);
    fit(b.links);
    b.quote_depth = quote_;
    if (!lists_.empty()) {
      // The marker is moved out and reset, so only the first block of an item shows it. Later
      // blocks of that item still get the width, which keeps them aligned.
      b.marker = std::move(lists_.back().marker);
      lists_.back().marker.reset();
      b.marker_width = lists_.back().width;
      float indent = 0;
      // Sums the outer levels only, as the innermost one is covered by the marker width. Inside
      // lists of widths 17, 26 and 17 the indent is 43.
      for (std::size_t i = 0; i + 1 < lists_.size(); ++i) indent += lists_[i].width;
      b.indent = std::min(indent, kMaxIndent);
    }
    out_.push_back(std::move(b));
  }

  RunStyle current_style() const {
    RunStyle s;
    if (strong_ > 0) s.weight = 700;
    if (emphasis_ > 0) s.italic = true;
    if (strike_ > 0) s.strikethrough = Strikethrough{};
    return s;
  }

  // Text in an empty style draws as the block does, as text without a run
  // does, so it gets a run only where a link colours it: a reply of many
  // short plain lines would otherwise hold a run per line.
  void append(std::string_view text, bool link_label = false) {
    if (text.empty()) return;
    const std::size_t start = cur_.text.size();
    cur_.text += text;
    RunStyle style = current_style();
    // Inside a link even unstyled text gets a run; finish_link() removes it again if the target is
    // refused.
    if (style == RunStyle{} && !link_label && !link_) return;
    cur_.runs.push_back({start, cur_.text.size(), std::move(style)});
  }
  // Soft and hard breaks: text without a run of their own.
  void append_bare(std::string_view text) { cur_.text += text; }

  // Adds inline code with its own font range and a background at a tenth of the accent's alpha.
  // Bold code gets weight 600 instead of 700, and emphasis is not carried over.
  void append_code(std::string_view code) {
    const std::size_t start = cur_.text.size();
    cur_.text += code;
    if (code.empty()) return;
    cur_.fonts.push_back({start, cur_.text.size(), "monospace"});
    RunStyle s;
    s.background = model::Rgba{accent_.r, accent_.g, accent_.b, accent_.a * 0.1F};
    if (strong_ > 0) s.weight = 600;
    if (strike_ > 0) s.strikethrough = Strikethrough{};
    cur_.runs.push_back({start, cur_.text.size(), s});
  }

  // Turns the text from `start` to the end of the block into a link if the target is accepted as a
  // web address or, failing that, as a file path. It must run right after the label was appended,
  // because the label has no stored end.
  void finish_link(std::size_t start, std::string target) {
    if (start >= cur_.text.size()) return;
    if (links::web_url(target)) {
      const std::size_t end = cur_.text.size();
      // A label that already ends in the arrow gets no second one.
      if (!std::string_view(cur_.text).ends_with(kArrowChar)) cur_.text += kArrow;
      // Keeps both the label's end and the end with the arrow. The suffix is 9 bytes in UTF-8, so
      // a label at 0 to 4 is stored with ends 4 and 13.
      cur_.links.push_back({LinkKind::Web, std::move(target), start, end, cur_.text.size()});
      return;
    }
    if (auto path = links::file_path(target)) {
      cur_.links.push_back({LinkKind::File, std::move(*path), start, cur_.text.size(), cur_.text.size()});
      return;
    }
    // No link after all: its label's plain runs colour nothing.
    auto& runs = cur_.runs;
    // Runs are appended in text order, so walking back from the end finds those that begin in the
    // label. Styled ones stay.
    auto label = runs.end();
    while (label != runs.begin() && std::prev(label)->start >= start) --label;
    runs.erase(std::remove_if(label, runs.end(), [](const StyleRun& r) { return r.style == RunStyle{}; }), runs.end());
  }

  // One merged text event.
  void text_event(std::string_view text) {
    // Code is shown as typed, and a label inside an explicit link must not open a second link.
    if (text.find("http") == std::string_view::npos || in_code_block() || link_) {
      append(text);
      return;
    }
    std::size_t done = 0;
    for (std::string_view span : url_spans(text)) {
      // Punctuation that ends a sentence stays in the text after the link.
      while (!span.empty() && std::string_view("!.:;?").find(span.back()) != std::string_view::npos) {
        span.remove_suffix(1);
      }
      if (!links::web_url(span)) continue;
      // The search starts after the last link, so an address that occurs twice is matched to each
      // of its places in turn.
      const std::size_t at = text.find(span, done);
      if (at == std::string_view::npos) continue;
      append(text.substr(done, at - done));
      const std::size_t start = cur_.text.size();
      append(span, true);
      finish_link(start, std::string(span));
      done = at + span.size();
    }
    append(text.substr(done));
  }

  // Must run before any change of block, span or link state, because append() styles the text with
  // the state of that moment.
  void flush() {
    if (pending_.empty()) return;
    // The buffer keeps its room for the next run of text.
    text_event(pending_);
    pending_.clear();
  }

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    flush();
    switch (type) {
      case MD_BLOCK_H:
        finish();
        cur_.kind = kind::Heading{static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level)};
        break;
      case MD_BLOCK_QUOTE:
        finish();
        ++quote_;
        break;
      case MD_BLOCK_CODE: {
        finish();
        const auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        std::string language;
        // Only fenced code has an info string; its first word is the language, so "cpp title=x"
        // gives "cpp".
        if (d->fence_char != 0) {
          const std::string info = attribute(d->info);
          std::size_t b = 0;
          while (b < info.size() && ascii_space(info[b])) ++b;
          std::size_t e = b;
          while (e < info.size() && !ascii_space(info[e])) ++e;
          language = info.substr(b, e - b);
        }
        cur_.kind = kind::Code{std::move(language)};
        break;
      }
      case MD_BLOCK_UL:
        finish();
        lists_.push_back({false, 0, std::nullopt, marker_width(false, 0)});
        break;
      case MD_BLOCK_OL: {
        finish();
        const auto start = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
        // The width follows from the start number and holds for the whole list, so all its items
        // line up.
        lists_.push_back({true, start, std::nullopt, marker_width(true, start)});
        break;
      }
      case MD_BLOCK_LI: {
        finish();
        if (lists_.empty()) break;
        ListLevel& level = lists_.back();
        // The number advances for task items too, although the check box below replaces their
        // marker; the items after them keep the right count.
        level.marker = level.ordered ? std::to_string(level.next++) + "." : std::string("\u2022");
        const auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        if (d->is_task) level.marker = (d->task_mark == 'x' || d->task_mark == 'X') ? "\u2611" : "\u2610";
        break;
      }
      case MD_BLOCK_TABLE:
        finish();
        table_ = kind::Table{};
        break;
      case MD_BLOCK_TR:
        // A row is opened before its cells, which are then added to the last row.
        if (table_) table_->rows.emplace_back();
        break;
      case MD_BLOCK_HR:
        finish();
        // A rule has no leave handling here, so it is finished at once and the text that follows
        // starts a new block.
        cur_.kind = kind::Rule{};
        finish();
        break;
      case MD_BLOCK_HTML: in_html_ = true; break;
      default: break;
    }
    return 0;
  }

  // The block is finished before the quote depth drops or the list level is popped, since finish()
  // reads both to stamp it.
  int leave_block(MD_BLOCKTYPE type, void* detail) {
    flush();
    switch (type) {
      case MD_BLOCK_P:
      case MD_BLOCK_H:
      case MD_BLOCK_CODE:
      case MD_BLOCK_LI: finish(); break;
      case MD_BLOCK_HTML:
        in_html_ = false;
        finish();
        break;
      case MD_BLOCK_QUOTE:
        finish();
        if (quote_ > 0) --quote_;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        finish();
        if (!lists_.empty()) lists_.pop_back();
        break;
      case MD_BLOCK_TABLE:
        if (table_) {
          // The table was built beside the current block, because its cells use that block for
          // their own text. It becomes a block only once all rows are in.
          cur_.kind = std::move(*table_);
          table_.reset();
          finish();
        }
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        if (table_ && !table_->rows.empty()) {
          // The alignments come from the first row alone, one per column; later rows would only
          // repeat them.
          if (table_->rows.size() == 1) {
            switch (static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align) {
              case MD_ALIGN_LEFT: table_->alignments.push_back(Align::Left); break;
              case MD_ALIGN_CENTER: table_->alignments.push_back(Align::Center); break;
              case MD_ALIGN_RIGHT: table_->alignments.push_back(Align::Right); break;
              default: table_->alignments.push_back(Align::None); break;
            }
          }
          // A cell goes straight into its row instead of through finish(), so it gets no quote
          // depth or list marker and is kept even when empty, which holds the columns in place.
          table_->rows.back().push_back(std::move(cur_));
          cur_ = Block{};
        }
        break;
      default: break;
    }
    return 0;
  }

  int enter_span(MD_SPANTYPE type, void* detail) {
    flush();
    switch (type) {
      case MD_SPAN_EM: ++emphasis_; break;
      case MD_SPAN_STRONG: ++strong_; break;
      case MD_SPAN_DEL: ++strike_; break;
      case MD_SPAN_A:
        // Remembers where the label begins; the target is judged only when the span closes.
        link_ = std::pair<std::string, std::size_t>(attribute(static_cast<MD_SPAN_A_DETAIL*>(detail)->href),
                                                    cur_.text.size());
        break;
      case MD_SPAN_CODE:
        in_code_span_ = true;
        code_span_.clear();
        break;
      default: break;
    }
    return 0;
  }

  int leave_span(MD_SPANTYPE type, void*) {
    flush();
    switch (type) {
      case MD_SPAN_EM: emphasis_ = std::max(0, emphasis_ - 1); break;
      case MD_SPAN_STRONG: strong_ = std::max(0, strong_ - 1); break;
      case MD_SPAN_DEL: strike_ = std::max(0, strike_ - 1); break;
      case MD_SPAN_A:
        if (link_) {
          // The pair is moved into a local before the reset, so target and start outlive the
          // member.
          auto [target, start] = std::move(*link_);
          link_.reset();
          finish_link(start, std::move(target));
        }
        break;
      case MD_SPAN_CODE:
        in_code_span_ = false;
        // Runs while the outer strong and strike counts are still raised, so code inside bold text
        // is styled by them.
        append_code(code_span_);
        code_span_.clear();
        break;
      default: break;
    }
    return 0;
  }

  // Routes text by type. Code spans collect in their own buffer, ordinary text and entities merge
  // in the pending one, and breaks and inline HTML flush first to keep the order. Returning 0
  // tells md4c to continue.
  int on_text(MD_TEXTTYPE type, std::string_view text) {
    if (in_code_span_) {
      if (type == MD_TEXT_SOFTBR || type == MD_TEXT_BR) {
        code_span_ += ' ';
      } else if (type == MD_TEXT_NULLCHAR) {
        code_span_ += "\uFFFD";
      } else {
        code_span_ += text;
      }
      return 0;
    }
    switch (type) {
      case MD_TEXT_NORMAL:
      case MD_TEXT_CODE: pending_ += text; break;
      // An entity arrives as an event of its own. Merged here, an address containing "a=1&amp;b=2"
      // is seen whole as "a=1&b=2".
      case MD_TEXT_ENTITY: pending_ += decode_entity(text); break;
      case MD_TEXT_NULLCHAR: pending_ += "\uFFFD"; break;
      case MD_TEXT_SOFTBR:
        flush();
        append_bare(" ");
        break;
      case MD_TEXT_BR:
        flush();
        append_bare("\n");
        break;
      case MD_TEXT_HTML: {
        flush();
        std::string lower(text);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only an inline break tag becomes a line break; other tags, and everything in an HTML
        // block, show as literal text.
        if (!in_html_ && (lower == "<br>" || lower == "<br/>" || lower == "<br />")) {
          append_bare("\n");
        } else {
          append(text);
        }
        break;
      }
      default: pending_ += text; break;
    }
    return 0;
  }

  model::Rgba accent_;
  std::vector<Block> out_;
  Block cur_;
  std::vector<ListLevel> lists_;
  std::size_t quote_ = 0;
  std::optional<kind::Table> table_;
  // Depth counters rather than flags, so closing an inner span leaves the outer one of the same
  // kind in force.
  int emphasis_ = 0;
  int strong_ = 0;
  int strike_ = 0;
  std::optional<std::pair<std::string, std::size_t>> link_;
  std::string pending_;
  bool in_code_span_ = false;
  std::string code_span_;
  bool in_html_ = false;
};

// "12" or "+12" as an unsigned 32-bit number.
bool line_number(std::string_view s) {
  // from_chars takes no plus sign, so one is removed first; "++1" still fails, as does a number
  // too big for 32 bits.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

float marker_width(bool ordered, std::uint64_t start) {
  if (!ordered) return 17;
  // Numbers below 10 count as 10, so starts from 0 to 99 give 8 × 1 + 18 = 26, and 100 gives 34.
  const double digits = std::floor(std::log10(static_cast<double>(std::max<std::uint64_t>(start, 10))));
  return static_cast<float>(8 * digits + 18);
}

std::vector<Block> parse(std::string_view markdown, model::Rgba accent) { return Fold(accent).run(markdown); }

namespace kind {
// A table's cells are blocks and a block may hold a table, so this comparison recurses through
// both.
bool operator==(const Table&, const Table&) = default;
}  // namespace kind

namespace links {

bool web_url(std::string_view target) {
  std::string_view rest;
  if (target.starts_with("https://")) {
    rest = target.substr(8);
  } else if (target.starts_with("http://")) {
    rest = target.substr(7);
  } else {
    return false;
  }
  // An address needs something before its first slash, so the scheme alone or a third slash is
  // refused.
  if (rest.empty() || rest.front() == '/') return false;
  for (std::size_t i = 0; i < target.size();) {
    const auto c = kelvo_base::decode_utf8(target, i);
    if (unicode_space(c.value)) return false;
    i += std::max<std::size_t>(1, c.length);
  }
  return true;
}

std::optional<std::string> file_path(std::string_view target) {
  const bool file_url = target.starts_with("file://");
  std::string_view path = target;
  if (file_url) {
    if (target.size() < 8 || target[7] != '/') return std::nullopt;
    path = target.substr(7);
  }
  // Cut before percent-decoding, so an escaped "%23" remains a real "#" in the file name.
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  // Removes up to a line and a column: "a.cpp:12:5" loses ":5", then ":12".
  for (int i = 0; i < 2; ++i) {
    const std::size_t colon = path.rfind(':');
    if (colon == std::string_view::npos || !line_number(path.substr(colon + 1))) break;
    path = path.substr(0, colon);
  }
  if (path.empty() || (path.size() > 1 && path.starts_with("//"))) return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded.push_back(path[i]);
      continue;
    }
    // Needs two hex digits after the sign; "%41" gives 4 × 16 + 1 = 65, "A", and a cut-off "%4"
    // refuses the whole target.
    if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) return std::nullopt;
    decoded.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
    i += 2;
  }
  if (!kelvo_base::is_valid_utf8(decoded)) return std::nullopt;
  for (std::size_t i = 0; i < decoded.size();) {
    const auto c = kelvo_base::decode_utf8(decoded, i);
    // Checked after decoding, so a control character written as "%0A" is refused as well.
    if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F)) return std::nullopt;
    i += std::max<std::size_t>(1, c.length);
  }
  // Repeats the earlier test because "%2F%2Fhost" becomes a double slash only after decoding.
  if (decoded.size() > 1 && decoded.starts_with("//")) return std::nullopt;
  if (const std::size_t colon = decoded.find(':'); colon != std::string::npos) {
    const std::string_view prefix = std::string_view(decoded).substr(0, colon);
    const std::string_view drive = prefix.starts_with('/') ? prefix.substr(1) : prefix;
    const std::string_view after = std::string_view(decoded).substr(colon + 1);
    const bool letter = drive.size() == 1 && std::isalpha(static_cast<unsigned char>(drive[0]));
    if (letter && (after.starts_with('/') || after.starts_with('\\')) && !after.starts_with("//")) {
      if (prefix.starts_with('/') && file_url) decoded.erase(0, 1);
    } else if (prefix.find_first_of("/\\") == std::string_view::npos) {
      // A colon with no slash before it reads as a scheme, as in "mailto:a"; "dir/a:b" is kept as
      // a path.
      return std::nullopt;
    }
  }
  return decoded;
}

std::optional<std::string> revealable(std::string_view root, std::string_view target) {
  namespace fs = std::filesystem;
  if (root.empty() || target.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::canonical(fs::path(root), ec);
  if (ec) return std::nullopt;
  // Resolves symbolic links and "..", and fails if the target does not exist. An absolute target
  // replaces the base in the join, so only the comparison below decides whether it is inside.
  const fs::path full = fs::canonical(base / fs::path(target), ec);
  if (ec) return std::nullopt;
  // Component by component: "/proj-other" is not inside "/proj".
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    // Refuses a target that ends before the root does or differs from it in a component. The root
    // itself passes.
    if (f == full.end() || *f != *b) return std::nullopt;
  }
  return full.string();
}

}  // namespace links

}  // namespace kelvo_desktop::markdown
