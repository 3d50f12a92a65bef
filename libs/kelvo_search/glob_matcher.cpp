/*
 * Turns a glob into an RE2 expression in one left-to-right pass, then compiles it into a matcher.
 * Plain characters gather in a pending literal that is quoted and written out before each
 * operator, while stars and classes have their own routines that move the shared position past
 * what they consume. Syntax errors found on the way are thrown at once, and those RE2 finds are
 * thrown after compilation.
 */
#include "kelvo_search/glob_matcher.hpp"

#include <re2/re2.h>

#include "kelvo_base/error.hpp"

namespace kelvo_search {

namespace {

class Translator {
 public:
  Translator(std::string_view pattern, GlobDialect dialect) : in_(pattern), file_(dialect == GlobDialect::File) {}

  std::string run() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      switch (c) {
        case '*':
          stars();
          break;
        case '?':
          flush();
          out_ += file_ ? "." : "[^/]";
          ++pos_;
          break;
        case '[':
          flush();
          char_class();
          break;
        case '\\':
          if (pos_ + 1 >= in_.size()) throw kelvo_base::Error("dangling '\\'");
          literal_ += in_[pos_ + 1];
          pos_ += 2;
          break;
        case '{':
          // Ignore globs never set in_braces_, so their commas and closing braces fall through to
          // literals too.
          if (!file_) {
            literal_ += c;
            ++pos_;
            break;
          }
          if (in_braces_) throw kelvo_base::Error("nested alternate groups are not allowed");
          flush();
          out_ += "(?:";
          in_braces_ = true;
          ++pos_;
          break;
        case ',':
          if (in_braces_) {
            flush();
            out_ += '|';
          } else {
            literal_ += c;
          }
          ++pos_;
          break;
        case '}':
          if (in_braces_) {
            flush();
            out_ += ')';
            in_braces_ = false;
          } else {
            literal_ += c;
          }
          ++pos_;
          break;
        default:
          literal_ += c;
          ++pos_;
      }
    }
    if (in_braces_) throw kelvo_base::Error("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    flush();
    return out_;
  }

 private:
  // Must run before anything is appended to out_, or the text would land after its operator. The
  // file glob "a.c*" gives "a\.c" and then ".*".
  void flush() {
    if (literal_.empty()) return;
    out_ += RE2::QuoteMeta(literal_);
    literal_.clear();
  }

  bool boundary_before(std::size_t at) const {
    if (at == 0) return true;
    char p = in_[at - 1];
    return p == '/' || (in_braces_ && (p == '{' || p == ','));
  }
  bool boundary_after(std::size_t at) const {
    if (at >= in_.size()) return true;
    char n = in_[at];
    return n == '/' || (in_braces_ && (n == ',' || n == '}'));
  }

  void stars() {
    std::size_t run = 0;
    while (pos_ + run < in_.size() && in_[pos_ + run] == '*') ++run;
    flush();
    std::size_t after = pos_ + run;
    bool whole = run == 2 && boundary_before(pos_) && boundary_after(after);
    if (run >= 2 && !whole) {
      if (file_) throw kelvo_base::Error("invalid use of **; must be one path component");
      out_ += "[^/]*";
      pos_ = after;
      return;
    }
    if (!whole) {
      out_ += file_ ? ".*" : "[^/]*";
      pos_ = after;
      return;
    }
    pos_ = after;
    if (pos_ < in_.size() && in_[pos_] == '/') {
      // "**/" at the start or after "/": any number of folders, none included.
      out_ += "(?:.*/)?";
      ++pos_;
    } else {
      out_ += ".*";
    }
  }

  void char_class() {
    std::size_t i = pos_ + 1;
    bool negated = false;
    if (i < in_.size() && (in_[i] == '!' || in_[i] == '^')) {
      negated = true;
      ++i;
    }
    std::string body;
    bool first = true;
    bool closed = false;
    while (i < in_.size()) {
      char c = in_[i];
      // A bracket in first place is a member, not the end: "[]a]" matches "]" or "a".
      if (c == ']' && !first) {
        closed = true;
        ++i;
        break;
      }
      first = false;
      if (c == '\\' && i + 1 < in_.size()) {
        ++i;
        c = in_[i];
      }
      // A hyphen just before the closing bracket is no range, so "[a-]" matches "a" or "-".
      if (i + 2 < in_.size() && in_[i + 1] == '-' && in_[i + 2] != ']') {
        char hi = in_[i + 2];
        if (hi == '\\' && i + 3 < in_.size()) hi = in_[i + 3];
        // Only ASCII ends are compared here. A byte from 0x80 up may be one piece of a longer
        // UTF-8 character, and its value alone does not give the order.
        if (static_cast<unsigned char>(c) < 0x80 && static_cast<unsigned char>(hi) < 0x80 && hi < c) {
          throw kelvo_base::Error(std::string("invalid range; '") + c + "' > '" + hi + "'");
        }
        class_char(body, c);
        body += '-';
        class_char(body, hi);
        // An escaped upper end takes one more character: "[a-\z]" advances by 4, "[a-z]" by 3.
        i += in_[i + 2] == '\\' ? 4 : 3;
        continue;
      }
      class_char(body, c);
      ++i;
    }
    if (!closed) throw kelvo_base::Error("unclosed character class; missing ']'");
    out_ += '[';
    if (negated) out_ += '^';
    // Keeps a negated class from matching a separator: "[!a]" becomes "[^/a]" for ignore globs and
    // "[^a]" for file globs.
    if (negated && !file_) out_ += '/';
    out_ += body;
    out_ += ']';
    pos_ = i;
  }

  static void class_char(std::string& body, char c) {
    if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') body += '\\';
    body += c;
  }

  std::string_view in_;
  bool file_;
  std::size_t pos_ = 0;
  bool in_braces_ = false;
  std::string literal_;
  std::string out_;
};

}  // namespace

std::string glob_to_regex(std::string_view pattern, GlobDialect dialect) { return Translator(pattern, dialect).run(); }

GlobMatcher GlobMatcher::compile(std::string_view pattern, GlobDialect dialect) {
  std::string expression = glob_to_regex(pattern, dialect);
  RE2::Options options;
  options.set_log_errors(false);
  // Lets "." match a newline, which a file name may contain.
  options.set_dot_nl(true);
  options.set_never_capture(true);
  options.set_case_sensitive(true);
  auto regex = std::make_shared<const RE2>(expression, options);
  if (!regex->ok()) throw kelvo_base::Error(regex->error());
  GlobMatcher matcher;
  matcher.pattern_ = std::string(pattern);
  matcher.regex_ = std::move(regex);
  return matcher;
}

bool GlobMatcher::is_match(std::string_view text) const {
  // FullMatch anchors both ends, so the expression itself needs no anchors.
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *regex_);
}

}  // namespace kelvo_search
