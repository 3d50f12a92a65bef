/*
 * Finds the mention token that ends at the cursor and ranks files or skills against its query.
 * Both sides are folded to ASCII lower case, then score_folded tries equality, prefix, substring
 * and subsequence in that order, and the list functions sort by the score and cut to a limit.
 * While ranking they hold pointers into the caller's list and copy out only the rows they keep.
 * walk_workspace_files supplies the paths, and skill_candidates builds entries whose first search
 * term is the name, the term candidate_matches rewards.
 */
#include "kelvo_tui/app/mention/model.hpp"

#include <utf8proc.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "kelvo_base/text.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_tui::app::mention {

namespace {

using kelvo_base::decode_utf8;

// Scores are computed in 64 bits, so a huge text length ends at the int32 limit instead of
// wrapping.
std::int32_t clamp_score(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Replaces the content of out, reusing its capacity where that suffices. The length stays the same
// and bytes from 0x80 up pass unchanged, so UTF-8 sequences survive the folding.
void fold_into(std::string& out, std::string_view text) {
  out.resize(text.size());
  // Branch-free so the loop vectorises: it runs over every cached path on
  // every keystroke.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // In unsigned char arithmetic every byte outside A to Z lands on 26 or more. 'G' gives 6 and
    // gains 0x20 to become 'g', while '@' wraps to 255 and stays.
    out[i] = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26u ? 0x20 : 0));
  }
}

// The scalar value ending at byte `end` (> 0) of `text`, with its start.
std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  // Back over continuation bytes, at most three, to a lead byte.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  kelvo_base::Utf8Char c = decode_utf8(text, start);
  if (start + c.length != end) {
    // A stray continuation byte: it stands alone as U+FFFD.
    return {U'\uFFFD', end - 1};
  }
  return {c.value, start};
}

// score_text over texts already folded to lower case.
std::optional<std::int32_t> score_folded(std::string_view text, std::string_view query) {
  // An empty query scores 300 on an empty text and 240 minus the length on any other, because
  // every text starts with it.
  if (text == query) return 300;
  // Among prefix hits the shorter text wins: "main" against "main.cpp" gives 240 - 8 = 232. A long
  // text can fall below a substring hit elsewhere, or below zero.
  if (text.starts_with(query)) return clamp_score(240 - static_cast<std::int64_t>(text.size()));
  // The earlier the first occurrence, the higher the score: "menu" in "app/menu.cpp" starts at
  // byte 4 and gives 176.
  if (std::size_t at = text.find(query); at != std::string_view::npos) {
    return clamp_score(180 - static_cast<std::int64_t>(at));
  }
  // Subsequence, one left-to-right pass over the text.
  std::int64_t penalty = 0;
  // First byte not yet consumed. It only moves forward, so the hits keep the query's order and
  // each takes the earliest place still open.
  std::size_t pos = 0;
  std::optional<std::size_t> previous;
  for (std::size_t qi = 0; qi < query.size();) {
    kelvo_base::Utf8Char q = decode_utf8(query, qi);
    qi += q.length;
    std::size_t found = std::string_view::npos;
    if (q.value < 0x80) {
      // An ASCII byte never occurs inside a multi-byte sequence, so a byte
      // search finds the same character a scalar walk would.
      const void* hit = pos < text.size() ? std::memchr(text.data() + pos, static_cast<int>(q.value), text.size() - pos)
                                          : nullptr;
      if (hit != nullptr) {
        found = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        pos = found + 1;
      }
    } else {
      while (pos < text.size()) {
        kelvo_base::Utf8Char t = decode_utf8(text, pos);
        std::size_t at = pos;
        pos += t.length;
        if (t.value == q.value) {
          found = at;
          break;
        }
      }
    }
    if (found == std::string_view::npos) return std::nullopt;
    // Bytes skipped since the previous hit, or since the start for the first one. Each gap costs
    // at most 12, so one long folder name cannot sink a match. "mc" against "src/menu.cpp" hits
    // bytes 4 and 9, which costs 4 + 4 and scores 82.
    std::int64_t step = previous ? static_cast<std::int64_t>(found) - static_cast<std::int64_t>(*previous) - 1
                                 : static_cast<std::int64_t>(found);
    penalty += std::min<std::int64_t>(step, 12);
    previous = found;
  }
  return clamp_score(90 - penalty);
}

std::string_view file_name_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// file_score over a folded path and a folded, non-empty query.
std::optional<std::int32_t> file_score_folded(std::string_view path, std::string_view query) {
  std::optional<std::int32_t> path_score = score_folded(path, query);
  // Every test that can match implies a subsequence, and the name is a part
  // of the path: a path that misses has a name that misses too.
  if (!path_score) return std::nullopt;
  // A hit in the name outranks the same hit in a folder. For "menu" and "app/menu.cpp" the path
  // gives 176 and the name 232 + 40 = 272, so 272 is returned. A query that spans a slash, such as
  // "app/m", misses the name and keeps the path's score.
  std::optional<std::int32_t> name_score = score_folded(file_name_of(path), query);
  if (!name_score) return path_score;
  return std::max(kelvo_base::saturating_add<std::int32_t>(*name_score, 40), *path_score);
}

// True for an empty text as well, so the caller has to test for that first.
bool only_digits_and_dots(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

bool is_token_char(char32_t c) noexcept {
  // The ASCII branch also admits punctuation that the category test below would refuse. Neither
  // sigil is a token character, which is what stops the backward walk in active_mention_token.
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    // Vowel signs and other marks continue the word they belong to.
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: return true;
    default: return false;
  }
}

// Walks back from the cursor to the sigil. In "see @src/m" with the cursor at column 10, start
// moves from byte 10 to 5, the "@" is found at 4 after a blank, and the query is "src/m".
std::optional<MentionToken> active_mention_token(std::string_view line, std::size_t cursor_column) {
  if (cursor_column == 0) return std::nullopt;
  // Byte position of the cursor: after its column-th character.
  std::size_t cursor = 0;
  for (std::size_t n = 0; n < cursor_column; ++n) {
    // A column equal to the line's length passes; one beyond it gives no token.
    if (cursor >= line.size()) return std::nullopt;
    cursor += decode_utf8(line, cursor).length;
  }
  // The token must end at the cursor: in "@src" with the cursor after "@s", the following "r"
  // rejects it.
  if (cursor < line.size() && is_token_char(decode_utf8(line, cursor).value)) return std::nullopt;

  std::size_t start = cursor;  // first byte of the query
  // Leaves start on the first byte of the query, or on the cursor for a bare sigil. Reaching 0
  // means that no sigil came before, and returning there keeps char_before from being called with
  // an end of 0.
  while (true) {
    if (start == 0) return std::nullopt;
    auto [c, at] = char_before(line, start);
    if (!is_token_char(c)) break;
    start = at;
  }
  auto [sigil, sigil_at] = char_before(line, start);
  if (sigil != U'$' && sigil != U'@') return std::nullopt;
  // A sigil inside a word does not count, so "user@host" yields nothing.
  if (sigil_at > 0) {
    auto [before, before_at] = char_before(line, sigil_at);
    (void)before_at;
    if (!kelvo_base::is_whitespace(before)) return std::nullopt;
  }
  std::string_view query = line.substr(start, cursor - start);
  bool skill = sigil == U'$';
  if (skill) {
    // "$5" and "$1.50" are amounts, "$a/b" is no skill name.
    if (query.find('/') != std::string_view::npos) return std::nullopt;
    // A bare "$" is still a token; its empty query later matches every skill.
    if (!query.empty() && only_digits_and_dots(query)) return std::nullopt;
  }
  return MentionToken{std::string(query), skill};
}

std::optional<std::int32_t> score_text(std::string_view text, std::string_view query) {
  std::string folded_text;
  std::string folded_query;
  fold_into(folded_text, text);
  fold_into(folded_query, query);
  return score_folded(folded_text, folded_query);
}

std::optional<std::int32_t> file_score(std::string_view path, std::string_view query) {
  // Without this the prefix rule would score an empty query by path length instead of treating all
  // paths alike.
  if (query.empty()) return 0;
  std::string folded_path;
  std::string folded_query;
  fold_into(folded_path, path);
  fold_into(folded_query, query);
  return file_score_folded(folded_path, folded_query);
}

std::vector<MentionMatch> file_matches(const std::vector<std::string>& paths, std::string_view query,
                                       std::size_t limit) {
  std::string folded_query;
  fold_into(folded_query, kelvo_base::trim(query));

  struct Scored {
    std::int32_t score;
    // Points into paths, so no string is copied until the ranking has picked its rows.
    const std::string* path;
  };
  std::vector<Scored> scored;
  scored.reserve(folded_query.empty() ? paths.size() : paths.size() / 4);
  std::string folded_path;  // reused: one buffer for the whole list
  for (const std::string& path : paths) {
    if (folded_query.empty()) {
      scored.push_back({0, &path});
      continue;
    }
    fold_into(folded_path, path);
    if (std::optional<std::int32_t> score = file_score_folded(folded_path, folded_query)) {
      scored.push_back({*score, &path});
    }
  }
  // Only identical paths compare equal, so the result is repeatable although partial_sort is not
  // stable. With an empty query all scores are 0 and the shortest paths come first.
  auto better = [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path->size() != b.path->size()) return a.path->size() < b.path->size();
    return *a.path < *b.path;
  };
  // Also keeps the middle iterator of partial_sort inside the list when limit exceeds the number
  // of hits.
  std::size_t keep = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);

  std::vector<MentionMatch> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    out.push_back(MentionMatch{"@" + *scored[i].path, *scored[i].path, std::nullopt});
  }
  return out;
}

std::vector<MentionMatch> candidate_matches(const std::vector<MentionCandidate>& candidates, std::string_view query,
                                            std::size_t limit) {
  std::string folded_query;
  fold_into(folded_query, kelvo_base::trim(query));

  struct Scored {
    std::int32_t score;
    const MentionCandidate* candidate;
  };
  std::vector<Scored> scored;
  std::string folded_term;
  for (const MentionCandidate& candidate : candidates) {
    if (folded_query.empty()) {
      scored.push_back({0, &candidate});
      continue;
    }
    // The best term decides. For "lint", an equal first term gives 300 + 40 = 340, which beats a
    // detail holding the word at byte 4 with 176. No matching term leaves this empty and drops the
    // candidate.
    std::optional<std::int32_t> best;
    for (std::size_t i = 0; i < candidate.search_terms.size(); ++i) {
      fold_into(folded_term, candidate.search_terms[i]);
      std::optional<std::int32_t> score = score_folded(folded_term, folded_query);
      if (!score) continue;
      std::int32_t value = i == 0 ? kelvo_base::saturating_add<std::int32_t>(*score, 40) : *score;
      best = best ? std::max(*best, value) : value;
    }
    if (best) scored.push_back({*best, &candidate});
  }
  // Candidates equal in score and label keep their incoming order.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.candidate->label < b.candidate->label;
  });
  std::vector<MentionMatch> out;
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) {
    const MentionCandidate& c = *scored[i].candidate;
    out.push_back(MentionMatch{c.insert_text, c.label, c.detail});
  }
  return out;
}

std::vector<MentionCandidate> skill_candidates(const std::vector<kelvo_api::skills::SkillDescriptor>& skills) {
  std::vector<MentionCandidate> out;
  out.reserve(skills.size());
  for (const kelvo_api::skills::SkillDescriptor& skill : skills) {
    std::optional<std::string> detail;
    // A short description that is blank counts as absent and the long one is tried. If both are
    // blank, the candidate has no detail and the name is its only search term.
    if (skill.short_description && !kelvo_base::trim(*skill.short_description).empty()) {
      detail = *skill.short_description;
    } else if (std::string_view description = kelvo_base::trim(skill.description); !description.empty()) {
      detail = std::string(description);
    }
    MentionCandidate candidate;
    candidate.insert_text = skill_insert_text(skill.name);
    candidate.label = skill.name;
    // The name has to be pushed first, since candidate_matches gives its bonus to index 0.
    candidate.search_terms.push_back(kelvo_base::to_ascii_lower(skill.name));
    if (detail) candidate.search_terms.push_back(kelvo_base::to_ascii_lower(*detail));
    candidate.detail = std::move(detail);
    out.push_back(std::move(candidate));
  }
  // std::unique drops only neighbours, so equal names must be brought together first. The stable
  // sort makes the first listed skill of a name the one that remains.
  std::stable_sort(out.begin(), out.end(),
                   [](const MentionCandidate& a, const MentionCandidate& b) { return a.label < b.label; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const MentionCandidate& a, const MentionCandidate& b) { return a.label == b.label; }),
            out.end());
  return out;
}

std::string skill_insert_text(std::string_view name) {
  // Tested byte by byte, so a non-ASCII name takes the braces, as do an empty name and "a.b",
  // which becomes "${a.b}".
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (plain) return "$" + std::string(name);
  return "${" + std::string(name) + "}";
}

namespace {

// Whether `folder` lies in a git work tree: only there do ".gitignore" files,
// the repository's exclude file and the global excludes count.
bool inside_git_work_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::path dir = folder;; dir = dir.parent_path()) {
    // With an error code a failed check reads as absent instead of throwing, and the search goes
    // on upwards.
    if (std::filesystem::exists(dir / ".git", ec)) return true;
    // An absolute path ends at the root, which is its own parent; a relative one shrinks to the
    // empty path.
    if (dir == dir.parent_path() || dir.empty()) return false;
  }
}

// Thrown by the visitor to leave walk_files early. It does not derive from std::exception, so its
// handler stays apart from the one for real failures.
struct WalkCapReached {};

}  // namespace

std::vector<std::string> walk_workspace_files(const std::filesystem::path& root) {
  std::vector<std::string> out;
  // Trailing slashes go so that base.size() + 1 skips exactly one separator: with "/w/app/", the
  // file "/w/app/src/a.cpp" becomes "src/a.cpp".
  std::string base = root.native();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  kelvo_search::WalkOptions options;
  options.skip_name = [](std::string_view name) { return name.empty() || name.front() == '.'; };
  // An unreadable folder is left out instead of failing the whole list.
  options.skip_path = [](std::string_view path, bool is_dir) {
    // Listing a folder needs read permission and entering it needs execute permission, so both are
    // asked for. Files are not tested.
    return is_dir && ::access(std::string(path).c_str(), R_OK | X_OK) != 0;
  };
  options.git_ignores = inside_git_work_tree(root);
  try {
    kelvo_search::walk_files(base, options, [&](const std::string& path) {
      if (path.size() <= base.size() + 1) return;
      std::string child = kelvo_base::from_utf8_lossy(std::string_view(path).substr(base.size() + 1));
      std::replace(child.begin(), child.end(), '\\', '/');
      out.push_back(std::move(child));
      // Tested after the push, so the list may reach the cap but not pass it.
      if (out.size() >= kMaxWorkspaceFiles) throw WalkCapReached{};
    });
  } catch (const WalkCapReached&) {
    // the cap: the files found so far are kept
  } catch (const std::exception&) {
    // The root itself cannot be read (or is gone): no files.
  }
  // Sorting follows the cap, so a capped list holds the files visited first, not the first ones in
  // byte order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvo_tui::app::mention
