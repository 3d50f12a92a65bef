// Glob patterns as linear-time matchers. Two dialects share one translator
// into RE2:
//
// - file globs (the glob tool and grep's file filter): "*" and "?" also
//   match "/", "[..]" classes with "!" or "^" negation, "{a,b}" alternation,
//   a backslash escapes the next character, and "**" must be a whole path
//   component (leading "**/x", trailing "x/**", inner "x/**/y" or alone);
// - ignore-file globs (.gitignore and friends): "*", "?" and classes stop at
//   "/", braces are literal, and a "**" that is not a whole component is an
//   ordinary "*", as git reads it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kelvo_search {

enum class GlobDialect { File, Ignore };

// An immutable compiled pattern; copies share the compiled program.
class GlobMatcher {
 public:
  // Throws kelvo_base::Error carrying only the syntax message (for example
  // "unclosed character class; missing ']'").
  static GlobMatcher compile(std::string_view pattern, GlobDialect dialect);

  // Whether the whole text matches.
  bool is_match(std::string_view text) const;
  const std::string& pattern() const noexcept { return pattern_; }

 private:
  std::string pattern_;
  std::shared_ptr<const re2::RE2> regex_;
};

// The RE2 expression (without anchors) for a pattern; throws as compile does.
std::string glob_to_regex(std::string_view pattern, GlobDialect dialect);

}  // namespace kelvo_search
