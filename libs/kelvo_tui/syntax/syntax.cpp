/*
 * Splits source text into coloured tokens with a small hand-written scanner. A file extension,
 * path or fence info string selects a CodeLanguage, and scan_line then walks one line and hands
 * each token to a callback. The three public entry points differ in what they do with it: collect
 * every token, collect only the coloured ones with offsets into the whole block, or build styled
 * spans. Words are looked up in hash tables built at compile time. No state passes from one line
 * to the next, so each line can be scanned on its own.
 */
#include "kelvo_tui/syntax/syntax.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::syntax {

namespace {

// Words are compared as up to 16 bytes packed into two integers (zero
// padded; words never hold a zero byte), and each word list is an
// open-addressed hash table of them, so that a lookup is one hash and
// usually one comparison: every identifier of a highlighted block is looked
// up once or twice.
struct PackedWord {
  std::uint64_t lo = 0;  // bytes 0 to 7, the first in the lowest bits
  std::uint64_t hi = 0;  // bytes 8 to 15
  friend constexpr bool operator==(const PackedWord&, const PackedWord&) = default;
};

constexpr std::size_t kMaxPackedLen = 16;

// `word` holds at most kMaxPackedLen bytes.
constexpr PackedWord pack(std::string_view word) {
  // Both ways below must give the same layout: the tables are packed at compile time by the loop,
  // the looked-up words usually by memcpy, and a difference would make every lookup miss. For
  // example "if" becomes lo = 0x6669 ('i' is 0x69, 'f' is 0x66) and hi = 0.
  PackedWord p;
  if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
    // Zeroed first, so that the padding of equal words is equal too. A word over 16 bytes would
    // overrun this buffer, hence the length check in is_packable.
    unsigned char bytes[kMaxPackedLen] = {};
    std::memcpy(bytes, word.data(), word.size());
    std::memcpy(&p.lo, bytes, 8);
    std::memcpy(&p.hi, bytes + 8, 8);
    return p;
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(word[i]));
    if (i < 8) {
      p.lo |= byte << (8 * i);
    } else {
      // In a word list, a 17th byte would need a shift by 64, which is no constant expression, so
      // an overlong entry stops the build.
      p.hi |= byte << (8 * (i - 8));
    }
  }
  return p;
}

// At most a quarter full, so that probes stay short.
template <std::size_t N>
class WordSet {
 public:
  // Collisions move on to the next free slot, wrapping at the end. If N is larger than the number
  // of words given, the rest are empty views, which pack to zero and leave their slot empty.
  constexpr explicit WordSet(const std::array<std::string_view, N>& words) {
    for (std::string_view word : words) {
      const PackedWord packed = pack(word);
      std::size_t i = slot_of(packed);
      while (slots_[i].lo != 0) i = (i + 1) & (kSlots - 1);
      slots_[i] = packed;
    }
  }
  // Ends because the table always has empty slots. The word must not be empty: an all-zero value
  // equals an empty slot, so the answer would be true.
  constexpr bool contains(const PackedWord& word) const {
    for (std::size_t i = slot_of(word);; i = (i + 1) & (kSlots - 1)) {
      if (slots_[i] == word) return true;
      // A zero lo marks an empty slot. It cannot belong to a stored word, whose first byte is in
      // lo and is not zero.
      if (slots_[i].lo == 0) return false;
    }
  }

 private:
  // A power of two, so that the probe can wrap with a mask. For 41 words, 164 is rounded up to 256
  // slots.
  static constexpr std::size_t kSlots = std::bit_ceil(N * 4);
  // Keeps just as many top bits as an index needs: 256 slots give 64 - 8 = 56, so the shifted hash
  // lies between 0 and 255.
  static constexpr int kShift = 64 - std::countr_zero(kSlots);
  static constexpr std::size_t slot_of(const PackedWord& word) {
    return static_cast<std::size_t>((word.lo * 0x9E3779B97F4A7C15ULL + word.hi * 0xC2B2AE3D27D4EB4FULL) >> kShift);
  }
  std::array<PackedWord, kSlots> slots_{};
};

template <std::size_t N>
constexpr WordSet<N> word_set(const std::array<std::string_view, N>& words) {
  return WordSet<N>(words);
}

// The number is the count of words and must grow with the list; more words than that do not
// compile. Comparison is by exact case, here and in the lists below.
constexpr auto kCLikeKeywords = word_set<41>({
    "break",   "case",      "catch",   "class",   "const",    "continue", "default", "do",        "else",
    "enum",    "export",    "extends", "false",   "final",    "for",      "from",    "func",      "function",
    "go",      "if",        "import",  "interface", "let",    "new",      "null",    "package",   "private",
    "protected", "public",  "return",  "static",  "struct",   "switch",   "this",    "throw",     "true",
    "try",     "type",      "var",     "void",    "while",
});

constexpr auto kRustKeywords = word_set<37>({
    "as",    "async", "await", "break",  "const", "continue", "crate",  "dyn",    "else",  "enum",
    "extern", "false", "fn",   "for",    "if",    "impl",     "in",     "let",    "loop",  "match",
    "mod",   "move",  "mut",   "pub",    "ref",   "return",   "self",   "static", "struct", "super",
    "trait", "true",  "type",  "unsafe", "use",   "where",    "while",
});

constexpr auto kPythonKeywords = word_set<35>({
    "False", "None",   "True",   "and",    "as",     "assert", "async",  "await",    "break",
    "class", "continue", "def",  "del",    "elif",   "else",   "except", "finally",  "for",
    "from",  "global", "if",     "import", "in",     "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",  "return", "try",    "while",  "with",   "yield",
});

constexpr auto kShellKeywords = word_set<15>({
    "case", "do", "done", "elif", "else", "esac", "fi", "for", "function", "if", "in", "select", "then", "until",
    "while",
});

constexpr auto kTomlKeywords = word_set<2>({"false", "true"});

// Consulted after the Rust keywords. Case decides between "Self", a type here, and "self", a
// keyword above.
constexpr auto kRustTypes = word_set<24>({
    "u8",   "i8",   "u16", "i16", "u32", "i32",    "u64",    "i64",    "u128",    "i128",    "usize", "isize",
    "bool", "char", "str", "Self", "Vec", "Box",   "Arc",    "String", "Option",  "Result",  "HashMap", "HashSet",
});

// `word` packs a non-empty word of at most kMaxPackedLen bytes.
bool is_packed_keyword(const PackedWord& word, CodeLanguage language) {
  switch (language) {
    case CodeLanguage::CLike: return kCLikeKeywords.contains(word);
    case CodeLanguage::Rust: return kRustKeywords.contains(word);
    case CodeLanguage::Python: return kPythonKeywords.contains(word);
    case CodeLanguage::Shell: return kShellKeywords.contains(word);
    case CodeLanguage::Toml: return kTomlKeywords.contains(word);
    case CodeLanguage::Markdown: return false;
  }
  return false;
}

// The check that pack() and the tables rely on: an empty word would seem to be in every table, and
// a longer one does not fit.
bool is_packable(std::string_view word) { return !word.empty() && word.size() <= kMaxPackedLen; }

// Plain range tests, independent of the locale. Bytes from 0x80 up are neither digit nor letter,
// so a non-ASCII character ends a word.
constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The bytes of the character at `pos`; a malformed sequence counts as its
// maximal subpart, so cuts stay on the boundaries a decoder would see.
std::size_t char_len_at(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
  return kelvo_base::decode_utf8(text, pos).length;
}

// The position of the first non-white-space character at or after `pos`.
std::size_t skip_whitespace(std::string_view text, std::size_t pos) {
  // ASCII is tested without decoding. A malformed sequence counts as text and stops the skip; if
  // only white space is left, the result is text.size().
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (!kelvo_base::is_whitespace(c)) break;
      ++pos;
      continue;
    }
    auto ch = kelvo_base::decode_utf8(text, pos);
    if (!ch.valid || !kelvo_base::is_whitespace(ch.value)) break;
    pos += ch.length;
  }
  return pos;
}

// `rest` must not be empty, as its first byte is read unchecked.
bool starts_comment(std::string_view rest, CodeLanguage language) {
  switch (language) {
    case CodeLanguage::Python:
    case CodeLanguage::Shell:
    case CodeLanguage::Toml:
      return rest[0] == '#';
    case CodeLanguage::CLike:
    case CodeLanguage::Rust:
      return rest[0] == '/' && rest.size() > 1 && (rest[1] == '/' || rest[1] == '*');
    case CodeLanguage::Markdown:
      return rest.starts_with("<!--");  // the leading white space is handled by the scanner
  }
  return false;
}

// The order of the tests decides. "if (" is a keyword although a parenthesis follows, and outside
// Rust "Foo(" is a type and not a function. In Rust a capital alone proves nothing: a name missing
// from the type list can still become a macro or function.
SyntaxKind classify_word(std::string_view line, std::size_t start, std::size_t end, CodeLanguage language) {
  std::string_view word = line.substr(start, end - start);
  if (is_packable(word)) {
    const PackedWord packed = pack(word);
    if (is_packed_keyword(packed, language)) return SyntaxKind::Keyword;
    if (language == CodeLanguage::Rust && kRustTypes.contains(packed)) return SyntaxKind::Type;
  }
  if (language != CodeLanguage::Rust && word[0] >= 'A' && word[0] <= 'Z') return SyntaxKind::Type;
  // The "!" only decides the kind and stays outside the token; the scanner emits it next as plain
  // text.
  if (language == CodeLanguage::Rust && end < line.size() && line[end] == '!') return SyntaxKind::Macro;
  // White space is allowed before the parenthesis, so both "foo(" and "foo (" make a function.
  // Only this line is searched.
  std::size_t next = skip_whitespace(line, end);
  if (next < line.size() && line[next] == '(') return SyntaxKind::Function;
  return SyntaxKind::Plain;
}

// Scans one line, calling emit(start, end, kind) for each token in order.
template <class Emit>
void scan_line(std::string_view line, CodeLanguage language, Emit&& emit) {
  // The tokens follow each other without gaps from 0 to n, which highlight_code needs in order to
  // show the whole text. Rust "let x" gives keyword 0 to 3, plain 3 to 4 and plain 4 to 5.
  const std::size_t n = line.size();
  std::size_t pos = 0;
  while (pos < n) {
    auto c = static_cast<unsigned char>(line[pos]);
    if (language == CodeLanguage::Markdown) {
      // A markdown comment takes the white space before it; when the run of
      // white space leads to no comment, no position inside it does either,
      // so the run is emitted at once instead of being rescanned per position.
      std::size_t ws_end = skip_whitespace(line, pos);
      if (line.substr(ws_end).starts_with("<!--")) {
        emit(pos, n, SyntaxKind::Comment);
        return;
      }
      while (pos < ws_end) {
        std::size_t len = char_len_at(line, pos);
        emit(pos, pos + len, SyntaxKind::Plain);
        pos += len;
      }
      if (pos >= n) return;
      // The white space run has moved pos, so the byte read at the top of the loop is out of date.
      c = static_cast<unsigned char>(line[pos]);
    } else if (starts_comment(line.substr(pos), language)) {
      emit(pos, n, SyntaxKind::Comment);
      return;
    }

    // Each branch has to set a length of at least 1, or the loop would not move on.
    std::size_t len;
    SyntaxKind kind = SyntaxKind::Plain;
    if (c == '\'' || c == '"' || (c == '`' && language == CodeLanguage::Rust)) {
      len = quoted_len(line.substr(pos), static_cast<char>(c));
      kind = SyntaxKind::String;
    } else if (is_ascii_digit(c)) {
      // Letters, dots, underscores and hyphens are taken along, so 0xff, 1_000 and 1.5e-3 are one
      // token each.
      std::size_t end = pos + 1;
      while (end < n) {
        auto d = static_cast<unsigned char>(line[end]);
        if (!is_ascii_alpha(d) && !is_ascii_digit(d) && d != '.' && d != '_' && d != '-') break;
        ++end;
      }
      len = end - pos;
      kind = SyntaxKind::Number;
    } else if (is_ascii_alpha(c) || c == '_') {
      len = ident_len(line.substr(pos));
      kind = classify_word(line, pos, pos + len, language);
    } else {
      len = char_len_at(line, pos);
    }
    emit(pos, pos + len, kind);
    pos += len;
  }
}

// Expects lower case. An unknown word comes back as the same view, so the caller's string must
// outlive the result.
std::string_view fence_alias(std::string_view word) {
  if (word == "c++") return "cpp";
  if (word == "c#" || word == "csharp") return "cs";
  if (word == "kotlin") return "kt";
  if (word == "javascript" || word == "json" || word == "jsonc") return "js";
  if (word == "typescript") return "ts";
  if (word == "rust") return "rs";
  if (word == "python" || word == "python3") return "py";
  if (word == "shell" || word == "shellscript") return "sh";
  return word;
}

// The first white-space-separated word of a fence's info string, cut before
// its first ",".
std::string_view fence_word(std::string_view info) {
  // "  Rust,ignore title" gives "Rust": the scan stops at the space after "ignore", then the cut
  // at the comma drops the rest. An empty info string, or one starting with a comma, gives an
  // empty word.
  std::size_t start = skip_whitespace(info, 0);
  std::size_t end = start;
  while (end < info.size() && skip_whitespace(info, end) == end) end += char_len_at(info, end);
  std::string_view word = info.substr(start, end - start);
  return word.substr(0, word.find(','));
}

}  // namespace

// Wants the extension in lower case and without its dot; both callers lower it first.
std::optional<CodeLanguage> language_for_extension(std::string_view ext) {
  static constexpr std::string_view kCLike[] = {"c",  "h",  "cc", "cpp", "cxx", "hpp", "hxx", "go",  "java",
                                                "js", "jsx", "ts", "tsx", "cs", "kt", "kts", "swift"};
  if (std::find(std::begin(kCLike), std::end(kCLike), ext) != std::end(kCLike)) return CodeLanguage::CLike;
  if (ext == "rs") return CodeLanguage::Rust;
  if (ext == "py" || ext == "pyw") return CodeLanguage::Python;
  if (ext == "sh" || ext == "zsh" || ext == "bash" || ext == "fish") return CodeLanguage::Shell;
  if (ext == "toml") return CodeLanguage::Toml;
  if (ext == "md" || ext == "markdown") return CodeLanguage::Markdown;
  return std::nullopt;
}

std::optional<CodeLanguage> language_for_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);  // "src/" names the folder "src"
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // The dot is looked for in the last path component only, so "a.d/file" has no extension. A
  // leading dot does not start one either: ".bashrc" gives none, while "src/Main.CPP" gives "cpp".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !kelvo_base::is_valid_utf8(ext)) return std::nullopt;
  return language_for_extension(kelvo_base::to_ascii_lower(ext));
}

// An empty result means either an unknown language or nothing to colour. Plain text is left out,
// so a caller has to fill the gaps between tokens itself.
std::vector<SyntaxToken> fenced_code_tokens(std::string_view code, std::string_view info) {
  std::vector<SyntaxToken> tokens;
  std::string_view word = fence_word(info);
  if (word.empty()) return tokens;
  std::string lowered = kelvo_base::to_ascii_lower(word);
  auto language = language_for_extension(fence_alias(lowered));
  if (!language) return tokens;

  // About one token in eight bytes of ordinary code: one allocation
  // instead of a dozen growing copies.
  tokens.reserve(code.size() / 8);
  // Most blocks have no CR, and then memchr finds each line's end; with
  // one, a plain loop (find_first_of with a two-byte set costs a memchr per
  // byte).
  const bool has_cr = code.find('\r') != std::string_view::npos;
  std::size_t line_start = 0;
  // The <= lets the empty line after a final newline be scanned, which yields nothing. The loop
  // ends once line_start is code.size() + 1.
  while (line_start <= code.size()) {
    std::size_t line_end = line_start;
    if (!has_cr) {
      const void* nl = line_start < code.size()
                           ? std::memchr(code.data() + line_start, '\n', code.size() - line_start)
                           : nullptr;
      line_end = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - code.data()) : code.size();
    } else {
      while (line_end < code.size() && code[line_end] != '\n' && code[line_end] != '\r') ++line_end;
    }
    scan_line(code.substr(line_start, line_end - line_start), *language,
              [&](std::size_t s, std::size_t e, SyntaxKind kind) {
                // Turns line offsets into block offsets. In the Rust block "let x\nfn" the second
                // line starts at 6, so "fn" at 0 to 2 becomes 6 to 8.
                if (kind != SyntaxKind::Plain) tokens.push_back({line_start + s, line_start + e, kind});
              });
    // Steps over a single end character. For CR LF this makes an extra empty line between the two,
    // which gives no tokens and leaves the offsets right.
    line_start = line_end + 1;
  }
  return tokens;
}

// Treats the text as one line and keeps plain tokens. Pass lines singly: a comment would otherwise
// run on through all the lines after it.
std::vector<SyntaxToken> tokenize_code(std::string_view text, CodeLanguage language) {
  std::vector<SyntaxToken> tokens;
  scan_line(text, language, [&](std::size_t s, std::size_t e, SyntaxKind kind) { tokens.push_back({s, e, kind}); });
  return tokens;
}

std::vector<kelvo_term::Span> highlight_code(std::string_view text, std::optional<CodeLanguage> language,
                                             const SyntaxPalette& palette) {
  std::vector<kelvo_term::Span> runs;
  // Without a language there is one span, even for empty text, and its background is not set. With
  // a language, empty text gives no spans.
  if (!language) {
    kelvo_term::Style style;
    style.fg = palette.plain;
    runs.emplace_back(text, style);
    return runs;
  }
  scan_line(text, *language, [&](std::size_t s, std::size_t e, SyntaxKind kind) {
    kelvo_term::Style style;
    style.bg = palette.background;
    switch (kind) {
      case SyntaxKind::Plain: style.fg = palette.plain; break;
      case SyntaxKind::Keyword: style.fg = palette.keyword; break;
      case SyntaxKind::String: style.fg = palette.string; break;
      case SyntaxKind::Number: style.fg = palette.number; break;
      case SyntaxKind::Comment: style.fg = palette.comment; break;
      case SyntaxKind::Type: style.fg = palette.type; break;
      case SyntaxKind::Function: style.fg = palette.function; break;
      case SyntaxKind::Macro: style.fg = palette.macro; break;
    }
    if (kind == SyntaxKind::Keyword || kind == SyntaxKind::Type) style = style.add(kelvo_term::Modifier::Bold);
    runs.emplace_back(text.substr(s, e - s), style);
  });
  return runs;
}

bool is_keyword(std::string_view word, CodeLanguage language) {
  return is_packable(word) && is_packed_keyword(pack(word), language);
}

// Does not rule out keywords as classify_word does: for Python, "False" is type-like here but
// scanned as a keyword.
bool is_type_like(std::string_view word, CodeLanguage language) {
  if (language == CodeLanguage::Rust) return is_packable(word) && kRustTypes.contains(pack(word));
  return !word.empty() && word[0] >= 'A' && word[0] <= 'Z';
}

// The first byte is taken to be the opening quote and is not checked. The length includes both
// quotes: for the six bytes "a\"b" the backslash at 2 jumps to 4, the closing quote is found at 5,
// and the result is 6.
std::size_t quoted_len(std::string_view text, char quote) {
  // Quote and backslash are ASCII and never occur inside a multi-byte
  // character, so a byte scan is safe; an escaped lead byte only skips itself.
  std::size_t i = 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == quote) {
      return i + 1;
    } else {
      ++i;
    }
  }
  // An unclosed string takes the rest of the text. Returning i would be wrong here, as a backslash
  // in last place moves it one past the end.
  return text.size();
}

// A hyphen counts as part of the word. A digit passes in first place too, so the scanner tests the
// first byte before calling; 0 means that no word starts here.
std::size_t ident_len(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '_' && c != '-') break;
    ++i;
  }
  return i;
}

// False for text that is empty or all white space. It compares a single byte, so `c` should be
// ASCII.
bool next_non_ws_starts_with(std::string_view text, char c) {
  std::size_t pos = skip_whitespace(text, 0);
  return pos < text.size() && text[pos] == c;
}

}  // namespace kelvo_tui::syntax
