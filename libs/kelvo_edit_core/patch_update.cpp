// Locating an update's chunks in a file and rebuilding its text. Chunks are
// found by their lines, tolerating trailing and surrounding white space and
// typographic punctuation; only removed and added lines are rewritten, so a
// context line keeps the file's own characters and every untouched line keeps
// its own terminator.
#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_edit_core/patch.hpp"

namespace kelvo_edit_core::patch {

namespace {

// text excludes the terminator, and start is the byte offset of the line in the file.
struct SourceLine {
  std::string_view text;
  std::size_t start = 0;
};

// Holds views into the text given to parse, which must stay alive and unchanged as long as this is
// used. ending is the first terminator found, or LF if there is none, and is what added lines
// receive.
struct SourceFile {
  std::string_view text;
  std::vector<SourceLine> lines;
  std::string_view ending = "\n";

  static SourceFile parse(std::string_view text) {
    SourceFile file;
    file.text = text;
    bool found = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::size_t width = 0;
      // CRLF is one terminator of width 2, and a lone CR also ends a line. "a\r\nb" gives a at 0
      // and b at 3, with CRLF as the ending.
      if (text[i] == '\r') {
        width = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      } else if (text[i] == '\n') {
        width = 1;
      } else {
        continue;
      }
      if (!found) {
        file.ending = text.substr(i, width);
        found = true;
      }
      file.lines.push_back(SourceLine{text.substr(start, i - start), start});
      i += width - 1;
      start = i + 1;
    }
    // Only an unterminated rest makes another line, so "a\n" has one line and empty text has none.
    if (start < text.size()) file.lines.push_back(SourceLine{text.substr(start), start});
    return file;
  }

  // An index past the last line maps to the end of the text, so a range may run up to
  // lines.size().
  std::size_t line_start(std::size_t index) const {
    return index < lines.size() ? lines[index].start : text.size();
  }

  void append_original(std::string& out, std::size_t from, std::size_t to) const {
    if (from == to) return;
    std::size_t begin = line_start(from);
    std::size_t end = line_start(to);
    out.append(text.substr(begin, end - begin));
    // Supplies the terminator that a file's last line lacks, so that lines appended after it do
    // not join it: "a" with b appended becomes "a\nb\n".
    if (end == text.size() && !text.empty() && text.back() != '\n' && text.back() != '\r') out.append(ending);
  }
};

// Swaps count original lines from index start for the given lines. A count of 0 inserts before
// start, and start equal to the number of lines appends.
struct Replacement {
  std::size_t start = 0;
  std::size_t count = 0;
  std::vector<std::string> lines;
};

std::string_view trim_end_ws(std::string_view s) { return kelvo_base::trim_end(s); }
std::string_view trim_ws(std::string_view s) { return kelvo_base::trim(s); }

// Used only for comparing, so the replaced characters never reach the output. U+2019 becomes an
// ASCII apostrophe and U+2014 a hyphen.
std::string plain_punctuation(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = kelvo_base::decode_utf8(s, i);
    char32_t v = c.value;
    if (v == 0xA0 || (v >= 0x2002 && v <= 0x200A) || v == 0x202F || v == 0x205F || v == 0x3000) {
      out += ' ';
    } else if ((v >= 0x2010 && v <= 0x2015) || v == 0x2212) {
      out += '-';
    } else if (v >= 0x2018 && v <= 0x201B) {
      out += '\'';
    } else if (v >= 0x201C && v <= 0x201F) {
      out += '"';
    } else {
      out.append(s.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

// Returns the earliest match. The caller must keep last + pattern.size() within lines, because the
// index is not checked here.
template <class Eq>
std::optional<std::size_t> seek_pass(const std::vector<SourceLine>& lines, const std::vector<std::string>& pattern,
                                     std::size_t from, std::size_t last, Eq eq) {
  for (std::size_t pos = from; pos <= last; ++pos) {
    bool all = true;
    for (std::size_t k = 0; k < pattern.size() && all; ++k) all = eq(lines[pos + k].text, pattern[k]);
    if (all) return pos;
  }
  return std::nullopt;
}

std::optional<std::size_t> seek_sequence(const std::vector<SourceLine>& lines, const std::vector<std::string>& pattern,
                                         std::size_t start, bool eof) {
  if (pattern.empty()) return start;
  // Also keeps the unsigned subtraction below from wrapping.
  if (pattern.size() > lines.size()) return std::nullopt;
  std::size_t last = lines.size() - pattern.size();
  // At the end of the file only the last possible position is tried: with 10 lines and a pattern
  // of 3 that is index 7, and a start beyond it finds nothing.
  std::size_t from = eof ? std::max(start, last) : start;
  if (from > last) return std::nullopt;
  // Each pass covers the whole range before a looser one begins, so an exact match far down wins
  // over an approximate one nearby.
  if (auto p = seek_pass(lines, pattern, from, last, [](std::string_view a, std::string_view b) { return a == b; })) {
    return p;
  }
  if (auto p = seek_pass(lines, pattern, from, last,
                         [](std::string_view a, std::string_view b) { return trim_end_ws(a) == trim_end_ws(b); })) {
    return p;
  }
  if (auto p = seek_pass(lines, pattern, from, last,
                         [](std::string_view a, std::string_view b) { return trim_ws(a) == trim_ws(b); })) {
    return p;
  }
  return seek_pass(lines, pattern, from, last, [](std::string_view a, std::string_view b) {
    return plain_punctuation(trim_ws(a)) == plain_punctuation(trim_ws(b));
  });
}

// Indices refer to the original lines throughout. The cursor only moves forward, so chunks with
// old lines must come in file order, and one that cannot be found throws before any text is built.
std::vector<Replacement> compute_replacements(const std::vector<SourceLine>& lines, std::string_view path,
                                              const std::vector<UpdateFileChunk>& chunks) {
  std::vector<Replacement> out;
  std::size_t cursor = 0;
  for (const auto& chunk : chunks) {
    if (chunk.change_context) {
      auto at = seek_sequence(lines, {*chunk.change_context}, cursor, false);
      if (!at) {
        throw kelvo_base::Error("Failed to find context '" + *chunk.change_context + "' in " + std::string(path));
      }
      // The search goes on below the context line, so that line cannot be matched again as part of
      // the chunk.
      cursor = *at + 1;
    }
    // A chunk that removes nothing and has no context lines is appended at the end of the file,
    // wherever the cursor stands.
    if (chunk.old_lines.empty()) {
      out.push_back(Replacement{lines.size(), 0, chunk.new_lines});
      continue;
    }
    std::vector<std::string> old_lines = chunk.old_lines;
    std::vector<std::string> new_lines = chunk.new_lines;
    auto found = seek_sequence(lines, old_lines, cursor, chunk.is_end_of_file);
    // Retries without a trailing empty line, since a final terminator creates no line of its own:
    // old lines a and "" fail on "a\n", but a alone matches.
    if (!found && old_lines.back().empty()) {
      old_lines.pop_back();
      if (!new_lines.empty() && new_lines.back().empty()) new_lines.pop_back();
      found = seek_sequence(lines, old_lines, cursor, chunk.is_end_of_file);
    }
    if (!found) {
      std::string message = "Failed to find expected lines in " + std::string(path) + ":\n";
      for (std::size_t i = 0; i < chunk.old_lines.size(); ++i) {
        if (i > 0) message += '\n';
        message += chunk.old_lines[i];
      }
      throw kelvo_base::Error(message);
    }
    std::size_t g = *found;
    std::size_t m = old_lines.size();
    std::size_t n = new_lines.size();
    std::size_t a = 0;
    std::size_t b = 0;
    // a and b are the next old and new index not yet handled. With old x, y, z, new x, w, z and
    // context at (0,0) and (2,2), the first pair moves both to 1, and the second emits one
    // replacement of line g + 1 by w.
    for (auto [p, q] : chunk.context_positions) {
      // The retry above may have dropped a trailing context line, whose pair then points past the
      // shortened lists.
      if (p >= m || q >= n) break;
      if (p != a || q != b) {
        out.push_back(Replacement{g + a, p - a, std::vector<std::string>(new_lines.begin() + static_cast<long>(b),
                                                                          new_lines.begin() + static_cast<long>(q))});
      }
      a = p + 1;
      b = q + 1;
    }
    // Covers changes after the last context line, or the whole chunk if it has none.
    if (a != m || b != n) {
      out.push_back(Replacement{g + a, m - a, std::vector<std::string>(new_lines.begin() + static_cast<long>(b),
                                                                        new_lines.begin() + static_cast<long>(n))});
    }
    cursor = g + m;
  }
  // An append may be listed ahead of later chunks that lie higher up, so order is restored here;
  // stability keeps equal starts in patch order.
  std::stable_sort(out.begin(), out.end(), [](const Replacement& x, const Replacement& y) { return x.start < y.start; });
  return out;
}

std::string apply_replacements(const SourceFile& file, const std::vector<Replacement>& replacements) {
  std::string out;
  out.reserve(file.text.size());
  std::size_t next = 0;
  for (const auto& r : replacements) {
    // Replacements never overlap for a well-formed chunk list; a later
    // start before the previous end copies nothing rather than going back.
    std::size_t start = std::max(r.start, next);
    file.append_original(out, next, start);
    for (const auto& line : r.lines) {
      out += line;
      out.append(file.ending);
    }
    next = std::max(next, r.start + r.count);
  }
  file.append_original(out, std::min(next, file.lines.size()), file.lines.size());
  return out;
}

}  // namespace

std::string derive_new_contents(std::string_view text, std::string_view path,
                                const std::vector<UpdateFileChunk>& chunks) {
  SourceFile file = SourceFile::parse(text);
  return apply_replacements(file, compute_replacements(file.lines, path, chunks));
}

// Runs the same search as derive_new_contents and throws the same errors, but builds no text.
void verify_update(std::string_view text, std::string_view path, const std::vector<UpdateFileChunk>& chunks) {
  SourceFile file = SourceFile::parse(text);
  (void)compute_replacements(file.lines, path, chunks);
}

}  // namespace kelvo_edit_core::patch
