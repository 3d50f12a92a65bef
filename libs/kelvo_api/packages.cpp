/*
 * Parses package specs into npm, git or local-path sources, derives identities and package ids
 * from them, and decides through pattern lists which resources of a package are let through. A
 * spec is trimmed and sent by its prefix to the npm or git parser or kept as a path; the resulting
 * source can then be printed, reduced to an identity or turned into an id. Resource ids are read
 * and written in one textual form, and filters match candidates segment by segment against glob
 * patterns. Failed parsing and validation throw PackageError, whose text comes from the error
 * value it carries. Nothing mutable is shared between calls.
 */
#include "kelvo_api/packages.hpp"

#include <array>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::packages {
namespace {

using kelvo_base::debug_quote;

// Being noreturn, this may end a function that returns a value, as it does in parse_package_spec.
[[noreturn]] void invalid_spec(std::string_view spec, std::string_view reason) {
  throw PackageError(package_error::InvalidSpec{std::string(spec), std::string(reason)});
}

// substr shortens the length to what is there, so a text shorter than the prefix compares unequal
// instead of failing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Trailing "/" removed, then one trailing ".git" (lower case only).
std::string_view repository_base(std::string_view url) {
  // Slashes have to go first, or the ".git" of "repo.git/" would not be at the end and would stay.
  // The result is a view into the argument.
  url = strip_trailing_slashes(url);
  if (url.size() >= 4 && url.substr(url.size() - 4) == ".git") url.remove_suffix(4);
  return url;
}

// The text after the last of the given separators (all of it when none).
std::string_view last_part(std::string_view text, std::string_view separators) {
  // The separators are a set of single characters, not one string: with "/:" both "host/repo" and
  // "user@host:repo" give "repo".
  std::size_t at = text.find_last_of(separators);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// Upper case is refused, so text has to be lowercased before this test if capitals are to survive
// as letters.
bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_';
}

// rest is the part after "npm:" and is what gets parsed; spec is the whole trimmed text and serves
// only the error messages.
PackageSource parse_npm(std::string_view spec, std::string_view rest) {
  constexpr std::string_view kMissing = "npm spec is missing a package name";
  if (rest.empty()) invalid_spec(spec, kMissing);
  std::string name;
  std::optional<std::string> version;
  // The "@" that separates the version is the first one after the name's
  // first character, so a scope's "@" never splits.
  std::size_t from = rest.front() == '@' ? 1 : 0;
  std::size_t at = rest.find('@', from);
  if (at == std::string_view::npos) {
    name = std::string(rest);
  } else {
    name = std::string(rest.substr(0, at));
    version = std::string(rest.substr(at + 1));
  }
  // Catches "@" and "@@1.0", where only the scope sign is left as the name.
  if (name.empty() || name == "@") invalid_spec(spec, kMissing);
  if (name.front() == '@' && !contains(std::string_view(name).substr(1), "/")) {
    invalid_spec(spec, "scoped npm names must look like @scope/name");
  }
  // "tool@" yields a version that is present but empty, which is refused; "tool" has no version at
  // all and passes.
  if (version && version->empty()) invalid_spec(spec, "npm version after @ is empty");
  if (contains(name, "..") || contains(name, " ")) invalid_spec(spec, "npm package name contains invalid characters");
  return PackageSource{source::Npm{std::move(name), std::move(version)}};
}

std::string_view resource_kind_word(PackageResourceKind kind) noexcept {
  switch (kind) {
    case PackageResourceKind::Extension: return "extension";
    case PackageResourceKind::Skill: return "skill";
    case PackageResourceKind::Command: return "command";
    case PackageResourceKind::Theme: return "theme";
  }
  return "extension";
}

// One segment against one "*" pattern segment.
bool segment_matches(std::string_view pattern, std::string_view segment) {
  // Without a "*" the segment has to be equal. Otherwise the first piece is tied to the start, the
  // last to the end, and the middle ones must appear between them in order.
  if (!contains(pattern, "*")) return pattern == segment;
  std::vector<std::string_view> pieces = kelvo_base::split(pattern, "*");
  std::string_view first = pieces.front();
  std::string_view last = pieces.back();
  if (!starts_with(segment, first)) return false;
  // Matched text is cut off so that no character counts twice: "ab*ba" does not match "aba",
  // because after "ab" only "a" is left for "ba".
  std::string_view rest = segment.substr(first.size());
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    // Taking the leftmost occurrence leaves the most text for the later pieces, so no other
    // position has to be tried.
    std::size_t at = rest.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    rest = rest.substr(at + pieces[i].size());
  }
  return rest.size() >= last.size() && rest.substr(rest.size() - last.size()) == last;
}

// Empty pieces are dropped, so leading, trailing and doubled slashes make no difference: "/a//b/"
// gives the same segments as "a/b". The views point into text.
std::vector<std::string_view> path_segments(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view piece : kelvo_base::split(text, "/")) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

bool segments_match_from(const std::vector<std::string_view>& pattern, std::size_t pi,
                         const std::vector<std::string_view>& path, std::size_t si) {
  // A used-up pattern matches whatever is left of the path, so "skills/review" also covers
  // "skills/review/notes.md", and a pattern without segments matches every path.
  if (pi == pattern.size()) return true;
  if (pattern[pi] == "**") {
    for (std::size_t skip = si; skip <= path.size(); ++skip) {
      if (segments_match_from(pattern, pi + 1, path, skip)) return true;
    }
    return false;
  }
  // This has to come after the "**" case, which can match with no segments left, and before
  // path[si] is read.
  if (si == path.size()) return false;
  if (!segment_matches(pattern[pi], path[si])) return false;
  return segments_match_from(pattern, pi + 1, path, si + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

std::string package_error_message(const PackageErrorValue& error) {
  using namespace package_error;
  // The last branch takes whatever type the others did not name, which is the not-found error. A
  // new alternative needs its own branch here and in package_error_debug.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InvalidSpec>) {
          return "invalid package spec " + debug_quote(e.spec) + ": " + e.reason;
        } else if constexpr (std::is_same_v<E, InvalidPackageId>) {
          return "invalid package id " + debug_quote(e.id) + ": ids are lowercase alphanumeric plus '-', '_', '.'";
        } else if constexpr (std::is_same_v<E, InvalidResourceKind>) {
          return "invalid resource kind " + debug_quote(e.kind) + ": expected extension, skill, command, or theme";
        } else if constexpr (std::is_same_v<E, InvalidResourceId>) {
          return "invalid resource id " + debug_quote(e.id) + ": expected <package-id>:<kind>/<name>";
        } else if constexpr (std::is_same_v<E, DuplicatePackage>) {
          return "package " + e.identity + " is already installed in " + e.scope + " scope";
        } else {
          return "package " + e.spec + " is not installed";
        }
      },
      error);
}

std::string package_error_debug(const PackageErrorValue& error) {
  using namespace package_error;
  // Quotes every field, including the reason, identity and scope that the message form leaves
  // bare.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InvalidSpec>) {
          return "InvalidSpec { spec: " + debug_quote(e.spec) + ", reason: " + debug_quote(e.reason) + " }";
        } else if constexpr (std::is_same_v<E, InvalidPackageId>) {
          return "InvalidPackageId { id: " + debug_quote(e.id) + " }";
        } else if constexpr (std::is_same_v<E, InvalidResourceKind>) {
          return "InvalidResourceKind { kind: " + debug_quote(e.kind) + " }";
        } else if constexpr (std::is_same_v<E, InvalidResourceId>) {
          return "InvalidResourceId { id: " + debug_quote(e.id) + " }";
        } else if constexpr (std::is_same_v<E, DuplicatePackage>) {
          return "DuplicatePackage { identity: " + debug_quote(e.identity) + ", scope: " + debug_quote(e.scope) + " }";
        } else {
          return "PackageNotFound { spec: " + debug_quote(e.spec) + " }";
        }
      },
      error);
}

// The base class is initialised first, so the message is made while value is still intact, before
// it is moved into the member.
PackageError::PackageError(PackageErrorValue value)
    : kelvo_base::Error(package_error_message(value)), value_(std::move(value)) {}

// ---------------------------------------------------------------------------
// Sources

kelvo_base::Json json_write(const PackageSource& source) { return kelvo_base::to_json(source.value); }

// Reads the inner variant alone, matching json_write, which writes source.value without a wrapper
// around it.
PackageSource json_read(kelvo_base::JsonTag<PackageSource>, const kelvo_base::Json& json) {
  return PackageSource{kelvo_base::from_json<source::Variant>(json)};
}

kelvo_base::Json json_write(const PackageIdentity& identity) { return kelvo_base::Json(identity.text); }

PackageIdentity json_read(kelvo_base::JsonTag<PackageIdentity>, const kelvo_base::Json& json) {
  return PackageIdentity(kelvo_base::from_json<std::string>(json));
}

std::string PackageSource::spec() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, source::Npm>) {
          return "npm:" + s.name + (s.version ? "@" + *s.version : "");
        } else if constexpr (std::is_same_v<S, source::Git>) {
          return "git:" + s.url + (s.ref_name ? "@" + *s.ref_name : "");
        } else {
          return s.path;
        }
      },
      value);
}

std::string PackageSource::identity() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, source::Npm>) {
          return "npm:" + s.name;
        } else if constexpr (std::is_same_v<S, source::Git>) {
          return "git:" + kelvo_base::to_ascii_lower(repository_base(s.url));
        } else {
          return "path:" + s.path;
        }
      },
      value);
}

PackageSource parse_package_spec(std::string_view text) {
  std::string_view spec = kelvo_base::trim(text);
  if (spec.empty()) invalid_spec(spec, "spec is empty");
  if (starts_with(spec, "npm:")) return parse_npm(spec, spec.substr(4));
  // Must be tested before "git:", which also fits this text and would cut the scheme off, leaving
  // "//host/repo".
  if (starts_with(spec, "git://")) return parse_git_spec(spec, spec);
  if (starts_with(spec, "git:")) return parse_git_spec(spec, spec.substr(4));
  for (std::string_view scheme : {"https://", "http://", "ssh://", "file://"}) {
    // A URL with one of these schemes is always taken as a git repository, and its scheme stays
    // part of the URL.
    if (starts_with(spec, scheme)) return parse_git_spec(spec, spec);
  }
  for (std::string_view prefix : {"/", "./", "../", "~/"}) {
    // The path is stored as written: "~/" is not expanded and a relative path is not resolved
    // here.
    if (starts_with(spec, prefix)) return PackageSource{source::LocalPath{std::string(spec)}};
  }
  // The prefixes above all contain a slash, so the two bare directory names need their own test. A
  // plain word such as "tool" matches nothing and is refused rather than guessed to be a path or
  // an npm name.
  if (spec == "." || spec == "..") return PackageSource{source::LocalPath{std::string(spec)}};
  invalid_spec(spec, "expected npm:<name>[@version], git:<url>[@ref], a protocol URL, or a local path");
}

PackageSource parse_git_spec(std::string_view spec, std::string_view body) {
  if (body.empty()) invalid_spec(spec, "git spec is missing a repository");
  std::string_view url = body;
  std::optional<std::string> ref;
  // Only an "@" after the last "/" or ":" separates a ref, so the user name
  // of user@host:path never does.
  std::size_t at = body.rfind('@');
  // In "git@host:user/repo" the "@" is at 3 and the last separator at 13, so there is no ref. With
  // "@v1" appended the last "@" is at 18, past the separator, and the ref is "v1".
  std::size_t sep = body.find_last_of("/:");
  if (at != std::string_view::npos && sep != std::string_view::npos && at > sep) {
    url = body.substr(0, at);
    ref = std::string(body.substr(at + 1));
    if (ref->empty()) invalid_spec(spec, "git ref after @ is empty");
  }
  std::string full;
  if (contains(url, "://") || (contains(url, "@") && contains(url, ":"))) {
    full = std::string(url);
  } else if (contains(url, "/")) {
    full = "https://" + std::string(url);
  } else {
    invalid_spec(spec, "git spec must be host/user/repo shorthand, user@host:path, or a protocol URL");
  }
  return PackageSource{source::Git{std::move(full), std::move(ref)}};
}

std::string derive_package_id(const PackageSource& source) {
  // base is a view into the strings of source, which therefore has to stay alive until the
  // lowercased copy is made. A scope is dropped on the way: "@acme/tool" gives "tool".
  std::string_view base = std::visit(
      [](const auto& s) -> std::string_view {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, source::Npm>) {
          return last_part(s.name, "/");
        } else if constexpr (std::is_same_v<S, source::Git>) {
          return last_part(repository_base(s.url), "/:");
        } else {
          return last_part(strip_trailing_slashes(s.path), "/\\");
        }
      },
      source.value);
  if (base.empty() && std::holds_alternative<source::LocalPath>(source.value)) return "package";
  std::string lowered = kelvo_base::to_ascii_lower(base);
  std::string id;
  for (std::size_t i = 0; i < lowered.size();) {
    // Goes by whole UTF-8 characters, so a character of several bytes becomes one "-" rather than
    // one for each byte: "Café Kit" gives "caf--kit".
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(lowered, i);
    id += c.length == 1 && is_id_char(lowered[i]) ? lowered[i] : '-';
    i += c.length;
  }
  // validate_package_id refuses an id that starts with punctuation, so it is removed from the
  // front: "_.my-tool" becomes "my-tool". When nothing else is left, as for the path "..", the
  // name is "package".
  std::size_t keep = id.find_first_not_of("-._");
  if (keep == std::string::npos) return "package";
  return id.substr(keep);
}

void validate_package_id(std::string_view id) {
  // The emptiness test has to come first because front() needs a character. The length limit of
  // 100 counts bytes, and the first character must be a digit or a lower-case letter.
  bool ok = !id.empty() && id.size() <= 100 && is_id_char(id.front()) && id.front() != '-' && id.front() != '.' &&
            id.front() != '_';
  for (char c : id) ok = ok && is_id_char(c);
  if (!ok) throw PackageError(package_error::InvalidPackageId{std::string(id)});
}

// ---------------------------------------------------------------------------
// Records, resources and filters

std::string_view to_string(PackageScope scope) noexcept { return scope == PackageScope::User ? "user" : "project"; }

std::string_view to_string(PackageResourceKind kind) noexcept { return resource_kind_word(kind); }

PackageResourceKind parse_resource_kind(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, PackageResourceKind>, 8> kWords = {{
      {"extension", PackageResourceKind::Extension},
      {"extensions", PackageResourceKind::Extension},
      {"skill", PackageResourceKind::Skill},
      {"skills", PackageResourceKind::Skill},
      {"command", PackageResourceKind::Command},
      {"commands", PackageResourceKind::Command},
      {"theme", PackageResourceKind::Theme},
      {"themes", PackageResourceKind::Theme},
  }};
  // Trimming and lowercasing happen before the lookup, so " Skills " is read as a skill. The error
  // then carries this cleaned word, not the text as given.
  std::string word = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  for (const auto& [w, kind] : kWords) {
    if (w == word) return kind;
  }
  throw PackageError(package_error::InvalidResourceKind{std::move(word)});
}

// Written with the singular kind word, as in "tools:skill/review"; parse_package_resource_id reads
// this form back.
std::string PackageResource::id() const {
  return package_id + ":" + std::string(resource_kind_word(kind)) + "/" + name;
}

PackageResourceId parse_package_resource_id(std::string_view id) {
  auto invalid = [&] { return PackageError(package_error::InvalidResourceId{std::string(id)}); };
  std::size_t colon = id.find(':');
  if (colon == std::string_view::npos) throw invalid();
  std::string_view package_id = id.substr(0, colon);
  std::string_view rest = id.substr(colon + 1);
  // The search starts after the first colon and stops at the first slash, so the name may hold
  // both characters: "tools:skill/docs/review" has the name "docs/review".
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) throw invalid();
  std::string_view kind = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  if (package_id.empty() || name.empty()) throw invalid();
  // An unknown kind throws the resource-kind error, not the resource-id error used for a wrong
  // shape. Plural kinds are accepted, and id() writes them back in the singular.
  return PackageResourceId{std::string(package_id), parse_resource_kind(kind), std::string(name)};
}

// An absent list and an empty one mean opposite things to allows: without a list every candidate
// passes, with an empty list none does.
void PackageResourceFilters::set_for_kind(PackageResourceKind kind, std::optional<std::vector<std::string>> list) {
  switch (kind) {
    case PackageResourceKind::Extension: extensions = std::move(list); break;
    case PackageResourceKind::Skill: skills = std::move(list); break;
    case PackageResourceKind::Command: commands = std::move(list); break;
    case PackageResourceKind::Theme: themes = std::move(list); break;
  }
}

const std::optional<std::vector<std::string>>& PackageResourceFilters::for_kind(
    PackageResourceKind kind) const noexcept {
  switch (kind) {
    case PackageResourceKind::Skill: return skills;
    case PackageResourceKind::Command: return commands;
    case PackageResourceKind::Theme: return themes;
    // Leaves the switch for the shared return below, which also gives a value outside the
    // enumerators a valid reference.
    case PackageResourceKind::Extension: break;
  }
  return extensions;
}

bool PackageResourceFilters::allows(PackageResourceKind kind, std::string_view candidate) const {
  const auto& list = for_kind(kind);
  if (!list) return true;
  std::vector<std::string_view> include;
  std::vector<std::string_view> exclude;
  for (const std::string& pattern : *list) {
    std::string_view p = pattern;
    if (starts_with(p, "!")) {
      exclude.push_back(p.substr(1));
    } else if (starts_with(p, "+")) {
      // Returns at once, so among exact entries the first match in list order wins, and it beats a
      // glob wherever that stands in the list. The text after the sign is compared whole, without
      // wildcards.
      if (p.substr(1) == candidate) return true;
    } else if (starts_with(p, "-")) {
      if (p.substr(1) == candidate) return false;
    } else {
      include.push_back(p);
    }
  }
  // Exclusions are tested before inclusions, so a candidate that matches both is refused whatever
  // the order in the list.
  for (std::string_view p : exclude) {
    if (glob_match(p, candidate)) return false;
  }
  for (std::string_view p : include) {
    if (glob_match(p, candidate)) return true;
  }
  return false;
}

bool glob_match(std::string_view pattern, std::string_view path) {
  return segments_match(path_segments(pattern), path_segments(path));
}

// Takes segments that are already split and does not drop empty ones, so a caller that splits for
// itself has to leave them out as path_segments does.
bool segments_match(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path) {
  return segments_match_from(pattern, 0, path, 0);
}

}  // namespace kelvo_api::packages
