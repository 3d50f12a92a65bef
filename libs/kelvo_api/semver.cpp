/*
 * Parses semantic versions and version requirements, orders versions and tests them against
 * requirements. The readers share one text and a position passed by reference: each moves it past
 * what it consumed, and its caller judges the character that follows. Malformed input leaves
 * through fail as a SemverError, which the try_parse functions turn into an empty optional and
 * json_read into a JsonError. Matching runs from VersionReq::matches through Comparator::matches
 * to one helper per kind of operator, and the ordering helpers use compare_pre once the numbers
 * leave the question open.
 */
#include "kelvo_api/semver.hpp"

#include <limits>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::semver {
namespace {

// Names the part being read for error messages; read_identifiers also takes its leading zero rule
// from it.
enum class Position : std::uint8_t { Major, Minor, Patch, Pre, Build };

std::string_view position_name(Position p) {
  switch (p) {
    case Position::Major: return "major version number";
    case Position::Minor: return "minor version number";
    case Position::Patch: return "patch version number";
    case Position::Pre: return "pre-release identifier";
    case Position::Build: return "build metadata";
  }
  return "version";
}

// One character of the input in single quotes, escaped where it would not
// print plainly.
std::string quoted_char(std::string_view text, std::size_t pos) {
  // Callers check first that `pos` lies inside the text. Decoding a whole character instead of one
  // byte keeps a multi-byte character intact in the message.
  kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, pos);
  std::string out = "'";
  switch (c.value) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (c.value < 0x20 || c.value == 0x7f || !c.valid) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        for (char32_t v = c.value; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 0xf]);
        out += "\\u{" + hex + "}";
      } else {
        out.append(text.substr(pos, c.length));
      }
  }
  out += "'";
  return out;
}

[[noreturn]] void fail(std::string message) { throw SemverError(std::move(message)); }

[[noreturn]] void fail_end(Position p) {
  fail("unexpected end of input while parsing " + std::string(position_name(p)));
}

[[noreturn]] void fail_char_while(std::string_view text, std::size_t pos, Position p) {
  fail("unexpected character " + quoted_char(text, pos) + " while parsing " + std::string(position_name(p)));
}

// For a character that follows a complete part, whereas fail_char_while is for one found where the
// part itself should begin.
[[noreturn]] void fail_char_after(std::string_view text, std::size_t pos, Position p) {
  fail("unexpected character " + quoted_char(text, pos) + " after " + std::string(position_name(p)));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

// Reads a decimal number without leading zeros at `pos`.
std::uint64_t read_number(std::string_view text, std::size_t& pos, Position p) {
  if (pos >= text.size()) fail_end(p);
  if (!is_digit(text[pos])) fail_char_while(text, pos, p);
  std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    // Trips on the second digit, so a lone "0" passes and "01" fails.
    if (pos > start && text[start] == '0') fail("invalid leading zero in " + std::string(position_name(p)));
    std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, a next digit of 5 gives exactly the maximum and passes; a 6
    // lowers the limit to 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      fail("value of " + std::string(position_name(p)) + " exceeds u64::MAX");
    }
    value = value * 10 + digit;
    ++pos;
  }
  return value;
}

// Reads dot-separated identifiers at `pos` up to the first character that
// cannot belong to them. Numeric pre-release identifiers may not have
// leading zeros; build metadata may.
std::string read_identifiers(std::string_view text, std::size_t& pos, Position p) {
  std::size_t start = pos;
  while (true) {
    std::size_t seg = pos;
    bool numeric = true;
    while (pos < text.size() && is_ident_char(text[pos])) {
      numeric = numeric && is_digit(text[pos]);
      ++pos;
    }
    // No progress means an empty segment, as in "a..b" or after a trailing dot, or else a
    // character that no identifier may hold; the two get different messages.
    if (pos == seg) {
      if (pos >= text.size() || text[pos] == '.') fail("empty identifier segment in " + std::string(position_name(p)));
      fail_char_while(text, pos, p);
    }
    // "0" and "01a" pass, "01" does not. compare_pre relies on this when it orders numbers by
    // their length.
    if (p == Position::Pre && numeric && pos - seg > 1 && text[seg] == '0') {
      fail("invalid leading zero in " + std::string(position_name(p)));
    }
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    break;
  }
  return std::string(text.substr(start, pos - start));
}

bool is_numeric(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Pre-release precedence: no pre-release ranks highest; otherwise identifier
// by identifier, numbers numerically and below alphanumerics, which compare
// in ASCII order; a shorter list that is a prefix ranks lower.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Numbers are compared as text and never converted, so they may be longer than 64 bits: "rc.9"
  // ranks below "rc.10" because one digit is fewer than two. "alpha.1" ranks below "alpha.beta"
  // because a number ranks below a word.
  std::vector<std::string_view> as = kelvo_base::split(a, ".");
  std::vector<std::string_view> bs = kelvo_base::split(b, ".");
  for (std::size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    bool an = is_numeric(as[i]);
    bool bn = is_numeric(bs[i]);
    if (an && bn) {
      // Numeric identifiers have no leading zeros: length orders them first.
      if (as[i].size() != bs[i].size()) return as[i].size() <=> bs[i].size();
      if (int c = as[i].compare(bs[i]); c != 0) return c <=> 0;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (int c = as[i].compare(bs[i]); c != 0) {
      return c <=> 0;
    }
  }
  // All shared identifiers are equal here, so "alpha" ranks below "alpha.1".
  return as.size() <=> bs.size();
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos;
}

// A number left out of the comparator fits any value: "=1.2" takes 1.2.0 and 1.2.9 but not 1.3.0.
// The pre-release must be identical, and build metadata plays no part.
bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return v.pre == c.pre;
}

// A partial comparator stands for its whole range, so a version inside that range is not greater:
// ">1.2" refuses 1.2.9 and takes 1.3.0.
bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) > 0;
}

bool matches_less(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_pre(v.pre, c.pre) < 0;
}

// Holds the numbers given before the patch fixed and lets the patch grow: "~1.2.3" takes 1.2.9 but
// not 1.3.0, and "~1" takes 1.9.0.
bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) >= 0;
}

// Compatible changes only: up to the next increment of the leftmost
// non-zero number given (of the last number given when all are zero).
bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  std::uint64_t minor = *c.minor;
  // "^1.2" takes 1.5.0, while "^0.2" takes 0.2.x only. The pre-release is not looked at here;
  // VersionReq::matches refuses pre-releases for a comparator without a patch.
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  std::uint64_t patch = *c.patch;
  // With all three numbers, "^1.2.3" takes 1.9.0, "^0.2.3" takes 0.2.9 but not 0.3.0, and "^0.0.3"
  // takes only 0.0.3.
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  return compare_pre(v.pre, c.pre) >= 0;
}

// One comparator starting at `pos`; leaves `pos` after it (and after any
// spaces). Sets `star` for a wildcard major number.
Comparator read_comparator(std::string_view text, std::size_t& pos, bool& star) {
  Comparator c;
  bool explicit_op = true;
  pos = skip_spaces(text, pos);
  auto starts = [&](std::string_view s) { return text.substr(pos, s.size()) == s; };
  // The two-character operators must be tried before ">" and "<"; otherwise the "=" of ">=1.0"
  // would be left over and fail as a number.
  if (starts(">=")) {
    c.op = Op::GreaterEq, pos += 2;
  } else if (starts("<=")) {
    c.op = Op::LessEq, pos += 2;
  } else if (starts(">")) {
    c.op = Op::Greater, pos += 1;
  } else if (starts("<")) {
    c.op = Op::Less, pos += 1;
  } else if (starts("=")) {
    c.op = Op::Exact, pos += 1;
  } else if (starts("~")) {
    c.op = Op::Tilde, pos += 1;
  } else if (starts("^")) {
    c.op = Op::Caret, pos += 1;
  } else {
    explicit_op = false;
  }
  pos = skip_spaces(text, pos);

  star = false;
  if (pos < text.size() && is_wildcard(text[pos])) {
    // "*" and "=*" are accepted, but an ordering such as ">*" has nothing to compare with.
    if (explicit_op && c.op != Op::Exact) fail("unexpected wildcard after operator in version req");
    star = true;
    ++pos;
    // "*.*" and "*.*.*" say the same as "*".
    for (int i = 0; i < 2 && pos < text.size() && text[pos] == '.'; ++i) {
      ++pos;
      if (pos >= text.size() || !is_wildcard(text[pos])) fail("unexpected character after wildcard in version req");
      ++pos;
    }
    pos = skip_spaces(text, pos);
    return c;
  }

  c.major = read_number(text, pos, Position::Major);
  bool wildcard = false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (pos < text.size() && is_wildcard(text[pos])) {
      wildcard = true;
      ++pos;
    } else {
      c.minor = read_number(text, pos, Position::Minor);
    }
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      if (pos < text.size() && is_wildcard(text[pos])) {
        wildcard = true;
        ++pos;
      } else if (wildcard) {
        // Once the minor is a wildcard, the patch may only be one too: "1.*.*" passes, "1.*.3"
        // does not.
        fail("unexpected character after wildcard in version req");
      } else {
        c.patch = read_number(text, pos, Position::Patch);
      }
    }
  }
  if (pos < text.size() && text[pos] == '-') {
    // A pre-release needs all three numbers before it, so "1.2-rc" fails at the hyphen. A partial
    // comparator therefore always has an empty `pre`, which the matching helpers count on.
    if (!c.patch) fail_char_after(text, pos, c.minor ? Position::Minor : Position::Major);
    ++pos;
    c.pre = read_identifiers(text, pos, Position::Pre);
  }
  // Settles the operator once the whole comparator is read: "1.2.*" and "=1.2.*" become Wildcard,
  // a bare "1.2" becomes Caret, and "~1.*" stays Tilde.
  if (wildcard && (!explicit_op || c.op == Op::Exact)) c.op = Op::Wildcard;
  if (!explicit_op && !wildcard) c.op = Op::Caret;
  pos = skip_spaces(text, pos);
  return c;
}

}  // namespace

// Needs all three numbers, unlike a comparator, and allows no spaces: "1.2" fails with an
// unexpected end while parsing the minor number.
Version Version::parse(std::string_view text) {
  if (text.empty()) fail("empty string, expected a semver version");
  Version v;
  std::size_t pos = 0;
  v.major = read_number(text, pos, Position::Major);
  if (pos >= text.size()) fail_end(Position::Major);
  if (text[pos] != '.') fail_char_after(text, pos, Position::Major);
  ++pos;
  v.minor = read_number(text, pos, Position::Minor);
  if (pos >= text.size()) fail_end(Position::Minor);
  if (text[pos] != '.') fail_char_after(text, pos, Position::Minor);
  ++pos;
  v.patch = read_number(text, pos, Position::Patch);
  // Remembers the last part read, so that "1.2.3-rc!" is reported as an unexpected '!' after the
  // pre-release identifier.
  Position last = Position::Patch;
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    v.pre = read_identifiers(text, pos, Position::Pre);
    last = Position::Pre;
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    v.build = read_identifiers(text, pos, Position::Build);
    last = Position::Build;
  }
  if (pos < text.size()) fail_char_after(text, pos, last);
  return v;
}

std::optional<Version> Version::try_parse(std::string_view text) {
  // Only parse failures become an empty result; any other exception passes through.
  try {
    return parse(text);
  } catch (const SemverError&) {
    return std::nullopt;
  }
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// Build metadata is left out, so 1.0.0+a and 1.0.0+b come out equal.
std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

kelvo_base::Json json_write(const Version& version) { return kelvo_base::Json(version.to_string()); }

Version json_read(kelvo_base::JsonTag<Version>, const kelvo_base::Json& json) {
  const std::string* text = json.if_string();
  if (!text) kelvo_base::throw_invalid_type(json, "a semantic version text");
  // Rethrows as JsonError with the same message, so a bad version surfaces like other JSON reading
  // errors.
  try {
    return Version::parse(*text);
  } catch (const SemverError& e) {
    throw kelvo_base::JsonError(e.what());
  }
}

bool Comparator::matches(const Version& v) const {
  switch (op) {
    case Op::Exact:
    case Op::Wildcard: return matches_exact(*this, v);
    case Op::Greater: return matches_greater(*this, v);
    // The exact test is what lets ">=1.2" take 1.2.0, which matches_greater refuses for a partial
    // comparator. LessEq works the same way.
    case Op::GreaterEq: return matches_exact(*this, v) || matches_greater(*this, v);
    case Op::Less: return matches_less(*this, v);
    case Op::LessEq: return matches_exact(*this, v) || matches_less(*this, v);
    case Op::Tilde: return matches_tilde(*this, v);
    case Op::Caret: return matches_caret(*this, v);
  }
  return false;
}

// Reads comparators separated by commas. Empty text and a trailing comma both fail, because
// read_comparator then meets the end where a major number must stand.
VersionReq VersionReq::parse(std::string_view text) {
  VersionReq req;
  std::size_t pos = 0;
  bool any_star = false;
  while (true) {
    bool star = false;
    Comparator c = read_comparator(text, pos, star);
    if (star) {
      // A star adds no comparator, so "*" ends as an empty list.
      any_star = true;
    } else {
      req.comparators.push_back(std::move(c));
    }
    if (pos >= text.size()) break;
    if (text[pos] != ',') {
      fail("expected comma after version comparator, found " + quoted_char(text, pos));
    }
    ++pos;
  }
  // Checked after the loop because the star may stand before or after the other comparators.
  if (any_star && !req.comparators.empty()) {
    fail("wildcard req (*) must be the only comparator in the version req");
  }
  return req;
}

std::optional<VersionReq> VersionReq::try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const SemverError&) {
    return std::nullopt;
  }
}

// Every comparator must accept the version, and a pre-release must pass a second test as well.
// ">=1.2.3-alpha" lets in 1.2.3-beta, but not 1.3.0-alpha, although its comparator alone accepts
// it. An empty list takes every release and no pre-release.
bool VersionReq::matches(const Version& version) const {
  for (const Comparator& c : comparators) {
    if (!c.matches(version)) return false;
  }
  if (version.pre.empty()) return true;
  // A pre-release is only let in by a comparator that names its release.
  for (const Comparator& c : comparators) {
    if (c.major == version.major && c.minor == version.minor && c.patch == version.patch && !c.pre.empty()) {
      return true;
    }
  }
  return false;
}

}  // namespace kelvo_api::semver
