#include "kelvo_desktop/markdown/streamed.hpp"

#include <algorithm>
#include <optional>

namespace kelvo_desktop::markdown::streamed {

namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// A line no inline span, hard break or block start can come from: it starts
// with a letter, ends in no white space and holds no character that opens
// or closes anything (emphasis, code, links, HTML, entities, escapes, table
// cells).
bool plain(std::string_view line) {
  return !line.empty() && letter(line.front()) && line.back() != ' ' && line.back() != '\t' &&
         line.find_first_of("*_`[]!<>&\\~|") == std::string_view::npos;
}

// Whether the line at `at` may start a block cut: neither blank (blank
// lines close no list) nor indented, and no list item that could continue
// a list above (nor anything like one: digits are one only when a "." or
// ")" follows them).
bool cut_start(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c >= '0' && c <= '9') {
    const std::size_t end = text.find_first_not_of("0123456789", at);
    return end != std::string_view::npos && text[end] != '.' && text[end] != ')' && text[end] != '\n';
  }
  return std::string_view(" \t\n\v\f<-+*").find(c) == std::string_view::npos;
}

bool alnum(char c) { return letter(c) || (c >= '0' && c <= '9'); }

// Where a line still growing, from `at` (its start, or an earlier cut in
// it), may be taken up later: the last place between a letter or digit and
// a letter before anything that opens or closes a span, so that what comes after it
// cannot reach back over it. 0: none (or too close to be worth a parse).
std::size_t inner_cut(std::string_view text, std::size_t at) {
  constexpr std::size_t kLeast = 4096;
  if (at >= text.size() || !alnum(text[at])) return 0;
  const std::size_t stop = std::min(text.size(), text.find_first_of("*_`[]!<>&\\~|\t", at));
  if (stop < at + kLeast) return 0;
  for (std::size_t p = stop - 1; p > at + kLeast / 2; --p) {
    if (alnum(text[p - 1]) && letter(text[p])) return p;  // what follows starts no block
  }
  return 0;
}

struct Fence {
  char ch = 0;
  std::size_t length = 0;
};

// The fence run a line opens or closes with: up to three spaces, then three
// or more backticks or tildes.
std::optional<Fence> fence_run(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && n < 4 && line[n] == ' ') ++n;
  if (n > 3 || n >= line.size() || (line[n] != '`' && line[n] != '~')) return std::nullopt;
  const char ch = line[n];
  std::size_t e = n;
  while (e < line.size() && line[e] == ch) ++e;
  if (e - n < 3) return std::nullopt;
  return Fence{ch, e - n};
}

struct Cuts {
  std::size_t block = 0;
  std::size_t line = 0;  // 0: none
};

// The last cuts of `text` at or after `block` (a block cut). `line`, when
// not 0, is a line cut of the plain paragraph at `block`, up to which the
// lines were read before.
//
// Only lines that cannot reach back are cuts, and whatever this reading
// cannot follow for certain (a fence inside a list or quote, an HTML block)
// ends the cuts there: a late cut is always sound, a wrong one is not.
Cuts last_cuts(std::string_view text, std::size_t block, std::size_t line) {
  Cuts cuts{block, line};
  std::optional<Fence> fence;
  bool container = false;  // a list, quote or table may be open
  bool prev_blank = false;
  bool run = line != 0;  // every line since the block cut was plain
  std::size_t at = line != 0 ? line : block;
  while (at < text.size()) {
    if (at != block) {
      if (!fence && prev_blank && cut_start(text, at)) {
        cuts = Cuts{at, 0};
        container = false;
      } else if (run && letter(text[at])) {
        cuts.line = at;
      }
    }
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      // The last line may still grow: a line with nowhere to end (one long
      // word, a run of plain words) is taken up inside it, or each delta
      // would parse it from its start again.
      if (!fence && (at == cuts.line || (at == cuts.block && cuts.line == 0))) {
        if (const std::size_t inside = inner_cut(text, at); inside != 0) cuts.line = inside;
      }
      break;
    }
    const std::string_view ln = text.substr(at, nl - at);
    const bool starts_run = at == cuts.block;
    at = nl + 1;
    if (fence) {
      const auto close = fence_run(ln);
      if (close && close->ch == fence->ch && close->length >= fence->length &&
          blank(ln.substr(ln.find_first_not_of(' ') + close->length))) {
        fence.reset();
      }
      prev_blank = false;
      run = false;
      continue;
    }
    if (blank(ln)) {
      prev_blank = true;
      run = false;
      continue;
    }
    prev_blank = false;
    run = (run || starts_run) && plain(ln);
    const std::size_t n = ln.find_first_not_of(' ');
    if (n <= 3) {
      const char c = ln[n];
      if (c == '<') return cuts;
      if (std::string_view("-+*>0123456789").find(c) != std::string_view::npos) container = true;
    }
    if (ln.find('|') != std::string_view::npos) container = true;
    if (const auto open = fence_run(ln)) {
      if (container) return cuts;
      // A backtick run with another backtick after it is inline code.
      if (open->ch == '`' && ln.find('`', n + open->length) != std::string_view::npos) continue;
      fence = open;
    } else if (container && (ln.find("```") != std::string_view::npos || ln.find("~~~") != std::string_view::npos)) {
      return cuts;
    }
  }
  return cuts;
}

bool plain_paragraph(const Block& b) {
  return std::holds_alternative<kind::Paragraph>(b.kind) && b.quote_depth == 0 && !b.marker && b.indent == 0 &&
         b.marker_width == 0;
}

// Parses `piece` onto `out`. With `joined`, the piece starts at a line cut:
// its first block goes on with `out`'s last paragraph after the soft break
// between them. False when it cannot (the piece's first lines made
// something else, or a table could take them), leaving `out` as it was.
bool add(std::vector<Block>& out, std::string_view piece, model::Rgba accent, bool joined, bool mid_line = false) {
  if (joined) {
    const std::size_t end = piece.find("\n\n");
    if (piece.substr(0, end).find('|') != std::string_view::npos) return false;
  }
  std::vector<Block> blocks = markdown::parse(piece, accent);
  auto from = blocks.begin();
  if (joined) {
    if (out.empty() || blocks.empty() || !plain_paragraph(out.back()) || !plain_paragraph(blocks.front())) {
      return false;
    }
    Block& head = out.back();
    Block& tail = blocks.front();
    if (!mid_line) head.text += ' ';  // the soft break between the lines
    const std::size_t shift = head.text.size();
    head.text += tail.text;
    for (StyleRun r : tail.runs) head.runs.push_back({r.start + shift, r.end + shift, std::move(r.style)});
    for (FontRun f : tail.fonts) head.fonts.push_back({f.start + shift, f.end + shift, std::move(f.family)});
    for (Link l : tail.links) {
      head.links.push_back({l.kind, std::move(l.target), l.start + shift, l.end + shift, l.full_end + shift});
    }
    ++from;
  }
  out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(blocks.end()));
  return true;
}

// The blocks from the block cut `block` (already in `out`'s first
// `settled`), taking up the paragraph at `line` when set (its head is
// `out`'s last block). False when a join failed; `resume` is then partly
// set and the caller starts again from the block cut without the line.
bool build(std::vector<Block>& out, std::string_view text, model::Rgba accent, Resume& resume, std::size_t block,
           std::size_t line) {
  // A cut inside a line joins what follows it with no soft break between.
  auto inside = [text](std::size_t at) { return at > 0 && text[at - 1] != '\n'; };
  const Cuts cuts = last_cuts(text, block, line);
  if (cuts.block != block) {
    if (!add(out, text.substr(line != 0 ? line : block, cuts.block - (line != 0 ? line : block)), accent, line != 0,
             line != 0 && inside(line))) {
      return false;
    }
    line = 0;
  }
  resume.block_cut = cuts.block;
  resume.settled = out.size() - (line != 0 ? 1 : 0);
  std::size_t from = line != 0 ? line : cuts.block;
  if (cuts.line > from) {
    if (!add(out, text.substr(from, cuts.line - from), accent, line != 0, line != 0 && inside(from)) ||
        !plain_paragraph(out.back())) {
      return false;
    }
    from = cuts.line;
    line = cuts.line;
  }
  if (line != 0) {
    resume.line_cut = line;
    resume.paragraph_text = out.back().text.size();
    resume.paragraph_runs = out.back().runs.size();
    resume.paragraph_links = out.back().links.size();
  }
  return add(out, text.substr(from), accent, line != 0, line != 0 && inside(from));
}

bool same_start(std::string_view a, std::string_view b, std::size_t through) {
  return through < a.size() && through < b.size() && a.substr(0, through + 1) == b.substr(0, through + 1);
}

}  // namespace

std::vector<Block> parse(std::string_view text, model::Rgba accent, Resume& resume, const Previous* previous) {
  resume = Resume{};
  resume.accent = accent;
  // A reference definition reaches every block, before it too; and a lone
  // carriage return ends lines this reading does not split at.
  if (text.find('\r') != std::string_view::npos || text.find("]:") != std::string_view::npos) {
    return markdown::parse(text, accent);
  }
  resume.usable = true;
  std::vector<Block> out;
  std::size_t block = 0;
  std::size_t line = 0;
  if (previous && previous->resume.usable && previous->resume.accent == accent) {
    const Resume& r = previous->resume;
    // One walk over the text's start: up to the line cut, which is past
    // the block cut.
    const bool to_line = r.line_cut != 0 && same_start(text, previous->text, r.line_cut);
    if ((to_line || same_start(text, previous->text, r.block_cut)) && r.settled <= previous->blocks.size()) {
      block = r.block_cut;
      out.reserve(r.settled + 1);
      out.assign(previous->blocks.begin(), previous->blocks.begin() + static_cast<std::ptrdiff_t>(r.settled));
      if (to_line && r.settled < previous->blocks.size()) {
        const Block& p = previous->blocks[r.settled];
        Block head;
        // Room for the lines to come, so that joining them copies the head once.
        head.text.reserve(r.paragraph_text + 1 + (text.size() - r.line_cut));
        head.text.assign(p.text, 0, r.paragraph_text);
        head.runs.assign(p.runs.begin(), p.runs.begin() + static_cast<std::ptrdiff_t>(r.paragraph_runs));
        head.links.assign(p.links.begin(), p.links.begin() + static_cast<std::ptrdiff_t>(r.paragraph_links));
        out.push_back(std::move(head));
        line = r.line_cut;
      }
    }
  }
  const std::size_t kept = out.size() - (line != 0 ? 1 : 0);
  if (build(out, text, accent, resume, block, line)) return out;
  // The paragraph could not be taken up: from the block cut, without it.
  out.resize(kept);
  resume = Resume{};
  resume.usable = true;
  resume.accent = accent;
  resume.block_cut = block;
  resume.settled = kept;
  add(out, text.substr(block), accent, false);
  return out;
}

}  // namespace kelvo_desktop::markdown::streamed
